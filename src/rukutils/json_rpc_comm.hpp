#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "rukutils/error.hpp"
#include "rukutils/json_comm.hpp"
#include "rukutils/json_object.hpp"
#include "rukutils/main_loop.hpp"

namespace ruk {

/// A JSON-RPC 2.0 error; the code is the JSON-RPC error code.
class JsonRpcError : public ErrorClass<JsonRpcError>
{
public:
  using ErrorClass::ErrorClass;

  static const char* domain() { return "JsonRPC"; }

  /// The message taken as it is (no formatting); null gives an empty message.
  static ErrorPtr withMessage(ErrorCode code, const char* message);
  static ErrorPtr withMessage(ErrorCode code, const std::string& message);
};

class JsonRpcComm;
using JsonRpcCommPtr = boost::intrusive_ptr<JsonRpcComm>;

/// A received request (with the text of its id) or notification (null id); params null when absent.
using JsonRpcRequestCallback = std::function<void(const char* method, const char* jsonRpcId, JsonObjectPtr params)>;
/// The answer to a request sent with sendRequest: a result, or an error with the error's data as result.
using JsonRpcResponseCallback = std::function<void(int32_t responseId, ErrorPtr& error, JsonObjectPtr result)>;

/// A JSON-RPC 2.0 peer over a newline-framed JSON connection that both calls and answers: its own
/// requests get running numeric ids and their answers reach their callbacks; incoming requests are
/// validated and handed to one request handler, which answers them with sendResult or sendError.
/// Ids of incoming requests travel as text and go back as JSON strings. Batches are not supported.
class JsonRpcComm : public JsonComm
{
  typedef JsonComm inherited;

public:
  explicit JsonRpcComm(MainLoop& mainLoop);

  void setRequestHandler(JsonRpcRequestCallback handler) { requestHandler = std::move(handler); }

  /// A new object holding "jsonrpc": "2.0".
  static JsonObjectPtr newJsonRpcObj();

  /// A request with the next id when a response handler is given, else a notification (which uses up
  /// an id all the same).
  ErrorPtr sendRequest(const char* method, JsonObjectPtr params,
    JsonRpcResponseCallback responseHandler = JsonRpcResponseCallback());
  /// A null result is sent as JSON null, a null id as JSON null.
  ErrorPtr sendResult(const char* jsonRpcId, JsonObjectPtr result);
  /// Without a message the text "Error code <code> (0x<code in hex>)" is sent; data only when given.
  ErrorPtr sendError(const char* jsonRpcId, int32_t code, const char* message, JsonObjectPtr data = JsonObjectPtr());
  /// Sends the error's code and message; nothing for a success (null or code 0).
  ErrorPtr sendError(const char* jsonRpcId, ErrorPtr error);

  /// The id the last sendRequest used; 0 before the first.
  int32_t lastRequestId() const { return requestIdCounter; }

  /// Empties the request handler and the response handlers still waiting (they are never called), then
  /// the connection's callbacks.
  void clearCallbacks() override;

private:
  /// The JSON message handler.
  void jsonReceived(ErrorPtr error, JsonObjectPtr message);
  /// Hands a response to the callback waiting for its id, or logs why it cannot; clears
  /// responseError once it has been delivered or reported.
  void dispatchResponse(JsonObjectPtr message, ErrorPtr& responseError);

  JsonRpcRequestCallback requestHandler;                      // empty: requests get "Method not found"
  int32_t requestIdCounter = 0;                               // the last id used
  std::map<int32_t, JsonRpcResponseCallback> pendingAnswers;  // by id, requests not answered yet
};

} // namespace ruk
