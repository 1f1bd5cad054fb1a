#pragma once

#include "rukutils/error.hpp"
#include "rukutils/socket_comm.hpp"
#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_connection.hpp"

namespace ruk {

class VdcApiServer;
using VdcApiServerPtr = boost::intrusive_ptr<VdcApiServer>;

/// Listens for vkVM connections and gives each accepted one a connection object of the server's
/// encoding; the owner hears of every connection opening and closing through one status handler.
class VdcApiServer : public SocketComm
{
public:
  /// A socket on the calling thread's loop; configure it (SocketComm::configure, setRemoteAccess),
  /// then start it. It accepts any number of connections; every TCP connection it accepts sends each
  /// frame at once (TCP_NODELAY) and is closed once its peer has vanished (TCP keepalive).
  VdcApiServer();

  /// A new null value of this server's encoding.
  virtual ApiValuePtr newApiValue() = 0;
  /// A new, unconnected connection object of this server's encoding.
  virtual VdcApiConnectionPtr newConnection() = 0;
  void clearCallbacks() override;

  void setConnectionStatusHandler(VdcApiConnectionStatusCallback handler)
  {
    apiConnectionStatusHandler = std::move(handler);
  }
  /// Starts listening; a failure (the port taken, for example) is logged and returned.
  ErrorPtr start();
  void stop();

protected:
  /// Supplies the socket of a newly accepted connection.
  SocketCommPtr serverConnectionHandler(SocketCommPtr serverSocket);
  /// Status handler of every accepted socket.
  void connectionStatusHandler(SocketCommPtr socket, ErrorPtr status);

private:
  VdcApiConnectionStatusCallback apiConnectionStatusHandler;   // empty = nobody listens
};

} // namespace ruk
