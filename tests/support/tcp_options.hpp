#pragma once

// The TCP options that the framework's sockets set, read back from a descriptor.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace ruk {

/// What a socket is asked to do and what its descriptor then shows, as bits.
constexpr int sendAtOnce = 1;        // TCP_NODELAY
constexpr int probeSilentPeer = 2;   // SO_KEEPALIVE: a probe after 60 s of silence, every 10 s, 6 of them
constexpr int otherProbing = 4;      // SO_KEEPALIVE with other figures
constexpr int noTcpOptions = -1;     // a socket that has none (a local one), or one that cannot be read

/// The TCP options of the descriptor, as the bits above. The figures are written out: they are what the
/// README promises of a vanished peer (closed some 2 minutes after it was last heard).
inline int tcpOptionsOf(int fd)
{
  int noDelay = 0;
  int keepAlive = 0;
  int idle = 0;
  int interval = 0;
  int probes = 0;
  socklen_t length = sizeof(int);
  if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &length) != 0 ||
      getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length) != 0 ||
      getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &length) != 0 ||
      getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &length) != 0) {
    return noTcpOptions;
  }
  const int options = noDelay != 0 ? sendAtOnce : 0;
  if (keepAlive == 0) return options;
  return options | (idle == 60 && interval == 10 && probes == 6 ? probeSilentPeer : otherProbing);
}

} // namespace ruk
