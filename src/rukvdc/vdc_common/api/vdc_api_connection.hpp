#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "rukutils/error.hpp"
#include "rukutils/rukobj.hpp"
#include "rukutils/socket_comm.hpp"
#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

namespace ruk {

class VdcApiConnection;
using VdcApiConnectionPtr = boost::intrusive_ptr<VdcApiConnection>;
class VdcApiRequest;
using VdcApiRequestPtr = boost::intrusive_ptr<VdcApiRequest>;

/// A received method call (request set) or notification (request empty).
using VdcApiRequestCallback = std::function<void(VdcApiConnectionPtr connection, VdcApiRequestPtr request,
  const std::string& method, ApiValuePtr params)>;
/// The answer to a method call sent by VdcApiConnection::sendRequest.
using VdcApiResponseCallback = std::function<void(VdcApiConnectionPtr connection, VdcApiRequestPtr request,
  ErrorPtr& error, ApiValuePtr resultOrErrorData)>;
/// A connection was established (no error), or failed or closed (the socket's error).
using VdcApiConnectionStatusCallback = std::function<void(VdcApiConnectionPtr connection, ErrorPtr& status)>;

/// One vkVM connection of the vDC API, independent of its encoding: delivers method calls and
/// notifications to the request handler and sends the host's own calls and notifications.
class VdcApiConnection : public RukObj
{
public:
  /// The socket that carries this connection.
  virtual SocketCommPtr socketConnection() = 0;
  /// A method call when a response handler is given, else a notification.
  virtual ErrorPtr sendRequest(const std::string& method, ApiValuePtr params,
    VdcApiResponseCallback responseHandler = VdcApiResponseCallback()) = 0;
  /// Closes the connection as soon as everything queued so far has been sent.
  virtual void closeAfterSend() = 0;
  /// A new null value of this connection's encoding; empty while no server has accepted the socket.
  virtual ApiValuePtr newApiValue() = 0;

  void setRequestHandler(VdcApiRequestCallback handler) { apiRequestHandler = std::move(handler); }
  int getApiVersion() const { return apiVersion; }
  /// Takes effect only while no version is set: a connection's version is agreed once.
  void setApiVersion(int version);
  /// Closes the socket now and clears its callbacks.
  void closeConnection();
  /// The socket has closed: drops what was queued for it and the handlers of calls still awaiting
  /// an answer (they are never called), so that nothing they hold stays alive with this object.
  virtual void connectionEnded() {}

protected:
  VdcApiRequestCallback apiRequestHandler;   // installed by the host; empty = notifications dropped, calls refused
  int apiVersion = 0;                        // 0 until agreed by the first accepted "hello"
};

/// A received method call that still has to be answered; handed to a response handler, the identity
/// of an answered call. Holds its connection.
class VdcApiRequest : public RukObj
{
public:
  virtual std::string requestId() = 0;
  virtual VdcApiConnectionPtr connection() = 0;
  /// An empty or null result answers "done" without content.
  virtual ErrorPtr sendResult(ApiValuePtr result) = 0;
  virtual ErrorPtr sendError(uint32_t errorCode, std::string errorMessage, ApiValuePtr errorData,
    VdcErrorType errorType, std::string userFacingMessage) = 0;
  virtual ApiValuePtr newApiValue();
  virtual int getApiVersion();

  /// Success answers with an empty result, an error with that error.
  ErrorPtr sendStatus(ErrorPtr status);
  /// Nothing is sent for success; a VdcApiError keeps its type and user-facing text.
  ErrorPtr sendError(ErrorPtr error);
};

} // namespace ruk
