/*
 * Runs a JSON-RPC 2.0 peer on top of the JSON message connection. Outgoing requests get a running
 * id, and their response callbacks wait in pendingAnswers until dispatchResponse finds them. Every
 * incoming message goes through jsonReceived, which validates it and either hands a request to the
 * single request handler or passes a response on to dispatchResponse. A validation failure becomes
 * a JsonRpcError; it is sent back when the request carried an id and only logged otherwise.
 * sendResult and sendError build the replies the request handler answers with, echoing the id as a
 * string or JSON null.
 */
#include "rukutils/json_rpc_comm.hpp"

#include <climits>

#include "rukutils/logger.hpp"
#include "rukutils/secret_members.hpp"
#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

const char* const jsonRpcVersion = "2.0";

// The reserved codes of JSON-RPC 2.0: parse error, invalid request, method not found, internal
// error, and the first of the server-error range.
constexpr ErrorCode parseErrorCode = -32700;
constexpr ErrorCode invalidRequestCode = -32600;
constexpr ErrorCode methodNotFoundCode = -32601;
constexpr ErrorCode internalErrorCode = -32603;
constexpr ErrorCode serverErrorCode = -32000;

JsonObjectPtr idValue(const char* jsonRpcId)
{
  // Incoming ids are held as text, so every reply echoes them as a JSON string; no id at all
  // becomes JSON null.
  return jsonRpcId ? JsonObject::newString(jsonRpcId) : JsonObject::newNull();
}

} // namespace

// MARK: JsonRpcError

ErrorPtr JsonRpcError::withMessage(ErrorCode code, const char* message)
{
  // A std::string cannot be built from a null pointer, so null is turned into an empty message
  // first.
  return ErrorPtr(new JsonRpcError(code, message ? message : ""));
}

ErrorPtr JsonRpcError::withMessage(ErrorCode code, const std::string& message)
{
  return ErrorPtr(new JsonRpcError(code, message));
}

// MARK: JsonRpcComm

JsonRpcComm::JsonRpcComm(MainLoop& mainLoop) : inherited(mainLoop)
{
  // a raw this: the handler belongs to this object and goes with it
  setMessageHandler([this](ErrorPtr error, JsonObjectPtr message) { jsonReceived(error, message); });
}

void JsonRpcComm::clearCallbacks()
{
  requestHandler = nullptr;
  // a handler may hold what holds this connection: moved out first, released with the map consistent
  std::map<int32_t, JsonRpcResponseCallback> unanswered;
  unanswered.swap(pendingAnswers);
  // The base class clears its own callbacks only after this class's handlers are gone.
  inherited::clearCallbacks();
}

JsonObjectPtr JsonRpcComm::newJsonRpcObj()
{
  JsonObjectPtr obj = JsonObject::newJsonObject();
  obj->add("jsonrpc", JsonObject::newString(jsonRpcVersion));
  return obj;
}

// MARK: sending

ErrorPtr JsonRpcComm::sendRequest(const char* method, JsonObjectPtr params, JsonRpcResponseCallback responseHandler)
{
  JsonObjectPtr request = newJsonRpcObj();
  request->add("method", JsonObject::newString(method ? method : ""));
  if (params) request->add("params", params);
  // ids stay positive, also after the counter has gone round
  requestIdCounter = requestIdCounter == INT32_MAX ? 1 : requestIdCounter + 1;
  const int32_t id = requestIdCounter;
  // Only a request with a handler carries an id and is remembered; a notification still takes a
  // counter value, so lastRequestId goes up either way.
  if (responseHandler) {
    request->add("id", JsonObject::newInt32(id));
    pendingAnswers[id] = std::move(responseHandler);
  }
  // this side's own: a peer that does not read them is cut off, where answers only wait
  ErrorPtr err = sendMessage(request, Sent::unasked);
  // nothing will answer a request that did not go out
  if (Error::notOK(err)) pendingAnswers.erase(id);
  return err;
}

ErrorPtr JsonRpcComm::sendResult(const char* jsonRpcId, JsonObjectPtr result)
{
  JsonObjectPtr response = newJsonRpcObj();
  response->add("result", result);   // null adds JSON null
  response->add("id", idValue(jsonRpcId));
  return sendMessage(response);
}

ErrorPtr JsonRpcComm::sendError(const char* jsonRpcId, int32_t code, const char* message, JsonObjectPtr data)
{
  JsonObjectPtr response = newJsonRpcObj();
  JsonObjectPtr error = JsonObject::newJsonObject();
  error->add("code", JsonObject::newInt32(code));
  // Without a message the code is shown in decimal and as unsigned hex, e.g. -32601 gives "Error
  // code -32601 (0xFFFF80A7)".
  error->add("message", JsonObject::newString(message ? std::string(message) :
    formatString("Error code %d (0x%X)", static_cast<int>(code), static_cast<unsigned>(code))));
  if (data) error->add("data", data);
  response->add("error", error);
  response->add("id", idValue(jsonRpcId));
  return sendMessage(response);
}

ErrorPtr JsonRpcComm::sendError(const char* jsonRpcId, ErrorPtr error)
{
  // A null error or a success sends nothing and returns no error.
  if (Error::succeeded(error)) return ErrorPtr();
  return sendError(jsonRpcId, error->codeValue(), error->messageText());
}

// MARK: receiving

void JsonRpcComm::jsonReceived(ErrorPtr error, JsonObjectPtr message)
{
  // The request handler or a response callback may drop the last outside reference to this object,
  // so it is held until the function returns.
  JsonRpcCommPtr keepAlive(this);
  ErrorPtr respErr;
  // idText points into idObj's string, so idObj must outlive every use of idText, down to the
  // sendError below.
  JsonObjectPtr idObj;   // holds the id text while it is used
  const char* idText = nullptr;
  bool requestHasId = false;
  // The loop runs once; each failed check breaks out to the shared code after it, which answers or
  // logs respErr.
  do {
    if (Error::notOK(error)) {
      // A parse failure from the JSON layer becomes -32700; any other connection error becomes
      // -32000.
      respErr = error->inDomain(JsonError::domain())
        ? JsonRpcError::withMessage(parseErrorCode, error->description())
        : JsonRpcError::withMessage(serverErrorCode, error->description());
      break;
    }
    // Arrays are checked before the object test so that a batch gets its own message; since no id
    // is read from it, it is only logged.
    if (message && message->isType(json_type_array)) {
      respErr = JsonRpcError::withMessage(invalidRequestCode,
        "Invalid Request - batch mode not supported by this implementation");
      break;
    }
    if (!message || !message->isType(json_type_object)) {
      respErr = JsonRpcError::withMessage(invalidRequestCode, "Invalid Request - request must be JSON object");
      break;
    }
    JsonObjectPtr version;
    if (!message->get("jsonrpc", version)) {
      respErr = JsonRpcError::withMessage(invalidRequestCode, "Invalid Request - missing 'jsonrpc'");
      break;
    }
    if (!version || version->stringValue() != jsonRpcVersion) {
      respErr = JsonRpcError::withMessage(invalidRequestCode, "Invalid Request - wrong version in 'jsonrpc'");
      break;
    }
    idObj = message->get("id");   // a JSON null id counts as none
    if (idObj) idText = idObj->cStringValue();
    JsonObjectPtr params = message->get("params");
    JsonObjectPtr methodObj;
    // A "method" key marks a request, and a message without one is treated as a response.
    // requestHasId is set only here, so a failure found earlier is never sent back.
    if (message->get("method", methodObj)) {
      requestHasId = idObj != nullptr;
      const std::string method = methodObj ? methodObj->stringValue() : std::string();
      if (method.empty()) {
        respErr = JsonRpcError::withMessage(invalidRequestCode, "Invalid Request - empty 'method'");
      }
      else if (!requestHandler) {
        respErr = JsonRpcError::withMessage(methodNotFoundCode, "Method not found");
      }
      else if (params && !params->isType(json_type_object) && !params->isType(json_type_array)) {
        respErr = JsonRpcError::withMessage(invalidRequestCode, "Invalid Request - 'params' must be object or array");
      }
      else {
        JsonRpcRequestCallback handler = requestHandler;   // may replace itself
        handler(method.c_str(), idText, params);
      }
      // A request that was handed over leaves respErr empty, so the function returns at the
      // success check.
      break;
    }
    // dispatchResponse resets respErr once it has delivered or logged the response, so nothing
    // more happens here.
    dispatchResponse(message, respErr);
  } while (false);
  if (Error::succeeded(respErr)) return;
  if (requestHasId) {
    sendError(idText, respErr);
    return;
  }
  // Reached for errors with no id to answer: notifications and messages rejected before their id
  // was read.
  LOG(LOG_WARNING_LVL, "Received data that generated error which can't be sent back: Code=%ld, Message='%s'",
    static_cast<long>(respErr->codeValue()), respErr->description().c_str());
}

void JsonRpcComm::dispatchResponse(JsonObjectPtr message, ErrorPtr& responseError)
{
  JsonObjectPtr result;
  JsonObjectPtr errorObj;
  // The out-parameter form reports that the key is present, so "result": null counts as a result,
  // with result left null.
  if (message->get("result", result)) {
    // a result, JSON null included
  }
  else if ((errorObj = message->get("error"))) {
    JsonObjectPtr code = errorObj->get("code");
    const char* text = errorObj->getCString("message");
    // A missing code falls back to -32603 and a missing message to a fixed text; the code is read
    // with int32Value.
    responseError = JsonRpcError::withMessage(code ? code->int32Value() : internalErrorCode,
      text ? text : "malformed Error response");
    result = errorObj->get("data");
  }
  else {
    responseError = JsonRpcError::withMessage(internalErrorCode,
      "Internal JSON-RPC error - response with neither 'result' nor 'error'");
  }
  JsonObjectPtr idObj = message->get("id");
  if (!idObj) {
    if (LOGENABLED(LOG_WARNING_LVL)) {
      LOG(LOG_WARNING_LVL, "JSON-RPC 2.0 warning: Received response with no or NULL 'id' that cannot be dispatched:\n  %s",
        redactedJsonText(message).c_str());
    }
    return;
  }
  // int32Value also reads a text id, so an answer with "id":"3" reaches the request sent with 3.
  const int32_t id = idObj->int32Value();
  auto pending = pendingAnswers.find(id);
  if (pending == pendingAnswers.end()) {
    if (LOGENABLED(LOG_WARNING_LVL)) {
      LOG(LOG_WARNING_LVL, "JSON-RPC 2.0 error: Received response with unknown 'id'=%d : %s", static_cast<int>(id),
        redactedJsonText(message).c_str());
    }
  }
  else {
    // The entry is moved out and erased before the call. The callback can then send new requests
    // that change the map, and a repeat of the same answer finds no entry.
    JsonRpcResponseCallback handler = std::move(pending->second);
    pendingAnswers.erase(pending);
    if (handler) handler(id, responseError, result);
  }
  // delivered or reported
  responseError.reset();
}

} // namespace ruk
