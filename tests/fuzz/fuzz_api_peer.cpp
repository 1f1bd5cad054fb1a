/*
 * Gives fuzz targets the client end of a real local-socket connection to a protobuf API server.
 * newLocalPbufApiServer checks that the path fits a socket address before configuring the server.
 * The FuzzApiPeer constructor connects and then polls the main loop until its callback returns the
 * accepted server-side connection. checkFrames drains the socket and unpacks each complete
 * length-prefixed frame. close ends the server side before the peer's socket.
 */
#include "fuzz_api_peer.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "rukvdc/pbuf/vdcapi.pb-c.h"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_server.hpp"

namespace ruk {

namespace {

// The peer waits for the accept through at most 1000 polls of up to 10 ms each.
constexpr int acceptAttempts = 1000;
constexpr MicroSeconds acceptSlice = 10 * MilliSecond;

} // namespace

VdcApiServerPtr newLocalPbufApiServer(const std::string& socketPath)
{
  // The ">=" leaves room for sun_path's terminating NUL.
  if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
    fprintf(stderr, "socket path too long for a local socket: %s\n", socketPath.c_str());
    abort();
  }
  VdcApiServerPtr server(new VdcPbufApiServer);
  server->configure(nullptr, socketPath.c_str());
  return server;
}

FuzzApiPeer::FuzzApiPeer(MainLoop& loop, const std::string& socketPath,
  const std::function<VdcApiConnectionPtr()>& accepted)
{
  fd = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_LOCAL;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) abort();
  // Non-blocking, so the read loop in checkFrames ends once the socket is drained instead of
  // waiting.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (int attempt = 0; attempt < acceptAttempts && !serverSide; attempt++) {
    loop.pollFileDescriptors(acceptSlice);
    serverSide = accepted();
  }
  if (!serverSide) abort();
}

void FuzzApiPeer::checkFrames()
{
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  while (received.size() >= 2) {
    // Two-byte big-endian length: bytes 0x01 0x02 mean a 258-byte payload.
    const size_t length = static_cast<uint8_t>(received[0]) * 256u + static_cast<uint8_t>(received[1]);
    // An incomplete frame stays buffered until a later read completes it.
    if (received.size() < length + 2) break;
    Vdcapi__Message* message =
      vdcapi__message__unpack(nullptr, length, reinterpret_cast<const uint8_t*>(received.data()) + 2);
    if (!message) abort();   // the server sent something no peer can read
    vdcapi__message__free_unpacked(message, nullptr);
    received.erase(0, length + 2);
  }
}

void FuzzApiPeer::close()
{
  if (serverSide) serverSide->closeConnection();
  // Both are cleared, so a second call, such as the destructor's, does nothing.
  serverSide.reset();
  if (fd >= 0) ::close(fd);
  fd = -1;
}

} // namespace ruk
