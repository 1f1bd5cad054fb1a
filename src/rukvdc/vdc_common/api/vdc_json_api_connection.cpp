/*
 * Adapts a JSON-RPC socket to the vDC API connection interface. A received message becomes a
 * JsonApiValue of its params, plus a VdcJsonApiRequest when it carries an id, and both are handed
 * to the connection's request handler. A call the vDC sends with a response handler gets its
 * answer routed back through jsonResponseHandler. VdcJsonApiRequest keeps the received id and a
 * reference to its connection, and answers through that connection's JsonRpcComm. Each message
 * received or sent successfully is logged at info level with a description of its value.
 */
#include "rukvdc/vdc_common/api/vdc_json_api_connection.hpp"

#include "rukutils/logger.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

namespace ruk {

namespace {

// Code of the error answer to a method call that arrives while no request handler is set; the peer
// then sees "code":500.
constexpr ErrorCode notImplemented = 500;

std::string describe(const ApiValuePtr& value)
{
  return value ? value->description() : std::string("<none>");
}

} // namespace

// MARK: VdcJsonApiConnection

VdcJsonApiConnection::VdcJsonApiConnection() : jsonRpcComm(new JsonRpcComm(MainLoop::forCurrentThread()))
{
  // a raw this: the socket is owned by this connection, and the destructor clears the handlers
  jsonRpcComm->setRequestHandler([this](const char* method, const char* jsonRpcId, JsonObjectPtr params) {
    jsonRequestHandler(method, jsonRpcId, params);
  });
}

VdcJsonApiConnection::~VdcJsonApiConnection()
{
  // The request handler and pending response lambdas capture a raw this, so they are cleared here
  // before this connection is gone.
  jsonRpcComm->clearCallbacks();
}

void VdcJsonApiConnection::jsonRequestHandler(const char* method, const char* jsonRpcId, JsonObjectPtr params)
{
  // Holds a reference for the whole dispatch, because the handler may close the connection and the
  // socket's close drops its relatedObject reference.
  VdcJsonApiConnectionPtr keepAlive(this);
  ApiValuePtr value = JsonApiValue::newValueFromJson(params);
  VdcApiRequestPtr request;
  // Only a JSON-RPC id makes a method call that needs an answer; a notification reaches the
  // handler with an empty request.
  if (jsonRpcId) {
    request = new VdcJsonApiRequest(this, jsonRpcId);
    LOG(LOG_INFO_LVL, "vkVM -> vDC (JSON) method call '%s' received: requestid='%s', params=%s", method, jsonRpcId,
      describe(value).c_str());
  }
  else {
    LOG(LOG_INFO_LVL, "vkVM -> vDC (JSON) notification '%s' received: params=%s", method, describe(value).c_str());
  }
  if (apiRequestHandler) {
    // The copy keeps the function alive if the handler replaces the connection's handler while it
    // runs.
    VdcApiRequestCallback handler = apiRequestHandler;   // may replace itself
    handler(VdcApiConnectionPtr(this), request, method, value);
  }
  else if (request) {
    // nothing serves this connection, but a method call still gets its answer
    request->sendError(VdcApiError::err(notImplemented, "no handler for method '%s'", method));
  }
}

ApiValuePtr VdcJsonApiConnection::newApiValue()
{
  // only a connection that a server accepted, and that has not closed, speaks for the API
  if (!jsonRpcComm->getServer()) return ApiValuePtr();
  return ApiValuePtr(new JsonApiValue);
}

ErrorPtr VdcJsonApiConnection::sendRequest(const std::string& method, ApiValuePtr params,
  VdcApiResponseCallback responseHandler)
{
  VdcJsonApiConnectionPtr keepAlive(this);
  JsonObjectPtr jsonParams = JsonApiValue::jsonFor(params);
  // Without a response handler the message goes out as a notification with no id, so the peer
  // sends nothing back.
  if (!responseHandler) {
    ErrorPtr err = jsonRpcComm->sendRequest(method.c_str(), jsonParams);
    if (Error::succeeded(err)) {
      LOG(LOG_INFO_LVL, "vkVM <- vDC (JSON) notification sent: method='%s', params=%s", method.c_str(),
        describe(params).c_str());
    }
    return err;
  }
  // a raw this: pending answers go with the socket's callbacks, which this connection clears when it goes
  ErrorPtr err = jsonRpcComm->sendRequest(method.c_str(), jsonParams,
    [this, responseHandler](int32_t responseId, ErrorPtr& error, JsonObjectPtr result) {
      jsonResponseHandler(responseHandler, responseId, error, result);
    });
  if (Error::succeeded(err)) {
    // Read after a successful send, lastRequestId is the id just used; the first call on a
    // connection logs requestid='1' in the tests.
    LOG(LOG_INFO_LVL, "vkVM <- vDC (JSON) method call sent: requestid='%d', method='%s', params=%s",
      static_cast<int>(jsonRpcComm->lastRequestId()), method.c_str(), describe(params).c_str());
  }
  return err;
}

void VdcJsonApiConnection::jsonResponseHandler(VdcApiResponseCallback responseHandler, int32_t responseId,
  ErrorPtr& error, JsonObjectPtr result)
{
  if (!responseHandler) return;
  VdcJsonApiConnectionPtr keepAlive(this);
  ApiValuePtr value = JsonApiValue::newValueFromJson(result);
  // The numeric answer id is rendered in decimal, so a response to id 1 reaches the handler with
  // requestId() "1".
  VdcApiRequestPtr request(new VdcJsonApiRequest(this, formatString("%d", static_cast<int>(responseId)).c_str()));
  if (Error::notOK(error)) {
    LOG(LOG_INFO_LVL, "vkVM -> vDC (JSON) error received: id='%s', error=%s, errordata=%s",
      request->requestId().c_str(), error->description().c_str(), describe(value).c_str());
  }
  else {
    LOG(LOG_INFO_LVL, "vkVM -> vDC (JSON) result received: id='%s', result=%s", request->requestId().c_str(),
      describe(value).c_str());
  }
  responseHandler(VdcApiConnectionPtr(this), request, error, value);
}

// The socket closes only once the answers queued so far are written.
void VdcJsonApiConnection::closeAfterSend()
{
  jsonRpcComm->closeAfterSend();
}

// MARK: VdcJsonApiRequest

VdcJsonApiRequest::VdcJsonApiRequest(VdcJsonApiConnectionPtr connection, const char* id) :
  jsonRpcId(id ? id : ""),
  apiConnection(std::move(connection))
{
}

VdcApiConnectionPtr VdcJsonApiRequest::connection()
{
  return apiConnection;
}

ErrorPtr VdcJsonApiRequest::sendResult(ApiValuePtr result)
{
  LOG(LOG_INFO_LVL, "vkVM <- vDC (JSON) result sent: requestid='%s', result=%s", jsonRpcId.c_str(),
    describe(result).c_str());
  // jsonFor converts a value of any encoding; a PbufApiValue result goes out as plain JSON.
  return apiConnection->jsonRpc()->sendResult(jsonRpcId.c_str(), JsonApiValue::jsonFor(result));
}

ErrorPtr VdcJsonApiRequest::sendError(uint32_t errorCode, std::string errorMessage, ApiValuePtr errorData,
  VdcErrorType errorType, std::string userFacingMessage)
{
  LOG(LOG_INFO_LVL, "vkVM <- vDC (JSON) error sent: requestid='%s', error=%d (%s)", jsonRpcId.c_str(),
    static_cast<int>(errorCode), errorMessage.c_str());
  JsonObjectPtr data;
  // Example: Failed with empty user text keeps errorData, while Overloaded (1) or any user text
  // sends {errorType, userFacingMessage} and drops errorData.
  if (errorType != vdcErrorTypeFailed || !userFacingMessage.empty()) {
    data = JsonObject::newJsonObject();
    data->add("errorType", JsonObject::newInt64(static_cast<int64_t>(errorType)));
    data->add("userFacingMessage", JsonObject::newString(userFacingMessage));
  }
  else {
    data = JsonApiValue::jsonFor(errorData);
  }
  // An empty message is passed as null; the peer then receives a text built from the code, "Error
  // code 404 (0x194)" in the tests.
  return apiConnection->jsonRpc()->sendError(jsonRpcId.c_str(), static_cast<int32_t>(errorCode),
    errorMessage.empty() ? nullptr : errorMessage.c_str(), data);
}

} // namespace ruk
