#pragma once

// A loopback TCP port held for a test's own server, so that tests running in parallel never meet on one.

#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ruk {

/// A free TCP port on the loopback address of the family, reserved while the object lives: the kernel
/// picks it (a bind to port 0) and a bound socket that does not listen keeps it. A server on the port
/// binds it too and listens, which SO_REUSEADDR allows (every SocketComm server sets it, as the
/// reservation does), also again after a restart; meanwhile nobody else gets the port from the kernel,
/// neither by binding port 0 nor as the source port of a connection. (A SocketComm server cannot take
/// port 0 itself: it refuses the service "0".)
class LoopbackPort
{
public:
  explicit LoopbackPort(int family = AF_INET)
  {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      fail("socket");
      return;
    }
    const int one = 1;
    struct sockaddr_storage address = {};
    socklen_t length = 0;
    if (family == AF_INET6) {
      struct sockaddr_in6* in6 = reinterpret_cast<struct sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof(*in6);
    }
    else {
      struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*in);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
      fail("SO_REUSEADDR");
      return;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0) {
      fail("bind");
      return;
    }
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
      fail("getsockname");
      return;
    }
    port = ntohs(family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_port
                                    : reinterpret_cast<struct sockaddr_in*>(&address)->sin_port);
  }

  ~LoopbackPort()
  {
    if (fd >= 0) close(fd);
  }

  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  /// The port; 0 when none could be reserved (problem() says why).
  int number() const { return port; }
  /// The port as the service text of a server's configuration.
  std::string service() const { return std::to_string(port); }
  /// Why no port could be reserved; empty when one was.
  const std::string& problem() const { return failure; }

private:
  void fail(const char* step)
  {
    failure = std::string("cannot reserve a loopback port: ") + step + ": " + strerror(errno);
    port = 0;
  }

  int fd = -1;           // owned: the bound socket that holds the port
  int port = 0;
  std::string failure;
};

} // namespace ruk
