// libFuzzer target: arbitrary bytes as received by a protobuf API connection. They go through the
// framing, unpacking, the mapping to value trees, the test entity's property walk and echo, and the
// answers' mapping, packing and sending. Every frame the connection sends must unpack again.
//
// The connection is a real accepted one on a local socket (no network), so that its answers and calls
// go out and its pending answers exist; the received bytes are handed to it directly. Each input gets
// a fresh connection.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "rukutils/logger.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_connection.hpp"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_server.hpp"
#include "vdc_api_test_entity.hpp"

using namespace ruk;

namespace {

void discardLogLine(void*, int, const char*, const char*) {}

struct FuzzServer
{
  // libFuzzer ends with _Exit, so no destructor removes the socket file: it goes to TMPDIR, which the
  // runner script points at a directory it removes
  FuzzServer() :
    path(formatString("%s/pbuf_api_fuzz_%d.sock", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp",
      static_cast<int>(getpid())))
  {
    // every log line is formatted (value descriptions included), none is written
    theLogger.setLogLevel(LOG_DEBUG_LVL);
    theLogger.setLogHandler(&discardLogLine, nullptr);
    if (path.size() >= sizeof(sockaddr_un::sun_path)) path = formatString("/tmp/pbuf_api_fuzz_%d.sock", getpid());
    unlink(path.c_str());
    server = new VdcPbufApiServer;
    server->configure(nullptr, path.c_str());
    server->setConnectionStatusHandler([this](VdcApiConnectionPtr connection, ErrorPtr& status) {
      if (Error::succeeded(status)) accepted = connection;
      else connection->closeConnection();
    });
    if (Error::notOK(server->start())) abort();
  }

  /// A freshly accepted connection and the descriptor of its peer.
  VdcApiConnectionPtr connect(int& peer)
  {
    peer = socket(AF_LOCAL, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_LOCAL;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(peer, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) abort();
    fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
    accepted.reset();
    for (int attempt = 0; attempt < 1000 && !accepted; attempt++) loop.pollFileDescriptors(10 * MilliSecond);
    if (!accepted) abort();
    VdcApiConnectionPtr connection = accepted;
    accepted.reset();
    return connection;
  }

  MainLoop& loop = MainLoop::forCurrentThread();
  std::string path;
  boost::intrusive_ptr<VdcPbufApiServer> server;
  VdcApiConnectionPtr accepted;   // set by the status handler
};

/// Reads what the connection sent and checks that each complete frame unpacks.
void checkOutput(int peer, std::string& output)
{
  char buffer[65536];
  ssize_t n;
  while ((n = read(peer, buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  while (output.size() >= 2) {
    const size_t length = static_cast<uint8_t>(output[0]) * 256u + static_cast<uint8_t>(output[1]);
    if (output.size() < length + 2) break;
    Vdcapi__Message* message =
      vdcapi__message__unpack(nullptr, length, reinterpret_cast<const uint8_t*>(output.data()) + 2);
    if (!message) abort();   // the connection sent something no peer can read
    vdcapi__message__free_unpacked(message, nullptr);
    output.erase(0, length + 2);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static FuzzServer fuzzServer;
  int peer = -1;
  VdcApiConnectionPtr connection = fuzzServer.connect(peer);
  VdcApiTestEntity entity;
  connection->setRequestHandler(
    [&entity](VdcApiConnectionPtr c, VdcApiRequestPtr request, const std::string& method, ApiValuePtr params) {
      entity.handleRequest(c, request, method, params);
    });
  auto& pbufConnection = static_cast<VdcPbufApiConnection&>(*connection);
  // the last byte picks where the input is cut in two reads, so frames also straddle reads
  const size_t split = size > 0 ? data[size - 1] % (size + 1) : 0;
  std::string output;
  ErrorPtr err = pbufConnection.processReceivedData(data, split);
  checkOutput(peer, output);
  if (Error::succeeded(err)) pbufConnection.processReceivedData(data + split, size - split);
  checkOutput(peer, output);
  connection->closeConnection();
  close(peer);
  return 0;
}
