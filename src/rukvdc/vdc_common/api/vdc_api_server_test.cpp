// The vDC API server's accepted connections, in both encodings, over real sockets: every TCP
// connection sends its frames at once (no small frame waits for the acknowledgement of an earlier one)
// and probes a peer that has gone silent (so that a vanished vkVM is closed within minutes), a server on
// a local socket serves its connections without those options, and every server takes any number of
// connections.

#include "rukvdc/vdc_common/api/vdc_api_server.hpp"

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "loopback_port.hpp"
#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/api/vdc_json_api_server.hpp"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_server.hpp"
#include "tcp_options.hpp"
#include "temp_dir.hpp"
#include "test_loop.hpp"

namespace ruk {
namespace {

constexpr MicroSeconds patience = 5 * Second;   // upper bound only; loopback connects at once

/// The vkVM's end: a plain blocking socket connected to the port on 127.0.0.1, or to the local path.
int connectPeer(int port, const std::string& localPath)
{
  struct sockaddr_storage address;
  memset(&address, 0, sizeof(address));
  socklen_t length;
  if (localPath.empty()) {
    auto* in = reinterpret_cast<struct sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(*in);
  }
  else {
    auto* local = reinterpret_cast<struct sockaddr_un*>(&address);
    local->sun_family = AF_LOCAL;
    strncpy(local->sun_path, localPath.c_str(), sizeof(local->sun_path) - 1);
    length = sizeof(*local);
  }
  const int fd = socket(address.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), length) == 0) return fd;
  close(fd);
  return -1;
}

struct ServerCase
{
  const char* label;
  VdcApiServer* (*make)();
  bool localSocket;        // listens on a path in a temporary directory instead of a loopback port
  int acceptedOptions;     // tcpOptionsOf the accepted connection's descriptor
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.label; }

VdcApiServer* pbufServer() { return new VdcPbufApiServer; }
VdcApiServer* jsonServer() { return new VdcJsonApiServer; }

class VdcApiServerTest : public ::testing::TestWithParam<ServerCase>
{
protected:
  void SetUp() override
  {
    server = GetParam().make();
    server->setConnectionStatusHandler([this](VdcApiConnectionPtr connection, ErrorPtr& status) {
      if (Error::succeeded(status)) connections.push_back(connection);
      else closedConnections++;
    });
    if (GetParam().localSocket) {
      localPath = tempDir.pathOf("vdc_api.sock");
      server->configure(nullptr, localPath.c_str());
    }
    else {
      ASSERT_NE(0, reservedPort.number()) << reservedPort.problem();
      server->configure(nullptr, reservedPort.service().c_str());
    }
    ASSERT_TRUE(Error::succeeded(server->start()));
  }

  void TearDown() override
  {
    for (int fd : peers) {
      if (fd >= 0) close(fd);
    }
    for (VdcApiConnectionPtr& connection : connections) connection->closeConnection();
    connections.clear();
    server->stop();
    server.reset();
  }

  /// Connects a peer and waits until the server has reported the connection.
  VdcApiConnectionPtr acceptPeer()
  {
    const size_t before = connections.size();
    const int fd = connectPeer(reservedPort.number(), localPath);
    EXPECT_GE(fd, 0) << "cannot connect to the server: " << strerror(errno);
    if (fd < 0) return VdcApiConnectionPtr();
    peers.push_back(fd);
    if (!runLoopUntil(loop, [&] { return connections.size() > before; }, patience)) return VdcApiConnectionPtr();
    return connections.back();
  }

  LogCapture log;
  MainLoop& loop = MainLoop::forCurrentThread();
  LoopbackPort reservedPort;
  ScopedTempDir tempDir{"vdc_api_server_test"};
  std::string localPath;                          // local socket cases only
  VdcApiServerPtr server;
  std::vector<VdcApiConnectionPtr> connections;   // as announced by the server
  size_t closedConnections = 0;                   // announced as closed
  std::vector<int> peers;                         // owned descriptors of the vkVM ends
};

TEST_P(VdcApiServerTest, EveryAcceptedConnectionSendsAtOnceAndProbesASilentPeer)
{
  // more than one: the options belong to every connection, not only to the first
  for (int i = 0; i < 2; i++) {
    VdcApiConnectionPtr connection = acceptPeer();
    ASSERT_TRUE(connection) << "connection " << i << " not reported";
    SocketCommPtr socket = connection->socketConnection();
    ASSERT_TRUE(socket && socket->connected());
    EXPECT_EQ(tcpOptionsOf(socket->getFd()), GetParam().acceptedOptions) << "connection " << i;
  }
  EXPECT_EQ(log.count("TCP_NODELAY"), 0) << log.text();
  EXPECT_EQ(log.count("keepalive"), 0) << log.text();
}

TEST_P(VdcApiServerTest, AFourthSimultaneousConnectionIsAcceptedLikeTheFirstThree)
{
  // each taken before the next one comes: a full backlog would hold up the connect of a local socket;
  // the earlier ones stay open and send nothing, as vkVMs that went silent would
  for (int i = 0; i < 4; i++) ASSERT_TRUE(acceptPeer()) << "connection " << i << " not reported";
  for (VdcApiConnectionPtr& connection : connections) {
    SocketCommPtr socket = connection->socketConnection();
    EXPECT_TRUE(socket && socket->connected());
  }
  EXPECT_EQ(closedConnections, 0u);
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "(now 4 connections)"));
}

INSTANTIATE_TEST_SUITE_P(Servers, VdcApiServerTest,
  ::testing::Values(ServerCase{"Pbuf", pbufServer, false, sendAtOnce | probeSilentPeer},
    ServerCase{"Json", jsonServer, false, sendAtOnce | probeSilentPeer},
    ServerCase{"PbufOnLocalSocket", pbufServer, true, noTcpOptions}),
  [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.label); });

} // namespace
} // namespace ruk
