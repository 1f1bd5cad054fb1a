#include "miele_api_operation.hpp"

#include "rukutils/http_comm.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/operation_queue.hpp"

namespace ruk {

namespace {

// as the gateway expects them, spelling included
const char* const pollAcceptType = "appilcation/vnd.miele.v1+json";
const char* const commandContentType = "appilcation/vnd.miele.v1+json; charset=utf-8";

// From the start of the request, whatever the gateway sends meanwhile: one request holds every other
// one of its vDC, so a gateway that does not answer, or trickles its answer, costs each appliance at
// most two polling passes. A command may take the gateway longer.
constexpr MicroSeconds pollDeadline = 4 * Second;
constexpr MicroSeconds commandDeadline = 10 * Second;

} // namespace

// MARK: MieleApiOperationBase

MieleApiOperationBase::MieleApiOperationBase(JsonWebClient* client, const std::string& url, JsonObjectPtr data,
  MieleApiOperationResultCallback callback) :
  client(client),
  url(url),
  resultCallback(std::move(callback)),
  data(std::move(data))
{}


MieleApiOperationBase::MieleApiOperationBase(JsonWebClient* client, const std::string& url,
  MieleApiOperationResultCallback callback) :
  MieleApiOperationBase(client, url, JsonObjectPtr(), std::move(callback))
{}


MieleApiOperationBase::~MieleApiOperationBase() = default;


bool MieleApiOperationBase::hasCompleted()
{
  return completed;
}


void MieleApiOperationBase::startRequest(const char* method, JsonObjectPtr body, const char* contentType,
  JsonWebClientCallback answerHandler)
{
  if (client->requestJson(url.c_str(), std::move(answerHandler), method, body, contentType, false)) return;
  LOG(LOG_WARNING_LVL, "Miele gateway request to %s could not be started", HttpComm::urlForLog(url.c_str()).c_str());
  error = TextError::err("Request could not be started");
  complete();
}


void MieleApiOperationBase::complete()
{
  completed = true;
  notifyQueue();
}


OperationPtr MieleApiOperationBase::finalize()
{
  OperationPtr keepAlive(this);
  if (resultCallback) {
    MieleApiOperationResultCallback callback = std::move(resultCallback);
    resultCallback = nullptr;
    callback(data, error);
  }
  return inherited::finalize();
}


void MieleApiOperationBase::abortOperation(ErrorPtr abortError)
{
  OperationPtr keepAlive(this);
  if (!aborted) {
    if (Error::isError(abortError, OQError::domain(), OQError::timedOut)) {
      LOG(LOG_WARNING_LVL, "Miele gateway request to %s passed its deadline", HttpComm::urlForLog(url.c_str()).c_str());
    }
    // only this operation's own request: one that has not started yet has none running
    if (initiated && !completed) client->cancelRequest();
    if (resultCallback) {
      MieleApiOperationResultCallback callback = std::move(resultCallback);
      resultCallback = nullptr;
      callback(JsonObjectPtr(), abortError);
    }
  }
  inherited::abortOperation(abortError);
}

void MieleApiOperationBase::cancel()
{
  resultCallback = nullptr;
  abortOperation(ErrorPtr());
}

// MARK: MieleApiOperation

MieleApiOperation::MieleApiOperation(JsonWebClient* client, const std::string& url, JsonObjectPtr body,
  MieleApiOperationResultCallback callback) :
  inherited(client, url, std::move(body), std::move(callback))
{
  setTimeout(commandDeadline);
}


MieleApiOperation::~MieleApiOperation() = default;


bool MieleApiOperation::initiate()
{
  if (!canInitiate()) return false;
  // a command carries no Accept header
  client->clearRequestHeaders();
  boost::intrusive_ptr<MieleApiOperation> self(this);
  startRequest("PUT", data, commandContentType, [self](JsonObjectPtr answer, ErrorPtr requestError) {
    self->answerReceived(answer, requestError);
  });
  return inherited::initiate();
}


void MieleApiOperation::answerReceived(JsonObjectPtr answer, ErrorPtr requestError)
{
  error = commandOutcome(answer, requestError);
  complete();
}


ErrorPtr MieleApiOperation::commandOutcome(JsonObjectPtr answer, ErrorPtr requestError) const
{
  JsonObjectPtr failure = answer ? answer->get("Failure") : JsonObjectPtr();
  if (failure) {
    LOG(LOG_WARNING_LVL, "Command failure: %s", failure->stringValue().c_str());
    return TextError::err("Failure: %s", failure->stringValue().c_str());
  }
  if (Error::notOK(requestError)) {
    LOG(LOG_WARNING_LVL, "Cannot access device state: %s", HttpComm::urlForLog(url.c_str()).c_str());
    // refused by the gateway (a status other than 200) or not delivered at all; an answer of 200 that
    // is no JSON still means the command was taken
    if (!requestError->inDomain(JsonError::domain())) return requestError;
    return ErrorPtr();
  }
  LOG(LOG_DEBUG_LVL, "Command result: %s", answer ? answer->toText().c_str() : "");
  return ErrorPtr();
}

// MARK: MieleApiPollingOperation

MieleApiPollingOperation::MieleApiPollingOperation(JsonWebClient* client, const std::string& url,
  MieleApiOperationResultCallback callback) :
  inherited(client, url, std::move(callback))
{
  setTimeout(pollDeadline);
}


MieleApiPollingOperation::~MieleApiPollingOperation() = default;


bool MieleApiPollingOperation::initiate()
{
  if (!canInitiate()) return false;
  client->clearRequestHeaders();
  client->addRequestHeader("Accept", pollAcceptType);
  boost::intrusive_ptr<MieleApiPollingOperation> self(this);
  startRequest("GET", JsonObjectPtr(), nullptr, [self](JsonObjectPtr answer, ErrorPtr requestError) {
    self->data = answer;
    self->error = requestError;
    self->complete();
  });
  return inherited::initiate();
}

} // namespace ruk
