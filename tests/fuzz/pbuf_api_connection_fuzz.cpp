// libFuzzer target: arbitrary bytes as received by a protobuf API connection. They go through the
// framing, unpacking, the mapping to value trees, the test entity's property walk and echo, and the
// answers' mapping, packing and sending. Every frame the connection sends must unpack again.
//
// The connection is a real accepted one on a local socket (no network), so that its answers and calls
// go out and its pending answers exist; the received bytes are handed to it directly. Each input gets
// a fresh connection.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_api_peer.hpp"
#include "fuzz_fixture.hpp"
#include "rukutils/main_loop.hpp"
#include "vdc_api_test_entity.hpp"

using namespace ruk;

namespace {

struct FuzzServer
{
  FuzzServer() : path(FuzzFixture::get().scratchPath("pbuf_api.sock"))
  {
    server = newLocalPbufApiServer(path);
    server->setConnectionStatusHandler([this](VdcApiConnectionPtr connection, ErrorPtr& status) {
      if (Error::succeeded(status)) accepted = connection;
      else connection->closeConnection();
    });
    if (Error::notOK(server->start())) abort();
  }

  /// The server's side of the connection accepted last, taken over by the caller.
  VdcApiConnectionPtr takeAccepted()
  {
    VdcApiConnectionPtr connection = accepted;
    accepted.reset();
    return connection;
  }

  MainLoop& loop = MainLoop::forCurrentThread();
  std::string path;
  VdcApiServerPtr server;
  VdcApiConnectionPtr accepted;   // set by the status handler
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static FuzzServer fuzzServer;
  fuzzServer.accepted.reset();
  FuzzApiPeer peer(fuzzServer.loop, fuzzServer.path, [] { return fuzzServer.takeAccepted(); });
  VdcApiTestEntity entity;
  peer.connection().setRequestHandler(
    [&entity](VdcApiConnectionPtr c, VdcApiRequestPtr request, const std::string& method, ApiValuePtr params) {
      entity.handleRequest(c, request, method, params);
    });
  // the last byte picks where the input is cut in two reads, so frames also straddle reads
  const size_t split = size > 0 ? data[size - 1] % (size + 1) : 0;
  ErrorPtr err = peer.connection().processReceivedData(data, split);
  peer.checkFrames();
  if (Error::succeeded(err)) peer.connection().processReceivedData(data + split, size - split);
  peer.checkFrames();
  peer.close();
  return 0;
}
