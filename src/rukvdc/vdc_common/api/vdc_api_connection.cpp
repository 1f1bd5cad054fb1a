/*
 * Shared parts of a vDC API connection and of a received request that do not depend on the
 * encoding. The connection keeps its agreed API version and can close its socket. The request
 * finds its value factory and version through its connection, and turns an ErrorPtr into a call of
 * the encoding's own sendResult or sendError.
 */
#include "rukvdc/vdc_common/api/vdc_api_connection.hpp"

namespace ruk {

// ---- VdcApiConnection

void VdcApiConnection::setApiVersion(int version)
{
  // 0 means unset, so the first nonzero version sticks. For example, setting 2 and then 3 leaves
  // 2.
  if (apiVersion == 0) apiVersion = version;
}

void VdcApiConnection::closeConnection()
{
  SocketCommPtr socket = socketConnection();
  // Without a socket there is nothing to close.
  if (!socket) return;
  socket->closeConnection();
  socket->clearCallbacks();
}

// ---- VdcApiRequest

ApiValuePtr VdcApiRequest::newApiValue()
{
  VdcApiConnectionPtr c = connection();
  // A request whose connection is gone gets an empty value.
  return c ? c->newApiValue() : ApiValuePtr();
}

int VdcApiRequest::getApiVersion()
{
  VdcApiConnectionPtr c = connection();
  // Without a connection the version reads as 0, the same as not agreed.
  return c ? c->getApiVersion() : 0;
}

ErrorPtr VdcApiRequest::sendStatus(ErrorPtr status)
{
  if (Error::succeeded(status)) return sendResult(ApiValuePtr());
  return sendError(status);
}

ErrorPtr VdcApiRequest::sendError(ErrorPtr error)
{
  // Success answers nothing here, unlike sendStatus.
  if (Error::succeeded(error)) return ErrorPtr();
  if (const VdcApiError* apiError = dynamic_cast<const VdcApiError*>(error.get())) {
    return sendError(static_cast<uint32_t>(apiError->codeValue()), apiError->messageText(), ApiValuePtr(),
      apiError->getErrorType(), apiError->getUserFacingMessage());
  }
  // Other errors carry their code and message, but are always sent as failed with no user-facing
  // text.
  return sendError(static_cast<uint32_t>(error->codeValue()), error->messageText(), ApiValuePtr(),
    vdcErrorTypeFailed, "");
}

} // namespace ruk
