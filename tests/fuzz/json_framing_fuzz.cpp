// libFuzzer target: bytes as received by a newline-framed JSON connection, fed three times over, each
// time on a fresh connection: in one piece, byte by byte, and cut at places the input chooses. What the
// connection delivers (values, refusals, and whether it ended) must be the same each time: how the
// bytes arrive must not change what they mean.
//
// Input: a control byte, then the bytes. Its low bits choose JSON or raw lines and a bound on the weight
// of values (so that refusals are reached by short inputs too); its high bits, with the length, seed the
// places of the cuts.
//
// The connection is a real accepted one on a local socket (no network); the peer's end writes each piece
// and the loop runs until the connection has read it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fuzz_fixture.hpp"
#include "rukutils/json_comm.hpp"
#include "rukutils/main_loop.hpp"

using namespace ruk;

namespace {

// byte by byte, every piece is a write and a pass of the loop
constexpr size_t maxInputBytes = 4096;

struct FramingServer
{
  FramingServer() : path(FuzzFixture::get().scratchPath("json_framing.sock"))
  {
    server = new SocketComm(loop);
    server->configure(nullptr, path.c_str(), SOCK_STREAM, PF_LOCAL);
    ErrorPtr err = server->startServer([this](SocketCommPtr) { return newServed(); }, 4);
    if (Error::notOK(err)) abort();
  }

  SocketCommPtr newServed()
  {
    served = new JsonComm(loop);
    served->setClearCallbacksOnClose();
    if (weightBound) served->setMaxValueWeight(weightBound);
    if (raw) {
      served->setRawMessageHandler([this](ErrorPtr error, const std::string& line) {
        delivered.push_back(Error::notOK(error) ? errorText(error) : "line " + line);
      });
    }
    else {
      served->setMessageHandler([this](ErrorPtr error, JsonObjectPtr message) {
        delivered.push_back(Error::notOK(error) ? errorText(error) : "value " + (message ? message->toText() : "null"));
      });
    }
    return served;
  }

  static std::string errorText(ErrorPtr error)
  {
    return std::string("error ") + error->domainName() + " " + std::to_string(error->codeValue());
  }

  /// What the connection delivered for the input written in the pieces that end at the cuts.
  std::vector<std::string> deliveredFor(const uint8_t* data, size_t size, const std::vector<size_t>& cuts)
  {
    delivered.clear();
    served.reset();
    const int fd = connectPeer();
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size() && from < size; i++) {
      const size_t to = i < cuts.size() ? cuts[i] : size;
      if (to <= from) continue;
      writeAll(fd, data + from, to - from);
      from = to;
      // until the connection has read the piece, or ended
      for (int pass = 0; pass < 10000 && served && served->connected() && served->bytesAvailable() > 0; pass++) {
        loop.pollFileDescriptors(100 * MilliSecond);
      }
    }
    std::vector<std::string> result = delivered;
    result.push_back(served && served->connected() ? "open" : "ended");
    close(fd);
    for (int pass = 0; pass < 10000 && served && served->connected(); pass++) loop.pollFileDescriptors(100 * MilliSecond);
    if (served) served->closeConnection();
    served.reset();
    return result;
  }

  int connectPeer()
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) abort();
    for (int pass = 0; pass < 10000 && !(served && served->connected()); pass++) loop.pollFileDescriptors(100 * MilliSecond);
    if (!served) abort();
    return fd;
  }

  static void writeAll(int fd, const uint8_t* bytes, size_t length)
  {
    while (length > 0) {
      const ssize_t n = write(fd, bytes, length);
      if (n <= 0) abort();   // the inputs are far smaller than the socket's buffer
      bytes += n;
      length -= static_cast<size_t>(n);
    }
  }

  MainLoop& loop = MainLoop::forCurrentThread();
  std::string path;
  SocketCommPtr server;
  JsonCommPtr served;
  bool raw = false;
  size_t weightBound = 0;   // 0: the default
  std::vector<std::string> delivered;
};

void report(const char* how, const std::vector<std::string>& expected, const std::vector<std::string>& got)
{
  fprintf(stderr, "delivered differently %s:\n", how);
  for (size_t i = 0; i < expected.size() || i < got.size(); i++) {
    fprintf(stderr, "  %-40s | %s\n", i < expected.size() ? expected[i].c_str() : "-", i < got.size() ? got[i].c_str() : "-");
  }
  abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1 || size > maxInputBytes + 1) return 0;
  static FramingServer framing;
  const uint8_t control = data[0];
  data++;
  size--;
  framing.raw = (control & 1) != 0;
  const size_t bounds[] = { 0, 600, 3000, 20000 };
  framing.weightBound = bounds[(control >> 1) & 3];

  const std::vector<std::string> whole = framing.deliveredFor(data, size, {});
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < size; i++) everyByte.push_back(i);
  if (framing.deliveredFor(data, size, everyByte) != whole) report("byte by byte", whole, framing.deliveredFor(data, size, everyByte));
  // a few cuts, at places the control byte and the length choose
  std::vector<size_t> cuts;
  uint32_t seed = (control >> 3) * 2654435761u + static_cast<uint32_t>(size);
  for (size_t i = 0, count = (control >> 3) % 5 + 1; i < count && size > 1; i++) {
    seed = seed * 1103515245u + 12345u;
    const size_t cut = 1 + (seed >> 8) % (size - 1);
    if (cuts.empty() || cut > cuts.back()) cuts.push_back(cut);
  }
  if (framing.deliveredFor(data, size, cuts) != whole) report("cut in pieces", whole, framing.deliveredFor(data, size, cuts));
  return 0;
}
