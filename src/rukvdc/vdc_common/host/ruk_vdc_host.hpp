#pragma once

#include <list>
#include <string>

#include "rukutils/error.hpp"
#include "rukutils/json_comm.hpp"
#include "rukutils/json_object.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/socket_comm.hpp"
#include "rukvdc/vdc_common/api/vdc_api_connection.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

/// Failures of configuration API requests.
class RukVdcError : public ErrorClass<RukVdcError>
{
public:
  using ErrorClass::ErrorClass;

  static const char* domain() { return "rukvdc"; }
};

class RukVdcHost;
using RukVdcHostPtr = boost::intrusive_ptr<RukVdcHost>;

/// A host with a local configuration API: a TCP port on which a configuration client (a web user
/// interface, a script) sends one JSON object per line and gets one JSON object per line back. The
/// client can call every vDC API method and notification of the host as a vkVM would (without a
/// session), read properties in a short form, start and stop learning-in of devices, wait for a user
/// action that identifies a device, and read or change the log level. Neither daemon constructs one.
///
/// Requests and answers are logged with the values of secret members masked. One learn or identify
/// wait is kept at a time: a new one first answers the one it replaces.
class RukVdcHost : public VdcHost
{
  typedef VdcHost inherited;

public:
  RukVdcHost();
  ~RukVdcHost() override;

  /// Prepares the configuration API's listening socket (IPv4; loopback only unless nonLocalAllowed);
  /// it starts listening in initialize. Only the first call counts. It serves any number of connections,
  /// each sending every answer at once (TCP_NODELAY) and closed some 2 minutes after its client vanished
  /// without closing (TCP keepalive); the requests they are receiving share one budget
  /// (JsonComm::defaultReceiveBudget).
  void enableConfigApi(const char* serviceOrPort, bool nonLocalAllowed);
  /// The port of the web user interface that configURL points to; 0 = none.
  void setWebUiPort(int port) { webUiPort = port; }

  /// Starts the configuration API (a failure to listen is not reported), then initialises the host.
  void initialize(StatusCallback completedCB, bool factoryReset) override;
  /// The web user interface's URL on the host's IPv4 address, when there is one.
  std::string configURL() const override;
  /// Always fails: no self test in this build.
  void selfTest(StatusCallback completedCB);

  /// Answers one configuration request on the connection: { "result": ... } on success, otherwise the
  /// error's code, message and domain (and a vDC API error's type and user-facing text). A send error
  /// is dropped.
  static void sendCfgApiResponse(JsonCommPtr comm, JsonObjectPtr result, ErrorPtr error);

protected:
  /// The connection to serve an accepted client.
  SocketCommPtr configApiConnectionHandler(SocketCommPtr serverSocket);
  /// One received request line (or a receive error).
  void configApiRequestHandler(JsonCommPtr comm, ErrorPtr status, JsonObjectPtr request);
  /// "vdc": a vDC API method or notification. Null when the request will be answered later.
  ErrorPtr processVdcRequest(JsonCommPtr comm, JsonObjectPtr data);
  /// "ruk": learning, identifying and the log level. Null when answered (now or later).
  ErrorPtr processRukRequest(JsonCommPtr comm, JsonObjectPtr data);
  /// The end of a learn wait: learned in or out, or the error (the timeout).
  void learnHandler(JsonCommPtr comm, bool learnedIn, ErrorPtr error);
  /// The end of an identify wait: the device a user acted on, or none (the timeout).
  void identifyHandler(JsonCommPtr comm, DevicePtr device);

  SocketCommPtr configApiServer;             // owned; empty until enableConfigApi

private:
  enum class WaitKind { none, learn, identify };

  void processLearnRequest(JsonCommPtr comm, JsonObjectPtr data);
  void processIdentifyRequest(JsonCommPtr comm, JsonObjectPtr data);
  ErrorPtr processLogLevelRequest(JsonCommPtr comm, JsonObjectPtr data);
  /// Answers a waiting request as superseded and ends its wait, before a new one starts.
  void supersedeWait();
  /// Ends the current wait without answering it: its timeout, and the learning or user-action monitor
  /// it started. Returns the connection that waited (empty when none did).
  JsonCommPtr endWait();
  /// A stop request ("seconds" 0): ends the current wait; a wait on another connection is ended by
  /// closing that connection, one on the requester's own connection is answered as superseded.
  void stopWait(JsonCommPtr comm);

  TimerTicket learnIdentifyTicket = 0;       // the running learn or identify timeout; 0 = none
  JsonCommPtr learnIdentifyConnection;       // the connection waiting for the end of learning or identifying
  WaitKind waitKind = WaitKind::none;        // what learnIdentifyConnection waits for
  int webUiPort = 0;                         // 0 = no web user interface
  std::list<JsonCommPtr> configConnections;  // open configuration connections, closed when the host goes
  /// Shared by the configuration connections.
  JsonReceiveBudgetPtr configApiBudget{new JsonReceiveBudget(JsonComm::defaultReceiveBudget)};
};

/// Stands for the configuration client in the host's request routing: a connection without socket,
/// at API version 3, whose values are JSON and to which nothing can be sent.
class RukJsonApiConnection : public VdcApiConnection
{
public:
  RukJsonApiConnection() { apiVersion = 3; }

  SocketCommPtr socketConnection() override { return SocketCommPtr(); }
  /// Always fails: the configuration client takes no requests.
  ErrorPtr sendRequest(const std::string& method, ApiValuePtr params,
    VdcApiResponseCallback responseHandler = VdcApiResponseCallback()) override;
  void closeAfterSend() override {}
  ApiValuePtr newApiValue() override;
};

/// A vDC API method call made through the configuration API, answered on its line connection.
class RukJsonApiRequest : public VdcApiRequest
{
public:
  explicit RukJsonApiRequest(JsonCommPtr comm) : jsonComm(std::move(comm)) {}

  std::string requestId() override { return std::string(); }
  /// A new RukJsonApiConnection on every call.
  VdcApiConnectionPtr connection() override;
  ErrorPtr sendResult(ApiValuePtr result) override;
  /// Error data is not sent.
  ErrorPtr sendError(uint32_t errorCode, std::string errorMessage, ApiValuePtr errorData,
    VdcErrorType errorType, std::string userFacingMessage) override;
  using VdcApiRequest::sendError;

private:
  JsonCommPtr jsonComm;   // the configuration connection that asked
};

} // namespace ruk
