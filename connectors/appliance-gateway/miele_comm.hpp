#pragma once

#include <memory>
#include <set>
#include <string>

#include "miele_api_operation.hpp"
#include "miele_device_enumerator.hpp"
#include "rukutils/json_web_client.hpp"
#include "rukutils/operation_queue.hpp"

namespace ruk {

class MieleComm;
using MieleCommPtr = boost::intrusive_ptr<MieleComm>;

/// The HTTP client of one gateway vDC: runs the appliance enumeration, keeps the gateway's "Info"
/// text, and carries out state polls and commands one at a time in queue order.
class MieleComm : public OperationQueue
{
  typedef OperationQueue inherited;

public:
  /// `gatewayHostIp`: where enumerations go (empty: find the gateway by DNS-SD).
  explicit MieleComm(const std::string& gatewayHostIp);
  ~MieleComm() override;

  /// Drops the enumeration without its callback and ends the queued operations (their callbacks get
  /// null data and no error). Whoever owns the callbacks' targets calls it before they go.
  void terminate() override;

  /// The address from the next enumeration on; the vDC sets it whenever its setting changes.
  void setGatewayHostIp(const std::string& address) { gatewayHostIp = address; }
  const std::string& getGatewayHostIp() const { return gatewayHostIp; }

  /// Starts a new enumeration, replacing (and silently cancelling) the previous one.
  void queryDeviceList(MieleDeviceEnumeratorCallback callback);
  /// Queues a GET of the state document at `url`. At most one poll of a URL is queued or running:
  /// while one is, nothing is queued, the callback is not called and the result is false, so that a
  /// slow gateway cannot make the queue grow.
  bool queryState(const std::string& url, MieleApiOperationResultCallback callback);
  /// Whether a poll of that URL is queued or running.
  bool pollPending(const std::string& url) const { return pendingPolls.count(url) > 0; }
  /// Queues a PUT of the command body to `url`. The callback gets the body and no error when the
  /// gateway took the command; the gateway's refusal ("Failure: ..." or its HTTP status) or the
  /// failure to deliver it otherwise.
  void sendCommand(const std::string& url, JsonObjectPtr body, MieleApiOperationResultCallback callback);
  /// Ends the queued and running polls and commands of these URLs: the devices they report to are
  /// being removed. Polls end without their callbacks; a command's callback gets an error, so that
  /// the action request it serves is still answered.
  void cancelRequestsFor(const std::set<std::string>& urls);

  /// No poll or command queued or running and no enumeration under way.
  bool isIdle() const { return runningRequests == 0 && !enumerating; }

  /// The gateway's "Info" as the last finished enumeration delivered it; empty before.
  std::string getGatewayInfo() const { return gatewayInfo; }

private:
  JsonWebClientPtr jsonClient;                       // owned; every queued operation uses it
  std::string gatewayHostIp;                         // a copy of the vDC's setting
  std::string gatewayInfo;
  std::unique_ptr<MieleDeviceEnumerator> enumerator; // owned; null until the first enumeration
  size_t runningRequests = 0;                        // polls and commands whose callback is still due
  bool enumerating = false;                          // from the start of an enumeration to its callback
  std::set<std::string> pendingPolls;                // URLs with a poll queued or running
};

} // namespace ruk
