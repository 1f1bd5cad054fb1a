#include "rukvdc/vdc_common/api/vdc_api_server.hpp"

#include "rukutils/logger.hpp"
#include "rukutils/main_loop.hpp"

namespace ruk {

namespace {
// Only sizes the listen backlog; further connections are still accepted.
constexpr int listenBacklog = 3;
} // namespace

VdcApiServer::VdcApiServer() : SocketComm(MainLoop::forCurrentThread())
{
  // An answer written right after a push would otherwise wait in the kernel until the vkVM
  // acknowledges the push, which it may delay by some 40 ms.
  setNoDelay(true);
  // A vkVM that vanished without closing (crashed, its machine put to sleep or cut off) would otherwise
  // keep its connection, and the session on it, until the daemon restarts.
  setKeepAlive(true);
}

void VdcApiServer::clearCallbacks()
{
  apiConnectionStatusHandler = VdcApiConnectionStatusCallback();
  SocketComm::clearCallbacks();
}

ErrorPtr VdcApiServer::start()
{
  ErrorPtr err = startServer(
    [this](SocketCommPtr serverSocket) { return serverConnectionHandler(serverSocket); }, listenBacklog);
  if (Error::notOK(err)) {
    LOG(LOG_ERR_LVL, "vDC API server cannot listen on port %s: %s", serviceText(), err->description().c_str());
  }
  return err;
}

void VdcApiServer::stop()
{
  closeConnection();
  clearCallbacks();
}

SocketCommPtr VdcApiServer::serverConnectionHandler(SocketCommPtr serverSocket)
{
  (void)serverSocket;
  VdcApiConnectionPtr connection = newConnection();
  SocketCommPtr socket = connection->socketConnection();
  socket->setClearCallbacksOnClose();
  socket->relatedObject = connection;
  // The server is found through the socket rather than captured: while a server is being destroyed it
  // closes its clients, and then it is no VdcApiServer any more.
  socket->SocketComm::setConnectionStatusHandler([](SocketCommPtr s, ErrorPtr status) {
    VdcApiServerPtr server = boost::dynamic_pointer_cast<VdcApiServer>(s->getServer());
    if (server) {
      server->connectionStatusHandler(s, status);
    }
    else if (Error::notOK(status)) {
      VdcApiConnectionPtr connection = boost::dynamic_pointer_cast<VdcApiConnection>(s->relatedObject);
      if (connection) connection->connectionEnded();
      s->relatedObject.reset();
    }
  });
  return socket;
}

void VdcApiServer::connectionStatusHandler(SocketCommPtr socket, ErrorPtr status)
{
  VdcApiConnectionPtr connection = boost::dynamic_pointer_cast<VdcApiConnection>(socket->relatedObject);
  if (apiConnectionStatusHandler && connection) {
    apiConnectionStatusHandler(connection, status);
  }
  if (Error::notOK(status)) {
    if (connection) connection->connectionEnded();
    socket->relatedObject.reset();
  }
}

} // namespace ruk
