#pragma once

#include <cstdint>
#include <string>

#include "rukutils/error.hpp"
#include "rukutils/json_object.hpp"
#include "rukutils/json_rpc_comm.hpp"
#include "rukutils/socket_comm.hpp"
#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_connection.hpp"

namespace ruk {

class VdcJsonApiConnection;
using VdcJsonApiConnectionPtr = boost::intrusive_ptr<VdcJsonApiConnection>;

/// A vkVM connection in the JSON-RPC 2.0 encoding. Nothing is translated: a received "method" is the
/// method or notification name and its "params" the parameter tree (a JsonApiValue); answers go back as
/// "result" or "error", and every method name can be sent.
class VdcJsonApiConnection : public VdcApiConnection
{
public:
  /// Creates its own unconnected JSON-RPC socket on the calling thread's loop.
  VdcJsonApiConnection();
  ~VdcJsonApiConnection() override;

  SocketCommPtr socketConnection() override { return jsonRpcComm; }
  ApiValuePtr newApiValue() override;
  ErrorPtr sendRequest(const std::string& method, ApiValuePtr params,
    VdcApiResponseCallback responseHandler = VdcApiResponseCallback()) override;
  void closeAfterSend() override;

  JsonRpcCommPtr jsonRpc() const { return jsonRpcComm; }

private:
  /// The JSON-RPC request handler.
  void jsonRequestHandler(const char* method, const char* jsonRpcId, JsonObjectPtr params);
  /// The answer to a call sent by sendRequest.
  void jsonResponseHandler(VdcApiResponseCallback responseHandler, int32_t responseId, ErrorPtr& error,
    JsonObjectPtr result);

  JsonRpcCommPtr jsonRpcComm;   // owned; holds this connection as related object while open
};

/// A method call received over a JSON-RPC connection; answered with its JSON-RPC id.
class VdcJsonApiRequest : public VdcApiRequest
{
public:
  /// A null id gives "".
  VdcJsonApiRequest(VdcJsonApiConnectionPtr connection, const char* jsonRpcId);

  std::string requestId() override { return jsonRpcId; }
  VdcApiConnectionPtr connection() override;
  ErrorPtr sendResult(ApiValuePtr result) override;
  /// An error type or user-facing text is sent as the error's data, in place of any other data.
  ErrorPtr sendError(uint32_t errorCode, std::string errorMessage, ApiValuePtr errorData,
    VdcErrorType errorType, std::string userFacingMessage) override;
  using VdcApiRequest::sendError;

private:
  std::string jsonRpcId;                     // of the received call
  VdcJsonApiConnectionPtr apiConnection;     // held while the request is
};

} // namespace ruk
