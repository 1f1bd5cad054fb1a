#include "miele_comm.hpp"

#include "miele_gateway_limits.hpp"

namespace ruk {

MieleComm::MieleComm(const std::string& gatewayHostIp) :
  inherited(MainLoop::forCurrentThread()),
  jsonClient(new JsonWebClient(MainLoop::forCurrentThread())),
  gatewayHostIp(gatewayHostIp)
{
  MieleGatewayLimits::apply(*jsonClient);
}


MieleComm::~MieleComm()
{
  // the operations' callbacks and the client's cancelling need this object's members: the queue is
  // ended before they go
  terminate();
  jsonClient->clearCallbacks();
}


void MieleComm::terminate()
{
  enumerator.reset();
  enumerating = false;
  inherited::terminate();
}


void MieleComm::queryDeviceList(MieleDeviceEnumeratorCallback callback)
{
  enumerator.reset();
  enumerator.reset(new MieleDeviceEnumerator(gatewayHostIp, [this, callback](MieleDeviceList devices, ErrorPtr error) {
    // taken first: the callback may start the next enumeration, which replaces the enumerator
    if (enumerator) gatewayInfo = enumerator->getGatewayInfo();
    enumerating = false;
    if (callback) callback(std::move(devices), error);
  }));
  enumerating = true;
  enumerator->start();
}


bool MieleComm::queryState(const std::string& url, MieleApiOperationResultCallback callback)
{
  if (!pendingPolls.insert(url).second) return false;
  // both the answer and an abort end the poll's turn
  runningRequests++;
  auto pollEnded = [this, url, callback](JsonObjectPtr data, ErrorPtr error) {
    pendingPolls.erase(url);
    runningRequests--;
    if (callback) callback(data, error);
  };
  enqueue(OperationPtr(new MieleApiPollingOperation(jsonClient.get(), url, pollEnded)));
  processAll();
  return true;
}


void MieleComm::sendCommand(const std::string& url, JsonObjectPtr body, MieleApiOperationResultCallback callback)
{
  runningRequests++;
  auto commandEnded = [this, callback](JsonObjectPtr data, ErrorPtr error) {
    runningRequests--;
    if (callback) callback(data, error);
  };
  enqueue(OperationPtr(new MieleApiOperation(jsonClient.get(), url, body, commandEnded)));
  processAll();
}


void MieleComm::cancelRequestsFor(const std::set<std::string>& urls)
{
  // a copy: the queue takes the cancelled operations out on its next pass
  const std::list<OperationPtr> queued = queuedOperations();
  for (const OperationPtr& op : queued) {
    MieleApiOperationBase* request = dynamic_cast<MieleApiOperationBase*>(op.get());
    if (!request || request->isAborted() || urls.count(request->getUrl()) == 0) continue;
    if (dynamic_cast<MieleApiPollingOperation*>(request)) {
      // a poll's answer has nobody left to go to: its callback is not called, so its count goes here
      pendingPolls.erase(request->getUrl());
      runningRequests--;
      request->cancel();
      continue;
    }
    // a command still owes its caller (the vkVM's action request) an answer
    request->abortOperation(TextError::err("appliance removed before the gateway confirmed the command"));
  }
}

} // namespace ruk
