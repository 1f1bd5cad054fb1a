#include "rukvdc/vdc_common/host/ruk_vdc_host.hpp"

#include <cstring>

#include "rukutils/logger.hpp"
#include "rukutils/secret_members.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

namespace ruk {

namespace {

constexpr int listenBacklog = 3;   // only sizes the listen backlog; any number of connections is served
constexpr int defaultWaitSeconds = 30;

constexpr ErrorCode badRequest = 400;
constexpr ErrorCode timedOut = 408;
constexpr ErrorCode superseded = 409;
constexpr ErrorCode emptyRequest = 415;

std::string describe(const ApiValuePtr& value)
{
  return value ? value->description() : std::string("<none>");
}

/// The member's value, or the default when it is missing or JSON null.
int intMember(const JsonObjectPtr& data, const char* key, int defaultValue)
{
  JsonObjectPtr member = data->get(key);
  return member ? member->int32Value() : defaultValue;
}

} // namespace

// MARK: RukVdcError

// MARK: set-up

RukVdcHost::RukVdcHost() {}

RukVdcHost::~RukVdcHost()
{
  MainLoop::forCurrentThread().cancelTimer(learnIdentifyTicket);
  // open configuration connections and their server hold each other; nothing may call back into the host
  std::list<JsonCommPtr> open;
  open.swap(configConnections);
  for (JsonCommPtr& comm : open) comm->closeConnection();
  if (configApiServer) configApiServer->clearCallbacks();
}

void RukVdcHost::enableConfigApi(const char* serviceOrPort, bool nonLocalAllowed)
{
  if (configApiServer) return;
  configApiServer = new SocketComm(MainLoop::forCurrentThread());
  configApiServer->configure(nullptr, serviceOrPort, SOCK_STREAM, PF_INET);
  configApiServer->setRemoteAccess(nonLocalAllowed);
  // a client may send several requests at once: each answer leaves when it is ready, instead of
  // waiting for the client to acknowledge the one before, which it may delay by some 40 ms
  configApiServer->setNoDelay(true);
  // a client that vanished without closing (a laptop put to sleep, a cut cable) is closed within minutes
  // instead of keeping its connection, perhaps one waiting for a learn or identify, until the restart
  configApiServer->setKeepAlive(true);
}

void RukVdcHost::initialize(StatusCallback completedCB, bool factoryReset)
{
  if (configApiServer) {
    // the host is of use without its configuration API: a port that cannot be had is only logged
    configApiServer->startServer(
      [this](SocketCommPtr serverSocket) { return configApiConnectionHandler(serverSocket); }, listenBacklog);
  }
  inherited::initialize(completedCB, factoryReset);
}

std::string RukVdcHost::configURL() const
{
  if (webUiPort == 0) return inherited::configURL();
  return formatString("http://%s:%d", formatIpv4(getIpV4Address()).c_str(), webUiPort);
}

void RukVdcHost::selfTest(StatusCallback completedCB)
{
  if (completedCB) completedCB(TextError::err("Fatal: Testing is not included in this build"));
}

SocketCommPtr RukVdcHost::configApiConnectionHandler(SocketCommPtr serverSocket)
{
  (void)serverSocket;
  JsonCommPtr comm(new JsonComm(MainLoop::forCurrentThread()));
  // what the connections are receiving is bounded together, however many there are
  comm->setReceiveBudget(configApiBudget);
  // a raw pointer: the connection must not hold itself; it keeps itself alive while it calls
  JsonComm* connection = comm.get();
  comm->setMessageHandler([this, connection](ErrorPtr status, JsonObjectPtr request) {
    configApiRequestHandler(JsonCommPtr(connection), status, request);
  });
  comm->setClearCallbacksOnClose();
  comm->setConnectionStatusHandler([this](SocketCommPtr socket, ErrorPtr status) {
    JsonCommPtr closed = boost::dynamic_pointer_cast<JsonComm>(socket);
    configConnections.remove(closed);
    if (Error::succeeded(status)) configConnections.push_back(closed);
  });
  return comm;
}

// MARK: requests

void RukVdcHost::configApiRequestHandler(JsonCommPtr comm, ErrorPtr status, JsonObjectPtr request)
{
  if (Error::succeeded(status)) {
    if (LOGENABLED(LOG_DEBUG_LVL)) {
      LOG(LOG_DEBUG_LVL, "cfg -> kelpd (JSON) request received: %s", redactedJsonText(request).c_str());
    }
    JsonObjectPtr data = request ? request->get("data") : JsonObjectPtr();
    if (!data && request) data = request->get("uri_params");
    if (!data) {
      status = RukVdcError::err(emptyRequest, "empty request");
    }
    else {
      const char* uri = request->getCString("uri");
      if (uri && strcmp(uri, "vdc") == 0) status = processVdcRequest(comm, data);
      else if (uri && strcmp(uri, "ruk") == 0) status = processRukRequest(comm, data);
      else status = RukVdcError::err(badRequest, "invalid URI, unknown API");
    }
  }
  // an empty status: the request answers later
  if (status) sendCfgApiResponse(comm, JsonObjectPtr(), status);
}

ErrorPtr RukVdcHost::processVdcRequest(JsonCommPtr comm, JsonObjectPtr data)
{
  bool isMethod = true;
  JsonObjectPtr nameObj = data->get("method");
  if (!nameObj) {
    isMethod = false;
    nameObj = data->get("notification");
  }
  if (!nameObj) return RukVdcError::err(badRequest, "invalid request, must specify 'method' or 'notification'");
  const std::string name = nameObj->stringValue();
  ApiValuePtr params = JsonApiValue::newValueFromJson(data);
  VdcApiRequestPtr request(new RukJsonApiRequest(comm));
  if (!isMethod) {
    ErrorPtr err = handleNotificationForParams(request->connection(), name, params);
    // a notification has no answer of its own: the client hears at once that it was delivered
    return Error::succeeded(err) ? Error::ok() : err;
  }
  ApiValuePtr property = params->get("name");
  if (property) {
    // the short form of a property read: "name", and optionally "index" of an element
    ApiValuePtr selector = params->newNull();
    ApiValuePtr index = params->get("index");
    if (index) {
      selector = params->newObject();
      selector->add(index->stringValue(), params->newNull());
    }
    ApiValuePtr query = params->newObject();
    query->add(trimBlanks(property->stringValue(), true, true), selector);
    params->add("query", query);
  }
  return handleMethodForParams(request, name, params);
}

ErrorPtr RukVdcHost::processRukRequest(JsonCommPtr comm, JsonObjectPtr data)
{
  JsonObjectPtr methodObj = data->get("method");
  if (!methodObj) return RukVdcError::err(badRequest, "missing 'method'");
  const std::string method = methodObj->stringValue();
  if (method == "learn") {
    processLearnRequest(comm, data);
    return ErrorPtr();
  }
  if (method == "identify") {
    processIdentifyRequest(comm, data);
    return ErrorPtr();
  }
  if (method == "logLevel") return processLogLevelRequest(comm, data);
  return RukVdcError::err(badRequest, "unknown method");
}

// MARK: learning and identifying

void RukVdcHost::processLearnRequest(JsonCommPtr comm, JsonObjectPtr data)
{
  JsonObjectPtr proximity = data->get("disableProximityCheck");
  const bool disableProximityCheck = proximity ? proximity->boolValue() : false;
  const int seconds = intMember(data, "seconds", defaultWaitSeconds);
  if (seconds == 0) {
    if (waitKind != WaitKind::learn) stopLearning();   // a learn wait stops its learning itself
    stopWait(comm);
    sendCfgApiResponse(comm, JsonObjectPtr(), ErrorPtr());
    return;
  }
  supersedeWait();
  learnIdentifyConnection = comm;
  waitKind = WaitKind::learn;
  startLearning([this, comm](bool learnedIn, ErrorPtr error) { learnHandler(comm, learnedIn, error); },
    disableProximityCheck);
  learnIdentifyTicket = MainLoop::forCurrentThread().scheduleOnce(
    [this, comm](MLTimer&, MicroSeconds) {
      learnIdentifyTicket = 0;
      learnHandler(comm, false, RukVdcError::err(timedOut, "learn timeout"));
    },
    seconds * Second);
}

void RukVdcHost::processIdentifyRequest(JsonCommPtr comm, JsonObjectPtr data)
{
  const int seconds = intMember(data, "seconds", defaultWaitSeconds);
  if (seconds == 0) {
    setUserActionMonitor(nullptr);
    stopWait(comm);
    sendCfgApiResponse(comm, JsonObjectPtr(), ErrorPtr());
    return;
  }
  supersedeWait();
  learnIdentifyConnection = comm;
  waitKind = WaitKind::identify;
  setUserActionMonitor([this, comm](DevicePtr device, bool regular) {
    (void)regular;
    identifyHandler(comm, device);
  });
  learnIdentifyTicket = MainLoop::forCurrentThread().scheduleOnce(
    [this, comm](MLTimer&, MicroSeconds) {
      learnIdentifyTicket = 0;
      identifyHandler(comm, DevicePtr());
    },
    seconds * Second);
}

void RukVdcHost::learnHandler(JsonCommPtr comm, bool learnedIn, ErrorPtr error)
{
  MainLoop::forCurrentThread().cancelTimer(learnIdentifyTicket);
  stopLearning();
  sendCfgApiResponse(comm, Error::succeeded(error) ? JsonObject::newBool(learnedIn) : JsonObjectPtr(), error);
  learnIdentifyConnection.reset();
  waitKind = WaitKind::none;
}

void RukVdcHost::identifyHandler(JsonCommPtr comm, DevicePtr device)
{
  MainLoop::forCurrentThread().cancelTimer(learnIdentifyTicket);
  if (device) sendCfgApiResponse(comm, JsonObject::newString(device->getKvUid().getString()), ErrorPtr());
  else sendCfgApiResponse(comm, JsonObjectPtr(), RukVdcError::err(timedOut, "identify timeout"));
  setUserActionMonitor(nullptr);
  learnIdentifyConnection.reset();
  waitKind = WaitKind::none;
}

JsonCommPtr RukVdcHost::endWait()
{
  MainLoop::forCurrentThread().cancelTimer(learnIdentifyTicket);
  if (waitKind == WaitKind::learn) stopLearning();
  else if (waitKind == WaitKind::identify) setUserActionMonitor(nullptr);
  waitKind = WaitKind::none;
  JsonCommPtr waiting;
  waiting.swap(learnIdentifyConnection);
  return waiting;
}

void RukVdcHost::supersedeWait()
{
  JsonCommPtr waiting = endWait();
  if (waiting) {
    sendCfgApiResponse(waiting, JsonObjectPtr(),
      RukVdcError::err(superseded, "superseded by a newer learn or identify request"));
  }
}

void RukVdcHost::stopWait(JsonCommPtr comm)
{
  if (learnIdentifyConnection == comm) {
    // closing the requester's own connection would lose the answer to the stop itself
    supersedeWait();
    return;
  }
  JsonCommPtr waiting = endWait();
  if (waiting) waiting->closeConnection();
}

// MARK: log level

ErrorPtr RukVdcHost::processLogLevelRequest(JsonCommPtr comm, JsonObjectPtr data)
{
  JsonObjectPtr value = data->get("value");
  if (value) {
    const int64_t newLevel = value->int64Value();
    if (newLevel < LOG_EMERG_LVL || newLevel > LOG_DEBUG_LVL) {
      return RukVdcError::err(badRequest, "invalid log level %lld, must be %d..%d", static_cast<long long>(newLevel),
        LOG_EMERG_LVL, LOG_DEBUG_LVL);
    }
    const int oldLevel = theLogger.getLogLevel();
    theLogger.setLogLevel(static_cast<int>(newLevel));
    LOG(LOG_WARNING_LVL, "\n\n========== changed log level from %d to %d ===============", oldLevel,
      static_cast<int>(newLevel));
  }
  sendCfgApiResponse(comm, JsonObject::newInt32(theLogger.getLogLevel()), ErrorPtr());
  return ErrorPtr();
}

// MARK: answers

void RukVdcHost::sendCfgApiResponse(JsonCommPtr comm, JsonObjectPtr result, ErrorPtr error)
{
  JsonObjectPtr answer = JsonObject::newJsonObject();
  if (Error::succeeded(error)) {
    answer->add("result", result);
  }
  else {
    answer->add("error", JsonObject::newInt64(error->codeValue()));
    answer->add("errormessage", JsonObject::newString(error->message()));
    answer->add("errordomain", JsonObject::newString(error->domainName()));
    if (const VdcApiError* apiError = dynamic_cast<const VdcApiError*>(error.get())) {
      answer->add("errortype", JsonObject::newInt64(apiError->getErrorType()));
      answer->add("userfacingmessage", JsonObject::newString(apiError->getUserFacingMessage()));
    }
  }
  if (LOGENABLED(LOG_DEBUG_LVL)) {
    LOG(LOG_DEBUG_LVL, "Config API response: %s", redactedJsonText(answer).c_str());
  }
  if (comm) comm->sendMessage(answer);
}

// MARK: RukJsonApiConnection

ErrorPtr RukJsonApiConnection::sendRequest(const std::string& method, ApiValuePtr params,
  VdcApiResponseCallback responseHandler)
{
  (void)method;
  (void)params;
  (void)responseHandler;
  return TextError::err("cant send request to config API");
}

ApiValuePtr RukJsonApiConnection::newApiValue()
{
  return ApiValuePtr(new JsonApiValue);
}

// MARK: RukJsonApiRequest

VdcApiConnectionPtr RukJsonApiRequest::connection()
{
  return VdcApiConnectionPtr(new RukJsonApiConnection);
}

ErrorPtr RukJsonApiRequest::sendResult(ApiValuePtr result)
{
  LOG(LOG_DEBUG_LVL, "cfg <- kelpd (JSON) result sent: result=%s", describe(result).c_str());
  RukVdcHost::sendCfgApiResponse(jsonComm, JsonApiValue::jsonFor(result), ErrorPtr());
  return ErrorPtr();
}

ErrorPtr RukJsonApiRequest::sendError(uint32_t errorCode, std::string errorMessage, ApiValuePtr errorData,
  VdcErrorType errorType, std::string userFacingMessage)
{
  (void)errorData;   // no place for it in a configuration answer
  LOG(LOG_DEBUG_LVL, "cfg <- kelpd (JSON) error sent: error=%d (%s)", static_cast<int>(errorCode),
    errorMessage.c_str());
  const ErrorCode code = static_cast<ErrorCode>(errorCode);
  ErrorPtr error = (errorType != vdcErrorTypeFailed || !userFacingMessage.empty())
    ? ErrorPtr(new VdcApiError(code, errorMessage.c_str(), errorType, userFacingMessage))
    : ErrorPtr(new Error(code, errorMessage));
  RukVdcHost::sendCfgApiResponse(jsonComm, JsonObjectPtr(), error);
  return ErrorPtr();
}

} // namespace ruk
