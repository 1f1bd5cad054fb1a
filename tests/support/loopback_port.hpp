#pragma once

// A free TCP port on the loopback address, for tests that start servers on a port of their choice.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ruk {

/// A loopback port that was free a moment ago (the kernel's choice); 0 when none could be had.
inline int freeLoopbackPort()
{
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  if (probe < 0) return 0;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(probe, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0 &&
    getsockname(probe, reinterpret_cast<struct sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(probe);
  return port;
}

} // namespace ruk
