// Connections that never say hello are closed after a minute, on the test clock; the session's own
// connection stays, however quiet it is. Real loopback sockets, real protobuf server.

#include "rukvdc/vdc_common/host/vdc_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loopback_port.hpp"
#include "rukvdc/pbuf/vdcapi.pb-c.h"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_server.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {
namespace {

// Real time the tests wait for socket traffic; the test clock is separate.
constexpr MicroSeconds patience = 5 * Second;   // real time; loopback is quick
constexpr MicroSeconds helloTimeout = 60 * Second;

/// A plain TCP client of the host's API port.
class Peer
{
public:
  explicit Peer(int port)
  {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
    // The socket is switched to non-blocking after the blocking connect, so closedByHost can drain
    // the socket without stalling.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~Peer() { close(fd); }

  void sendHello()
  {
    // The hello carries an api_version of 3 and a kVUID, the same values the announcing tests
    // send.
    Vdcapi__VkvmRequestHello params = VDCAPI__VKVM__REQUEST_HELLO__INIT;
    params.kvuid = const_cast<char*>("AA000000000000000000000000000000BB");
    params.has_api_version = 1;
    params.api_version = 3;
    Vdcapi__Message hello = VDCAPI__MESSAGE__INIT;
    hello.type = VDCAPI__TYPE__VKVM_REQUEST_HELLO;
    hello.has_message_id = 1;
    hello.message_id = 1;
    hello.vkvm_request_hello = &params;
    // Each frame is a 2-byte big-endian length followed by the packed message. For example, a
    // 40-byte message gives a 42-byte frame that starts with 0x00 0x28.
    std::string frame(vdcapi__message__get_packed_size(&hello) + 2, '\0');
    frame[0] = static_cast<char>((frame.size() - 2) >> 8);
    frame[1] = static_cast<char>((frame.size() - 2) & 0xFF);
    vdcapi__message__pack(&hello, reinterpret_cast<uint8_t*>(&frame[2]));
    // MSG_NOSIGNAL turns a write to a closed socket into an error return instead of a SIGPIPE.
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  }

  /// Reads what has arrived; true once the host has closed the connection.
  bool closedByHost()
  {
    char buffer[4096];
    while (true) {
      // Data is read and thrown away. recv returns 0 only on an orderly close. A return of -1, for
      // example when there is no data yet on the non-blocking socket, counts as still open.
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) continue;
      return n == 0;
    }
  }

  int fd;
  bool connected = false;
};

class HelloTimeoutTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    host = new TestHost;
    host->setDataDirectory(dir.path().c_str());
    host->prepareForVdcs(false);
    // The test needs a free loopback port that has been reserved for the API server.
    ASSERT_NE(0, reservedPort.number()) << reservedPort.problem();
    port = reservedPort.number();
    VdcApiServerPtr server(new VdcPbufApiServer);
    server->configure(nullptr, reservedPort.service().c_str(), SOCK_STREAM, PF_INET, 0);
    host->setVdcApiServer(server);
    bool initialized = false;
    host->initialize([&](ErrorPtr error) { initialized = Error::succeeded(error); }, false);
    // A zero advance runs the loop work that is already due, so the initialisation callback can
    // report before the check.
    loop.advanceTestClock(0);
    ASSERT_TRUE(initialized);
  }

  void TearDown() override
  {
    // No timer may still be due after the host is gone, such as a hello deadline or an announce
    // timer.
    host.reset();
    EXPECT_EQ(0, loop.runDueTimers(Second)) << "a timer outlived the host";
  }

  std::unique_ptr<Peer> connectPeer()
  {
    const size_t before = host->apiConnections.size();
    std::unique_ptr<Peer> peer(new Peer(port));
    EXPECT_TRUE(peer->connected);
    // The host has taken the connection once its status handler has added it to apiConnections,
    // which also arms the hello deadline.
    EXPECT_TRUE(runLoopUntil(loop, [&] { return host->apiConnections.size() > before; }, patience));
    return peer;
  }

  bool closedWithin(Peer& peer, MicroSeconds realTime)
  {
    return runLoopUntil(loop, [&] { return peer.closedByHost(); }, realTime);
  }

  // Timers run on the test clock while the sockets run in real time, so a minute passes without
  // any waiting.
  ScopedTestClock testClock;
  LogCapture log{LOG_NOTICE_LVL};
  MainLoop& loop = MainLoop::forCurrentThread();
  ScopedTempDir dir;
  LoopbackPort reservedPort;
  TestHostPtr host;
  int port = 0;
};

TEST_F(HelloTimeoutTest, SilentConnectionIsClosedAfterAMinute)
{
  std::unique_ptr<Peer> silent = connectPeer();
  // At 59 s the deadline has not been reached, and the connection stays open for a short real-time
  // wait.
  loop.advanceTestClock(helloTimeout - Second);
  EXPECT_FALSE(closedWithin(*silent, 50 * MilliSecond));
  loop.advanceTestClock(Second);
  EXPECT_TRUE(closedWithin(*silent, patience));
  EXPECT_TRUE(runLoopUntil(loop, [&] { return host->apiConnections.empty(); }, patience));
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "vDC API connection without hello for 60 seconds -> closing")) << log.text();
}

TEST_F(HelloTimeoutTest, SessionConnectionIsNeverTimedOut)
{
  std::unique_ptr<Peer> vkvm = connectPeer();
  // A successful hello makes this the session connection and cancels its hello deadline.
  vkvm->sendHello();
  ASSERT_TRUE(runLoopUntil(loop, [&] { return host->hasSession(); }, patience));
  std::unique_ptr<Peer> silent = connectPeer();
  // Ten timeouts pass. Only the connection that never said hello is closed.
  loop.advanceTestClock(10 * helloTimeout);
  EXPECT_TRUE(closedWithin(*silent, patience));
  EXPECT_FALSE(closedWithin(*vkvm, 50 * MilliSecond));
  EXPECT_TRUE(host->hasSession());
}

TEST_F(HelloTimeoutTest, ConnectionThatLeftEarlyLeavesNoTimerBehind)
{
  std::unique_ptr<Peer> peer = connectPeer();
  // The client closes first. The host's closing path removes the connection and cancels its
  // deadline, so no timeout log may appear later.
  peer.reset();
  ASSERT_TRUE(runLoopUntil(loop, [&] { return host->apiConnections.empty(); }, patience));
  loop.advanceTestClock(2 * helloTimeout);
  EXPECT_EQ(0, log.count("without hello")) << log.text();
}

} // namespace
} // namespace ruk
