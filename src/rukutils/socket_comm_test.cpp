/*
 * Tests SocketComm over the loopback interface: stream connections over IPv4, IPv6 and local
 * sockets, TCP options passed to accepted connections, configuration and bind errors, where a
 * server binds, accepting while descriptors run out, closing from inside callbacks, and datagram
 * endpoints. The fixture SocketCommTest owns a LogCapture and a MainLoop. Its startServer gives
 * each accepted connection a fresh SocketComm wrapped in an Endpoint, which records the
 * connection's status reports and received bytes, and runUntil drives the loop until a predicate
 * holds. Most tests work inside an inner scope so that every SocketComm reference is gone before
 * expectNoDescriptorLeft compares the open descriptors with the count taken in SetUp.
 */
#include "rukutils/socket_comm.hpp"

#include "log_capture.hpp"
#include "loopback_port.hpp"
#include "rukutils/logger.hpp"
#include "tcp_options.hpp"
#include "temp_dir.hpp"
#include "test_loop.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

// Bounds every runUntil, so a test whose event never comes fails after five seconds instead of
// hanging.
constexpr MicroSeconds patience = 5 * Second;   // upper bound only; loopback answers at once

// Counts this process's open descriptors by listing /proc/self/fd; returns -1 when the directory
// cannot be opened.
int openDescriptorCount()
{
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (struct dirent* entry = readdir(dir)) {
    // Descriptor entries are numbers, so skipping names that start with '.' leaves out only "."
    // and "..".
    if (entry->d_name[0] != '.') count++;
  }
  closedir(dir);
  // For example, with descriptors 0, 1 and 2 open, the listing shows 0, 1, 2 and the directory's
  // own descriptor 3: four entries, and the result is 3.
  return count - 1;   // the directory's own descriptor
}

/// Collects what one socket reports: its status calls and the bytes it received.
struct Endpoint
{
  // The handlers capture this, so an Endpoint must not move while its socket can still report; the
  // tests keep Endpoints in unique_ptr or on the stack for that reason.
  explicit Endpoint(SocketCommPtr s) : socket(std::move(s))
  {
    socket->setConnectionStatusHandler([this](SocketCommPtr, ErrorPtr status) { statuses.push_back(status); });
    socket->setReceiveHandler([this](ErrorPtr err) {
      // Only a successful read is appended, so a failed read leaves received as it was.
      if (Error::succeeded(err)) socket->appendReceived(received);
    });
  }

  // After a successful connect, a second report is the close or hang-up, so this turns true once
  // the connection has ended with an error status.
  bool hasError() const { return !statuses.empty() && Error::notOK(statuses.back()); }
  // True only between the successful report and any later one: a second report makes the size 2.
  bool isUp() const { return statuses.size() == 1 && Error::succeeded(statuses[0]); }

  SocketCommPtr socket;
  std::vector<ErrorPtr> statuses;
  std::string received;
};

const char* const ipv6LoopbackMissing = "this case needs the IPv6 loopback address ::1, which this machine lacks";

// Binding to ::1 shows that the address is configured; creating an AF_INET6 socket alone would
// only show that the family exists. The zeroed port lets the kernel choose any free one.
bool ipv6LoopbackAvailable()
{
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  struct sockaddr_in6 address;
  memset(&address, 0, sizeof(address));
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

/// A socket of the test's own, bound to a free port on the loopback address of the family.
int boundLoopbackSocket(int family, int type, const char* address, int& port)
{
  // The caller owns the returned descriptor; on any failure the socket is closed again and -1 is
  // returned.
  const int fd = socket(family, type, 0);
  if (fd < 0) return -1;
  struct sockaddr_storage storage;
  memset(&storage, 0, sizeof(storage));
  socklen_t length;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    length = sizeof(*in6);
  }
  else {
    auto* in = reinterpret_cast<struct sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, address, &in->sin_addr);
    length = sizeof(*in);
  }
  // The port in the zeroed storage is 0, so bind takes a free port; getsockname then writes the
  // chosen address back into the same storage, reusing length as its size.
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&storage), length) < 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&storage), &length) < 0) {
    close(fd);
    return -1;
  }
  // The port is stored in network byte order; ntohs gives the number that std::to_string turns
  // into a service text.
  port = ntohs(family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6*>(&storage)->sin6_port
                                  : reinterpret_cast<struct sockaddr_in*>(&storage)->sin_port);
  return fd;
}

class SocketCommTest : public ::testing::Test
{
protected:
  // Taken before any test socket exists, but after the members LogCapture and MainLoop were built,
  // so their descriptors are part of the baseline.
  void SetUp() override { baselineFds = openDescriptorCount(); }

  // Returns false when patience passes before done is true; tests assert on it so that a missing
  // event stops the test.
  bool runUntil(std::function<bool()> done) { return runLoopUntil(loop, std::move(done), patience); }

  /// A server on a loopback port reserved for the test (or the given local path) whose accepted
  /// connections land in `accepted`.
  SocketCommPtr startServer(int family, std::vector<std::unique_ptr<Endpoint>>& accepted, int maxConnections = 3,
    const std::string& localPath = "")
  {
    // A local server is configured with PF_UNSPEC, because configure treats an absolute-path
    // service as a local socket only with that family. If start fails, a null pointer is returned
    // after the failure is recorded, and the test's ASSERT_TRUE(server) stops it.
    SocketCommPtr server(new SocketComm(loop));
    // accepted is captured by reference, so the caller's vector must outlive the server; the
    // Endpoint hooks its handlers in before the SocketComm is handed to the server, so even the
    // first report of the connection is recorded.
    auto factory = [this, &accepted](SocketCommPtr) {
      SocketCommPtr client(new SocketComm(loop));
      accepted.emplace_back(new Endpoint(client));
      return client;
    };
    // Kept in the fixture so that clients can connect to the same service text.
    serverService = localPath.empty() ? reservePort(family) : localPath;
    server->configure(nullptr, serverService.c_str(), SOCK_STREAM, localPath.empty() ? family : PF_UNSPEC);
    ErrorPtr err = server->startServer(factory, maxConnections);
    if (Error::succeeded(err)) return server;
    ADD_FAILURE() << "server does not start: " << Error::text(err);
    return SocketCommPtr();
  }

  /// A loopback port of the family for a server of the test, as service text; it stays reserved until
  /// expectNoDescriptorLeft (LoopbackPort).
  std::string reservePort(int family)
  {
    // A port number of 0 means the reservation failed; problem() then tells why.
    reservedPorts.emplace_back(new LoopbackPort(family));
    EXPECT_NE(0, reservedPorts.back()->number()) << reservedPorts.back()->problem();
    return reservedPorts.back()->service();
  }

  SocketCommPtr newClient(const char* host, const std::string& service, int type = SOCK_STREAM)
  {
    // Only configures; the caller sets handlers and options and then calls startConnect itself.
    SocketCommPtr client(new SocketComm(loop));
    client->configure(host, service.c_str(), type);
    return client;
  }

  /// A plain non-blocking socket of the test connected to 127.0.0.1:port.
  int rawPeer(const std::string& port)
  {
    // Non-blocking, so connect does not wait for the accept; the server only accepts once the test
    // runs the loop. The port text is read with atoi, and the caller must close the descriptor it
    // gets back.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(atoi(port.c_str())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int res = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    // On loopback, connect may complete at once (0) or still be in progress (EINPROGRESS); both
    // are accepted.
    EXPECT_TRUE(res == 0 || errno == EINPROGRESS) << strerror(errno);
    return fd;
  }

  /// Gives the reserved ports back first: their sockets are the fixture's.
  void expectNoDescriptorLeft()
  {
    // The reserved ports' sockets were opened after the baseline, so they must be closed before
    // the count can match.
    reservedPorts.clear();
    EXPECT_EQ(openDescriptorCount(), baselineFds);
  }

  LogCapture log;
  MainLoop loop;   // declared after the capture: sockets are gone before either
  std::vector<std::unique_ptr<LoopbackPort>> reservedPorts;
  std::string serverService;
  int baselineFds = 0;
};

// Closing accepted connections releases the references they and their server hold to each other;
// closing clients instead makes their accepted peers see a hang-up.
void closeAll(std::vector<std::unique_ptr<Endpoint>>& endpoints)
{
  for (auto& e : endpoints) e->socket->closeConnection();
}

} // namespace


// ---- stream connections

namespace {

// One transport of the stream tests; the label also names the test instance.
struct TransportCase
{
  const char* label;
  int family;            // of the server; PF_LOCAL: a path-named socket in a temporary directory
  const char* host;      // the client connects to
  const char* peerHost;  // what the server sees as the peer's address
};

// Lets gtest print a case by its label instead of dumping its bytes.
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.label; }

/// A test over the transport family its case names: IPv6 must be there, a local socket gets a path.
template <class Case> class FamilyTest : public SocketCommTest, public ::testing::WithParamInterface<Case>
{
protected:
  // An IPv6 case fails its assertion here when ::1 is missing, so that no test body runs without
  // the address.
  void SetUp() override
  {
    SocketCommTest::SetUp();
    if (this->GetParam().family == PF_INET6) {
      ASSERT_TRUE(ipv6LoopbackAvailable()) << ipv6LoopbackMissing;
    }
    if (this->GetParam().family == PF_LOCAL) socketPath = tempDir.pathOf("api.sock");
  }

  // Made for every case; only a local-socket case puts its socket path into it, so the socket file
  // goes away with the directory.
  ScopedTempDir tempDir{"socket_comm_test"};
  std::string socketPath;   // local sockets only; empty otherwise
};

class StreamTransportTest : public FamilyTest<TransportCase> {};

} // namespace

// Connects, checks what the server side knows of its peer, exchanges text both ways, then closes
// from the client: the client reports Closed, and the accepted side reports HungUp and lets go of
// its server.
TEST_P(StreamTransportTest, ConnectsExchangesDataAndReportsHangUp)
{
  const TransportCase& c = GetParam();
  {
    std::vector<std::unique_ptr<Endpoint>> accepted;
    SocketCommPtr server = startServer(c.family, accepted, 3, socketPath);
    ASSERT_TRUE(server);
    Endpoint client(newClient(c.host, serverService));
    ASSERT_TRUE(Error::succeeded(client.socket->startConnect()));
    ASSERT_TRUE(runUntil([&] { return client.isUp() && accepted.size() == 1 && accepted[0]->isUp(); }));
    EXPECT_TRUE(client.socket->connected());
    Endpoint& serverSide = *accepted[0];
    EXPECT_STREQ(serverSide.socket->getHost(), c.peerHost);
    EXPECT_EQ(serverSide.socket->getServer(), server);
    // The accept log line names the peer by the same text that getHost() returns for it.
    EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "New client connection accepted from " + std::string(c.peerHost)));

    client.socket->sendString("hello server");
    serverSide.socket->sendString("hello client");
    ASSERT_TRUE(runUntil([&] { return serverSide.received == "hello server" && client.received == "hello client"; }));

    client.socket->closeConnection();
    // Checked without running the loop: closeConnection reports Closed synchronously, inside the
    // call.
    ASSERT_EQ(client.statuses.size(), 2u);
    EXPECT_TRUE(Error::isError(client.statuses[1], SocketCommError::domain(), SocketCommError::Closed));
    ASSERT_TRUE(runUntil([&] { return serverSide.hasError(); }));
    ASSERT_EQ(serverSide.statuses.size(), 2u);
    EXPECT_TRUE(Error::isError(serverSide.statuses[1], SocketCommError::domain(), SocketCommError::HungUp))
      << Error::text(serverSide.statuses[1]);
    EXPECT_FALSE(serverSide.socket->connected());
    // Once closed, the accepted connection has dropped its counted reference to the server, and
    // the log shows the server's client count back at 0.
    EXPECT_FALSE(serverSide.socket->getServer());
    EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "Client connection terminated (now 0 connections)"));
  }
  expectNoDescriptorLeft();
}

// The fourth argument names each instance after its label, so the test names read as, for example,
// StreamTransportTest/Ipv6Loopback.
INSTANTIATE_TEST_SUITE_P(Transports, StreamTransportTest,
  ::testing::Values(TransportCase{"Ipv4Loopback", PF_INET, "127.0.0.1", "127.0.0.1"},
    TransportCase{"Ipv6Loopback", PF_INET6, "::1", "::1"},
    TransportCase{"LocalPath", PF_LOCAL, nullptr, "local"}),
  [](const ::testing::TestParamInfo<TransportCase>& info) { return std::string(info.param.label); });

// ---- TCP options: small writes sent at once, silent peers probed

namespace {

// Option sets are bit masks built from sendAtOnce and probeSilentPeer; tcpOptionsOf reads the same
// bits back from a descriptor.
struct TcpOptionCase
{
  const char* label;
  int family;            // of the server; PF_LOCAL: a path-named socket in a temporary directory
  const char* host;      // the client connects to
  int serverAsks;        // options set on the listening socket
  int clientAsks;        // and on the connecting one
  int acceptedOptions;   // then seen on the accepted connection's descriptor
  int clientOptions;     // and on the client's
};

void PrintTo(const TcpOptionCase& c, std::ostream* os) { *os << c.label; }

class TcpOptionTest : public FamilyTest<TcpOptionCase> {};

} // namespace

TEST_P(TcpOptionTest, EachSideHasItsOptionsOnlyWhenAskedAndOnlyOverTcp)
{
  const TcpOptionCase& c = GetParam();
  {
    std::vector<std::unique_ptr<Endpoint>> accepted;
    SocketCommPtr server = startServer(c.family, accepted, 3, socketPath);
    ASSERT_TRUE(server);
    // Set after startServer but before any accept: a server passes its options on to each
    // connection it accepts later.
    server->setNoDelay((c.serverAsks & sendAtOnce) != 0);
    server->setKeepAlive((c.serverAsks & probeSilentPeer) != 0);
    Endpoint client(newClient(c.host, serverService));
    client.socket->setNoDelay((c.clientAsks & sendAtOnce) != 0);
    client.socket->setKeepAlive((c.clientAsks & probeSilentPeer) != 0);
    ASSERT_TRUE(Error::succeeded(client.socket->startConnect()));
    ASSERT_TRUE(runUntil([&] { return client.isUp() && accepted.size() == 1 && accepted[0]->isUp(); }));
    Endpoint& serverSide = *accepted[0];
    // The accepted descriptor carries the server's options and the client's descriptor its own:
    // neither side's wishes reach the other.
    EXPECT_EQ(tcpOptionsOf(serverSide.socket->getFd()), c.acceptedOptions);
    EXPECT_EQ(tcpOptionsOf(client.socket->getFd()), c.clientOptions);
    // a socket without the options is served all the same, and nothing complains about them
    client.socket->sendString("request");
    serverSide.socket->sendString("answer");
    ASSERT_TRUE(runUntil([&] { return serverSide.received == "request" && client.received == "answer"; }));
    // Neither a socket without the options nor a local socket that ignores them may produce a log
    // line about them.
    EXPECT_EQ(log.count("TCP_NODELAY"), 0) << log.text();
    EXPECT_EQ(log.count("keepalive"), 0) << log.text();
    // Only the accepted connections are closed explicitly; the client's SocketComm is closed when
    // the Endpoint and its reference go at the end of the scope.
    closeAll(accepted);
  }
  expectNoDescriptorLeft();
}

constexpr int bothOptions = sendAtOnce | probeSilentPeer;

// In the local-path case both sides ask for both options, and neither descriptor has any of them,
// because they only apply to TCP.
INSTANTIATE_TEST_SUITE_P(Sockets, TcpOptionTest,
  ::testing::Values(
    TcpOptionCase{"Ipv4AskedByBoth", PF_INET, "127.0.0.1", bothOptions, bothOptions, bothOptions, bothOptions},
    TcpOptionCase{"Ipv4AskedByServerOnly", PF_INET, "127.0.0.1", bothOptions, 0, bothOptions, 0},
    TcpOptionCase{"Ipv4AskedByClientOnly", PF_INET, "127.0.0.1", 0, bothOptions, 0, bothOptions},
    TcpOptionCase{"Ipv4EachAskedForOneOption", PF_INET, "127.0.0.1", sendAtOnce, probeSilentPeer, sendAtOnce,
      probeSilentPeer},
    TcpOptionCase{"Ipv4EachAskedForTheOtherOption", PF_INET, "127.0.0.1", probeSilentPeer, sendAtOnce,
      probeSilentPeer, sendAtOnce},
    TcpOptionCase{"Ipv6AskedByBoth", PF_INET6, "::1", bothOptions, bothOptions, bothOptions, bothOptions},
    TcpOptionCase{"LocalPathAskedByBoth", PF_LOCAL, nullptr, bothOptions, bothOptions, noTcpOptions,
      noTcpOptions}),
  [](const ::testing::TestParamInfo<TcpOptionCase>& info) { return std::string(info.param.label); });

// The mirror image of the stream test: the server side closes, and the connecting client gets
// HungUp as its second report.
TEST_F(SocketCommTest, OutgoingConnectionSeesServerSideClose)
{
  {
    std::vector<std::unique_ptr<Endpoint>> accepted;
    SocketCommPtr server = startServer(PF_INET, accepted);
    ASSERT_TRUE(server);
    Endpoint client(newClient("127.0.0.1", serverService));
    ASSERT_TRUE(Error::succeeded(client.socket->startConnect()));
    ASSERT_TRUE(runUntil([&] { return client.isUp() && accepted.size() == 1; }));
    accepted[0]->socket->closeConnection();
    ASSERT_TRUE(runUntil([&] { return client.hasError(); }));
    ASSERT_EQ(client.statuses.size(), 2u);
    EXPECT_TRUE(Error::isError(client.statuses[1], SocketCommError::domain(), SocketCommError::HungUp))
      << Error::text(client.statuses[1]);
    EXPECT_FALSE(client.socket->connected());
  }
  expectNoDescriptorLeft();
}

TEST_F(SocketCommTest, BoundPortIsThePortTheServerListensOn)
{
  {
    std::vector<std::unique_ptr<Endpoint>> accepted;
    SocketCommPtr server = startServer(PF_INET, accepted);
    ASSERT_TRUE(server);
    // The service came from reservePort, so the bound port printed as text must equal it.
    EXPECT_EQ(std::to_string(server->boundPort()), serverService);
    SocketCommPtr idle = newClient(nullptr, serverService);
    // A socket that was configured but never started is not listening, so boundPort gives 0.
    EXPECT_EQ(0, idle->boundPort());
    Endpoint client(newClient("127.0.0.1", serverService));
    ASSERT_TRUE(Error::succeeded(client.socket->startConnect()));
    ASSERT_TRUE(runUntil([&] { return client.isUp() && accepted.size() == 1; }));
    EXPECT_EQ(0, client.socket->boundPort());   // not a listening socket
    accepted[0]->socket->closeConnection();     // an accepted socket and its server hold each other until then
    ASSERT_TRUE(runUntil([&] { return client.hasError(); }));
  }
  expectNoDescriptorLeft();
}

// The test's own socket holds the port bound but not listening, so a loopback connect to it is
// refused and no other process can take the port meanwhile.
TEST_F(SocketCommTest, RefusedConnectFailsThroughStatusHandler)
{
  int port = 0;
  const int reserved = boundLoopbackSocket(AF_INET, SOCK_STREAM, "127.0.0.1", port);   // bound, not listening
  ASSERT_GE(reserved, 0);
  {
    Endpoint client(newClient("127.0.0.1", std::to_string(port)));
    ErrorPtr started = client.socket->startConnect();
    ASSERT_TRUE(runUntil([&] { return client.hasError(); }));
    ASSERT_EQ(client.statuses.size(), 1u);
    EXPECT_TRUE(Error::isError(client.statuses[0], SysError::domain(), ECONNREFUSED)) << Error::text(client.statuses[0]);
    // On loopback the refusal can already come from connect() inside startConnect; then the
    // returned error is the same object that the status handler got, and there is still only one
    // report.
    if (Error::notOK(started)) {
      EXPECT_EQ(started, client.statuses[0]);   // refused before connect() returned
    }
    EXPECT_FALSE(client.socket->connecting());
    EXPECT_FALSE(client.socket->connected());
  }
  close(reserved);
  expectNoDescriptorLeft();
}

// Runs in a forked child, because putting its own hosts file over /etc/hosts needs a private mount
// namespace. The child ends with one of the ChildResult codes, and the parent checks it.
TEST_F(SocketCommTest, RefusingAddressIsFollowedByNextResolvedOne)
{
  // a name with two loopback addresses needs a hosts file of its own: the child that resolves it
  // gets a private mount namespace with one bound over /etc/hosts
  ScopedTempDir tempDir("socket_comm_hosts");
  const std::string hostsPath = tempDir.writeFile("hosts", "127.0.0.1 twoaddresses\n127.0.0.2 twoaddresses\n");
  enum ChildResult { Connected = 0, NoNamespace = 1, Failed = 2, NotWalked = 3, TimedOut = 4, NoListener = 5 };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Marking the whole tree private keeps the bind mount of the hosts file from reaching the
    // parent's namespace.
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount(hostsPath.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) < 0) {
      _exit(NoNamespace);
    }
    // only the address that resolution gives second listens; the first refuses on that port
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    // Resolves the name the same way the client will, to learn which address comes second; a
    // failure here counts as NoListener too.
    if (getaddrinfo("twoaddresses", nullptr, &hints, &found) != 0 || !found || !found->ai_next) _exit(NoListener);
    char second[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(found->ai_next->ai_addr)->sin_addr, second,
      sizeof(second));
    freeaddrinfo(found);
    int port = 0;
    const int listener = boundLoopbackSocket(AF_INET, SOCK_STREAM, second, port);
    if (listener < 0 || listen(listener, 4) < 0) _exit(NoListener);
    // Stays TimedOut when runUntil runs out before any status arrives.
    int result = TimedOut;
    {
      std::vector<ErrorPtr> statuses;
      SocketCommPtr client = newClient("twoaddresses", std::to_string(port));
      client->setConnectionStatusHandler([&statuses](SocketCommPtr, ErrorPtr s) { statuses.push_back(s); });
      client->startConnect();
      // A single successful report, after exactly two "Attempting" lines in the log, shows that
      // the first address was refused and the second one was tried and connected.
      if (runUntil([&] { return !statuses.empty(); })) {
        if (statuses.size() != 1 || Error::notOK(statuses[0])) result = Failed;
        else if (log.count("- Attempting connection with address family") != 2) result = NotWalked;
        else result = Connected;
      }
    }
    // _exit leaves the child without running destructors or exit handlers of the forked copy of
    // the test process.
    _exit(result);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 1 means unshare or mount failed, which needs privileges; it gets its own message
  // instead of a plain mismatch.
  ASSERT_NE(WEXITSTATUS(status), NoNamespace)
    << "this test puts its own hosts file into a private mount namespace and must run as root";
  EXPECT_EQ(WEXITSTATUS(status), Connected);
  // Runs in the parent; the child's descriptors were never the parent's.
  expectNoDescriptorLeft();
}

TEST_F(SocketCommTest, StartConnectOnConnectedSocketChangesNothing)
{
  std::vector<std::unique_ptr<Endpoint>> accepted;
  SocketCommPtr server = startServer(PF_INET, accepted);
  ASSERT_TRUE(server);
  Endpoint client(newClient("127.0.0.1", serverService));
  ASSERT_TRUE(Error::succeeded(client.socket->startConnect()));
  ASSERT_TRUE(runUntil([&] { return client.isUp() && accepted.size() == 1; }));
  // The same descriptor afterwards, and no second report, show that the second startConnect left
  // the live connection alone.
  const int fd = client.socket->getFd();
  EXPECT_TRUE(Error::succeeded(client.socket->startConnect()));
  EXPECT_EQ(client.socket->getFd(), fd);
  EXPECT_EQ(client.statuses.size(), 1u);
  // An accepted connection has the peer's address as its host, yet startConnect leaves it alone
  // and returns no error.
  EXPECT_TRUE(Error::succeeded(accepted[0]->socket->startConnect()));   // an accepted connection never connects out
  EXPECT_TRUE(Error::succeeded(server->startConnect()));                // nor does a listening one
  EXPECT_FALSE(server->connecting());
  closeAll(accepted);
}

// The status handler sends as soon as the connection is reported up; the text must reach the
// accepted side.
TEST_F(SocketCommTest, TextSentFromConnectStatusHandlerGoesOut)
{
  std::vector<std::unique_ptr<Endpoint>> accepted;
  SocketCommPtr server = startServer(PF_INET, accepted);
  ASSERT_TRUE(server);
  SocketCommPtr client = newClient("127.0.0.1", serverService);
  client->setConnectionStatusHandler([](SocketCommPtr socket, ErrorPtr status) {
    if (Error::succeeded(status)) socket->sendString("first words");
  });
  ASSERT_TRUE(Error::succeeded(client->startConnect()));
  ASSERT_TRUE(runUntil([&] { return accepted.size() == 1 && accepted[0]->received == "first words"; }));
  client->closeConnection();
  ASSERT_TRUE(runUntil([&] { return accepted[0]->hasError(); }));
}

// Dropping the last reference closes the connection in the destructor without another report,
// while the peer still notices the hang-up.
TEST_F(SocketCommTest, DestroyingConnectedSocketClosesItWithoutReport)
{
  {
    std::vector<std::unique_ptr<Endpoint>> accepted;
    SocketCommPtr server = startServer(PF_INET, accepted);
    ASSERT_TRUE(server);
    int reports = 0;
    SocketCommPtr client = newClient("127.0.0.1", serverService);
    client->setConnectionStatusHandler([&reports](SocketCommPtr, ErrorPtr) { reports++; });
    ASSERT_TRUE(Error::succeeded(client->startConnect()));
    ASSERT_TRUE(runUntil([&] { return reports == 1 && accepted.size() == 1; }));
    client.reset();
    // Still 1: the destructor closed without calling the status handler.
    EXPECT_EQ(reports, 1);
    ASSERT_TRUE(runUntil([&] { return accepted[0]->hasError(); }));
  }
  expectNoDescriptorLeft();
}

// ---- configuration errors

namespace {

struct ConfigErrorCase
{
  const char* label;
  bool server;
  const char* host;
  const char* service;
  int family;
  ErrorCode code;
  const char* message;
};

void PrintTo(const ConfigErrorCase& c, std::ostream* os) { *os << c.label; }

class ConfigErrorTest : public SocketCommTest, public ::testing::WithParamInterface<ConfigErrorCase> {};

} // namespace

// A server's configuration error is returned and logged at error level, but not passed to the
// status handler; a client's is returned and also handed to the status handler as the same
// ErrorPtr.
TEST_P(ConfigErrorTest, IsReturnedAndReported)
{
  const ConfigErrorCase& c = GetParam();
  {
    SocketCommPtr socket(new SocketComm(loop));
    std::vector<ErrorPtr> statuses;
    socket->setConnectionStatusHandler([&statuses](SocketCommPtr, ErrorPtr status) { statuses.push_back(status); });
    socket->configure(c.host, c.service, SOCK_STREAM, c.family);
    ErrorPtr err = c.server ? socket->startServer([](SocketCommPtr) { return SocketCommPtr(); }, 3)
                            : socket->startConnect();
    ASSERT_TRUE(Error::isError(err, SocketCommError::domain(), c.code)) << Error::text(err);
    // The case's message only needs to be a prefix of the error text: find must return position 0.
    EXPECT_EQ(std::string(err->messageText()).find(c.message), 0u) << err->messageText();
    if (c.server) {
      EXPECT_TRUE(log.has(LOG_ERR_LVL, c.message));
      EXPECT_TRUE(statuses.empty());
    }
    else {
      ASSERT_EQ(statuses.size(), 1u);
      EXPECT_EQ(statuses[0], err);
    }
  }
  expectNoDescriptorLeft();
}

// Port "0" and the out-of-range "70000" are both rejected for a server with CannotResolve,
// PF_PACKET gives Unsupported, an empty host gives NoParams, and an unknown service name for a
// client fails in getaddrinfo.
INSTANTIATE_TEST_SUITE_P(Configurations, ConfigErrorTest,
  ::testing::Values(
    ConfigErrorCase{"ServerUnknownServiceName", true, nullptr, "no-such-service-name", PF_UNSPEC,
      SocketCommError::CannotResolve, "Unknown service/port name"},
    ConfigErrorCase{"ServerPortZero", true, nullptr, "0", PF_INET, SocketCommError::CannotResolve,
      "Unknown service/port name"},
    ConfigErrorCase{"ServerPortBeyond65535", true, nullptr, "70000", PF_INET, SocketCommError::CannotResolve,
      "Unknown service/port name"},
    ConfigErrorCase{"ServerUnsupportedFamily", true, nullptr, "8340", PF_PACKET, SocketCommError::Unsupported,
      "Unsupported protocol family"},
    ConfigErrorCase{"ClientWithoutHost", false, "", "8340", PF_UNSPEC, SocketCommError::NoParams,
      "Missing connection parameters"},
    ConfigErrorCase{"ClientUnknownServiceName", false, "127.0.0.1", "no-such-service-name", PF_UNSPEC,
      SocketCommError::CannotResolve, "getaddrinfo error "}),
  [](const ::testing::TestParamInfo<ConfigErrorCase>& info) { return std::string(info.param.label); });

// The test's own listening socket holds the port, so the server's bind fails with EADDRINUSE; the
// error is returned with its "Cannot bind" text and logged.
TEST_F(SocketCommTest, PortInUseIsLoggedAndReturned)
{
  int port = 0;
  const int occupant = boundLoopbackSocket(AF_INET, SOCK_STREAM, "127.0.0.1", port);
  ASSERT_GE(occupant, 0);
  ASSERT_EQ(listen(occupant, 1), 0);
  // Counted after the occupant exists; an equal count afterwards shows that the failed start left
  // no socket open.
  const int before = openDescriptorCount();
  {
    SocketCommPtr server(new SocketComm(loop));
    server->configure(nullptr, std::to_string(port).c_str());
    ErrorPtr err = server->startServer([](SocketCommPtr) { return SocketCommPtr(); }, 3);
    ASSERT_TRUE(Error::isError(err, SysError::domain(), EADDRINUSE)) << Error::text(err);
    EXPECT_EQ(std::string(err->messageText()).find("Cannot bind socket (server already running?): "), 0u);
    EXPECT_TRUE(log.has(LOG_ERR_LVL, "Cannot bind socket (server already running?)"));
    EXPECT_EQ(openDescriptorCount(), before);
  }
  close(occupant);
  expectNoDescriptorLeft();
}

// ---- accepting

namespace {

// Where the server binds decides which loopback addresses reach it.
struct BindCase
{
  const char* label;
  bool remoteAccess;
  bool reachableOnOtherLoopbackAddress;   // 127.0.0.2 reaches only a server bound to all interfaces
};

void PrintTo(const BindCase& c, std::ostream* os) { *os << c.label; }

class ServerBindTest : public SocketCommTest, public ::testing::WithParamInterface<BindCase> {};

} // namespace

TEST_P(ServerBindTest, RemoteAccessDecidesWhereServerListens)
{
  {
    std::vector<std::unique_ptr<Endpoint>> accepted;
    SocketCommPtr server(new SocketComm(loop));
    server->setRemoteAccess(GetParam().remoteAccess);
    serverService = reservePort(AF_INET);
    server->configure(nullptr, serverService.c_str());
    ASSERT_TRUE(Error::succeeded(server->startServer([&](SocketCommPtr) {
      accepted.emplace_back(new Endpoint(SocketCommPtr(new SocketComm(loop))));
      return accepted.back()->socket;
    }, 3)));
    // Each client waits for its first report, whether success or failure, and is closed before the
    // next host is tried.
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
      Endpoint client(newClient(host, serverService));
      client.socket->startConnect();
      ASSERT_TRUE(runUntil([&] { return !client.statuses.empty(); })) << host;
      const bool reachable = std::string(host) == "127.0.0.1" || GetParam().reachableOnOtherLoopbackAddress;
      EXPECT_EQ(Error::succeeded(client.statuses[0]), reachable) << host << ": " << Error::text(client.statuses[0]);
      client.socket->closeConnection();
    }
    // Waits until every accepted connection has seen its hang-up, so that each one drops its
    // reference to the server before the scope ends.
    ASSERT_TRUE(runUntil([&] {
      for (auto& a : accepted) if (!a->hasError()) return false;
      return true;
    }));
  }
  expectNoDescriptorLeft();
}

INSTANTIATE_TEST_SUITE_P(Bindings, ServerBindTest,
  ::testing::Values(BindCase{"LoopbackOnly", false, false}, BindCase{"AllInterfaces", true, true}),
  [](const ::testing::TestParamInfo<BindCase>& info) { return std::string(info.param.label); });

// The factory refuses by returning null: the server closes the accepted descriptor and logs a
// notice that names the peer's address and port.
TEST_F(SocketCommTest, RefusedConnectionIsShutDownAndLogged)
{
  {
    SocketCommPtr server(new SocketComm(loop));
    int offers = 0;
    serverService = reservePort(AF_INET);
    server->configure(nullptr, serverService.c_str());
    ASSERT_TRUE(Error::succeeded(server->startServer([&offers](SocketCommPtr) {
      offers++;
      return SocketCommPtr();
    }, 3)));
    const int peer = rawPeer(serverService);
    char byte;
    // On the non-blocking raw socket, recv gives -1 with EAGAIN while the connection is open and 0
    // once the server has closed it.
    ASSERT_TRUE(runUntil([&] { return recv(peer, &byte, 1, 0) == 0; }));   // end of stream, not EAGAIN
    EXPECT_EQ(offers, 1);
    EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "Connection not accepted from 127.0.0.1:"));
    close(peer);
  }
  expectNoDescriptorLeft();
}

namespace {

/// Lowers the process's descriptor limit so that no further descriptor can be opened, until it goes.
class DescriptorsExhausted
{
public:
  // dup(0) returns the lowest free descriptor number; setting the soft limit to that number leaves
  // only lower numbers allowed, all of which are taken. For example, with 0 to 9 open, dup gives
  // 10, the limit becomes 10, and no new descriptor can be opened.
  DescriptorsExhausted()
  {
    getrlimit(RLIMIT_NOFILE, &saved);
    const int lowestFree = dup(0);
    close(lowestFree);
    struct rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    active = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  // Restores the limit even when an assertion ends the test early.
  ~DescriptorsExhausted() { restore(); }
  void restore()
  {
    // active turns false after the first restore, so a later call or the destructor does nothing.
    if (active) setrlimit(RLIMIT_NOFILE, &saved);
    active = false;
  }
  bool active = false;

private:
  struct rlimit saved;
};

} // namespace

// With the test clock, timers only run when advanceTestClock moves the clock. A pending connection
// meets exhausted descriptors: the accept failure is logged once, the listening socket is not
// polled during the 100 ms pause, a retry that fails again logs nothing new, and after the limit
// is restored the next retry accepts.
TEST_F(SocketCommTest, OutOfDescriptorsPausesAcceptingInsteadOfSpinning)
{
  {
    ScopedTestClock clock;
    std::vector<std::unique_ptr<Endpoint>> accepted;
    SocketCommPtr server = startServer(PF_INET, accepted);
    ASSERT_TRUE(server);
    const int peer = rawPeer(serverService);
    // The ending is the standard strerror text of EMFILE.
    const std::string failure = "Cannot accept connections on " + serverService + ": Too many open files";
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.active);
    ASSERT_TRUE(runUntil([&] { return log.count(failure) > 0; }));
    EXPECT_TRUE(log.has(LOG_ERR_LVL, failure));
    // the pending connection keeps the listening socket readable, but it is not polled meanwhile
    EXPECT_FALSE(loop.pollFileDescriptors(0));
    loop.advanceTestClock(100 * MilliSecond);   // tried again, failing again: no second log line
    EXPECT_EQ(1, log.count(failure));
    EXPECT_TRUE(accepted.empty());
    EXPECT_FALSE(loop.pollFileDescriptors(0));
    exhausted.restore();
    loop.advanceTestClock(100 * MilliSecond);
    ASSERT_EQ(1u, accepted.size());
    EXPECT_TRUE(accepted[0]->isUp());
    EXPECT_EQ(1, log.count(failure));
    close(peer);
    closeAll(accepted);
  }
  expectNoDescriptorLeft();
}

// After the limit is restored and the first connection ends, a descriptor is free again, but the
// waiting connection must still wait for the pause to run out: 99 ms in it is not accepted, at 100
// ms it is.
TEST_F(SocketCommTest, ConnectionClosingDuringAcceptPauseDoesNotEndIt)
{
  {
    ScopedTestClock clock;
    std::vector<std::unique_ptr<Endpoint>> accepted;
    SocketCommPtr server = startServer(PF_INET, accepted);
    ASSERT_TRUE(server);
    Endpoint first(newClient("127.0.0.1", serverService));
    ASSERT_TRUE(Error::succeeded(first.socket->startConnect()));
    ASSERT_TRUE(runUntil([&] { return first.isUp() && accepted.size() == 1 && accepted[0]->isUp(); }));
    const int waiting = rawPeer(serverService);
    const std::string failure = "Cannot accept connections on " + serverService + ": Too many open files";
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.active);
    ASSERT_TRUE(runUntil([&] { return log.count(failure) > 0; }));
    // descriptors are to be had again (the sanitizers' checks need some, too), and then the first
    // connection ends: the waiting one could be taken now, but only the pause's end may resume
    exhausted.restore();
    first.socket->closeConnection();
    ASSERT_TRUE(runUntil([&] { return accepted[0]->hasError(); }));
    EXPECT_FALSE(loop.pollFileDescriptors(0));
    // The test clock did not move since the failure, so 99 ms is just short of the 100 ms pause.
    loop.advanceTestClock(99 * MilliSecond);
    EXPECT_EQ(1u, accepted.size()) << "accepted before the pause had passed";
    loop.advanceTestClock(1 * MilliSecond);
    ASSERT_EQ(2u, accepted.size()) << "not accepted once the pause had passed";
    EXPECT_TRUE(accepted[1]->isUp());
    EXPECT_EQ(1, log.count(failure));
    close(waiting);
    closeAll(accepted);
  }
  expectNoDescriptorLeft();
}

// A backlog of 3 does not cap the number of connections: five are accepted. Each client is waited
// for before the next one connects, so the backlog never holds more than one.
TEST_F(SocketCommTest, MaximumConnectionsOnlySizesBacklog)
{
  {
    std::vector<std::unique_ptr<Endpoint>> accepted;
    SocketCommPtr server = startServer(PF_INET, accepted, 3);
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Endpoint>> clients;
    for (size_t n = 1; n <= 5; n++) {
      clients.emplace_back(new Endpoint(newClient("127.0.0.1", serverService)));
      ASSERT_TRUE(Error::succeeded(clients.back()->socket->startConnect()));
      ASSERT_TRUE(runUntil([&] { return clients.back()->isUp() && accepted.size() == n; })) << n;
    }
    EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "(now 5 connections)"));
    for (auto& a : accepted) EXPECT_TRUE(a->socket->connected());
    closeAll(clients);
    ASSERT_TRUE(runUntil([&] {
      for (auto& a : accepted) if (!a->hasError()) return false;
      return true;
    }));
    EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "Client connection terminated (now 0 connections)"));
  }
  expectNoDescriptorLeft();
}

// After the raw peer closes, writes to it fail with EPIPE; the test only gets to its checks if a
// write to the dead peer does not end the process with SIGPIPE.
TEST_F(SocketCommTest, WritingToVanishedPeerGivesErrorNotSignal)
{
  std::vector<std::unique_ptr<Endpoint>> accepted;
  SocketCommPtr server = startServer(PF_INET, accepted);
  ASSERT_TRUE(server);
  const int peer = rawPeer(serverService);
  ASSERT_TRUE(runUntil([&] { return accepted.size() == 1; }));
  close(peer);
  // the first write may still be taken; the peer's reset makes the later ones fail with EPIPE
  bool failed = false;
  // Three writes, because the first may still be taken before the peer's reset arrives.
  for (int i = 0; i < 3; i++) failed = !accepted[0]->socket->transmitString("anyone there?");
  EXPECT_TRUE(failed);
  ASSERT_TRUE(runUntil([&] { return accepted[0]->hasError(); }));
}

// ---- closing from inside callbacks

TEST_F(SocketCommTest, ReceiveHandlerMayCloseAndDropItsSocket)
{
  // The client's receive handler closes the socket and drops its last reference from inside the
  // object's own callback; Closed must still be reported, and the object must not be used once the
  // handler has returned.
  std::vector<std::unique_ptr<Endpoint>> accepted;
  SocketCommPtr server = startServer(PF_INET, accepted);
  ASSERT_TRUE(server);
  std::vector<ErrorPtr> statuses;
  SocketCommPtr client = newClient("127.0.0.1", serverService);
  client->setConnectionStatusHandler([&statuses](SocketCommPtr, ErrorPtr status) { statuses.push_back(status); });
  // client is captured by reference, so the reset sets the test's own variable to null, which
  // runUntil then waits for.
  client->setReceiveHandler([&client](ErrorPtr) {
    client->closeConnection();
    client.reset();   // the last reference, from inside the object's own handler
  });
  ASSERT_TRUE(Error::succeeded(client->startConnect()));
  ASSERT_TRUE(runUntil([&] { return accepted.size() == 1 && accepted[0]->isUp(); }));
  accepted[0]->socket->sendString("bye");
  ASSERT_TRUE(runUntil([&] { return !client; }));
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_TRUE(Error::isError(statuses[1], SocketCommError::domain(), SocketCommError::Closed));
  ASSERT_TRUE(runUntil([&] { return accepted[0]->hasError(); }));
}

// An accepted connection closes itself inside its own success report; the connecting client sees
// the hang-up and the server's count drops back to 0.
TEST_F(SocketCommTest, StatusHandlerMayCloseNewConnectionAtOnce)
{
  {
    SocketCommPtr server(new SocketComm(loop));
    serverService = reservePort(AF_INET);
    server->configure(nullptr, serverService.c_str());
    std::vector<ErrorPtr> statuses;
    ASSERT_TRUE(Error::succeeded(server->startServer([&](SocketCommPtr) {
      SocketCommPtr c(new SocketComm(loop));
      // Lets closing drop the status handler, which captures statuses by reference, and with it
      // any reference the callbacks hold.
      c->setClearCallbacksOnClose();
      c->setConnectionStatusHandler([&statuses](SocketCommPtr socket, ErrorPtr status) {
        statuses.push_back(status);
        if (Error::succeeded(status)) socket->closeConnection();
      });
      return c;
    }, 3)));
    Endpoint client(newClient("127.0.0.1", serverService));
    ASSERT_TRUE(Error::succeeded(client.socket->startConnect()));
    ASSERT_TRUE(runUntil([&] { return client.hasError(); }));
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_TRUE(Error::isError(statuses[1], SocketCommError::domain(), SocketCommError::Closed));
    EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "Client connection terminated (now 0 connections)"));
  }
  expectNoDescriptorLeft();
}

// The hang-up report drops the last reference to the client from inside the status handler; both
// reports must still arrive, 2 in all.
TEST_F(SocketCommTest, HangUpHandlerMayDropLastReference)
{
  std::vector<std::unique_ptr<Endpoint>> accepted;
  SocketCommPtr server = startServer(PF_INET, accepted);
  ASSERT_TRUE(server);
  SocketCommPtr client = newClient("127.0.0.1", serverService);
  int reports = 0;
  client->setConnectionStatusHandler([&](SocketCommPtr, ErrorPtr status) {
    reports++;
    if (Error::notOK(status)) client.reset();
  });
  client->setReceiveHandler([](ErrorPtr) {});
  ASSERT_TRUE(Error::succeeded(client->startConnect()));
  ASSERT_TRUE(runUntil([&] { return reports == 1 && accepted.size() == 1; }));
  accepted[0]->socket->closeConnection();
  ASSERT_TRUE(runUntil([&] { return !client; }));
  EXPECT_EQ(reports, 2);
}

// ---- datagrams

namespace {

struct DatagramCase
{
  const char* label;
  int family;
  const char* loopback;
};

void PrintTo(const DatagramCase& c, std::ostream* os) { *os << c.label; }

// Like FamilyTest, IPv6 cases fail their setup when ::1 is missing, but datagram cases need no
// temporary directory.
class DatagramTest : public SocketCommTest, public ::testing::WithParamInterface<DatagramCase>
{
protected:
  void SetUp() override
  {
    SocketCommTest::SetUp();
    if (GetParam().family == AF_INET6) {
      ASSERT_TRUE(ipv6LoopbackAvailable()) << ipv6LoopbackMissing;
    }
  }
};

} // namespace

// The peer is the test's own bound datagram socket, whose address is the SocketComm's target. The
// endpoint is ready at once, sends to the peer, receives the peer's answers, names their sender
// and forgets it when closed.
TEST_P(DatagramTest, EndpointSendsReceivesAndNamesSender)
{
  const DatagramCase& c = GetParam();
  int peerPort = 0;
  const int peer = boundLoopbackSocket(c.family, SOCK_DGRAM, c.loopback, peerPort);
  ASSERT_GE(peer, 0);
  {
    SocketCommPtr socket(new SocketComm(loop));
    socket->configure(c.loopback, std::to_string(peerPort).c_str(), SOCK_DGRAM);
    std::vector<ErrorPtr> statuses;
    socket->setConnectionStatusHandler([&statuses](SocketCommPtr, ErrorPtr status) { statuses.push_back(status); });
    std::vector<std::string> datagrams;
    socket->setReceiveHandler([&](ErrorPtr) {
      std::string data;
      if (Error::succeeded(socket->readIntoString(data))) datagrams.push_back(data);
    });
    std::string address, port;
    // No datagram has arrived yet, so there is no sender to name.
    EXPECT_FALSE(socket->datagramSender(address, port));

    ASSERT_TRUE(Error::succeeded(socket->startConnect()));
    // A datagram endpoint reports success inside startConnect itself, before the loop has run.
    ASSERT_EQ(statuses.size(), 1u);   // ready at once, before the loop ran
    EXPECT_TRUE(Error::succeeded(statuses[0]));
    EXPECT_TRUE(socket->connected());

    ASSERT_TRUE(socket->transmitString("M-SEARCH"));
    char buffer[64];
    struct sockaddr_storage from;
    socklen_t fromLength = sizeof(from);
    ssize_t got = -1;
    // MSG_DONTWAIT makes recvfrom give -1 at once while nothing has arrived, so the predicate
    // returns false instead of blocking the loop.
    ASSERT_TRUE(runUntil([&] {
      got = recvfrom(peer, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&from), &fromLength);
      return got >= 0;
    }));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "M-SEARCH");

    // an empty datagram must not end the endpoint
    for (const char* answer : {"", "answer"}) {
      // Answers go to the source address the peer saw, that is, where the SocketComm sent from;
      // the empty datagram goes first.
      ASSERT_EQ(sendto(peer, answer, strlen(answer), 0, reinterpret_cast<struct sockaddr*>(&from), fromLength),
        static_cast<ssize_t>(strlen(answer)));
    }
    ASSERT_TRUE(runUntil([&] { return !datagrams.empty(); }));
    // Only "answer" arrives: the empty datagram was dropped without ending the endpoint, which is
    // still connected.
    EXPECT_EQ(datagrams, std::vector<std::string>{"answer"});
    EXPECT_TRUE(socket->connected());
    ASSERT_TRUE(socket->datagramSender(address, port));
    EXPECT_EQ(address, c.loopback);
    EXPECT_EQ(port, std::to_string(peerPort));

    socket->closeConnection();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_TRUE(Error::isError(statuses[1], SocketCommError::domain(), SocketCommError::Closed));
    // Closing forgets the last sender, so datagramSender gives false again.
    EXPECT_FALSE(socket->datagramSender(address, port));
  }
  close(peer);
  expectNoDescriptorLeft();
}

INSTANTIATE_TEST_SUITE_P(Families, DatagramTest,
  ::testing::Values(DatagramCase{"Ipv4Loopback", AF_INET, "127.0.0.1"}, DatagramCase{"Ipv6Loopback", AF_INET6, "::1"}),
  [](const ::testing::TestParamInfo<DatagramCase>& info) { return std::string(info.param.label); });
