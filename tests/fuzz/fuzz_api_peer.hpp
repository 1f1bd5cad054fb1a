#pragma once

#include <functional>
#include <string>

#include "rukutils/main_loop.hpp"
#include "rukvdc/vdc_common/api/vdc_api_server.hpp"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_connection.hpp"

namespace ruk {

/// A protobuf API server listening on a local socket in the fuzz scratch directory (no network).
VdcApiServerPtr newLocalPbufApiServer(const std::string& socketPath);

/// The vkVM's end of a real accepted connection of a protobuf API server on a local socket, for the fuzz
/// targets that hand their input to the server's side. Everything the server sends must unpack as a
/// message: a frame that does not is a finding (abort).
class FuzzApiPeer
{
public:
  /// Connects and serves the loop until `accepted` gives the server's side of the connection (null until
  /// then); aborts when it does not come.
  FuzzApiPeer(MainLoop& loop, const std::string& socketPath, const std::function<VdcApiConnectionPtr()>& accepted);
  ~FuzzApiPeer() { close(); }
  FuzzApiPeer(const FuzzApiPeer&) = delete;
  FuzzApiPeer& operator=(const FuzzApiPeer&) = delete;

  VdcPbufApiConnection& connection() { return static_cast<VdcPbufApiConnection&>(*serverSide); }
  /// Reads what has arrived and unpacks every complete frame.
  void checkFrames();
  /// Closes the server's side, then the peer's socket.
  void close();

private:
  int fd = -1;                     // owned: the peer's socket, non-blocking
  VdcApiConnectionPtr serverSide;  // the accepted connection; null once closed
  std::string received;            // bytes of an incomplete frame
};

} // namespace ruk
