#include "http_client_connection.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace ruk;

// The environment handed to the spawned openssl server.
extern char** environ;

namespace {

// MARK: a scripted server on 127.0.0.1

struct Reply
{
  std::string bytes;
  // Without holdOpen the server closes right after sending, which ends bodies framed by the close.
  bool holdOpen = false;   // keep the connection open after sending, until the server stops
};

/// Answers each connection's request with the handler's bytes; one connection at a time.
class ScriptedServer
{
public:
  // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname then
  // reports. The wake pipe lets the destructor stop the thread, and the thread starts only after
  // every member it uses is set.
  explicit ScriptedServer(std::function<Reply(const std::string&)> handler) : handler(std::move(handler))
  {
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listenFd, 8);
    socklen_t len = sizeof(addr);
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    listenPort = ntohs(addr.sin_port);
    if (pipe2(wakePipe, O_CLOEXEC) != 0) wakePipe[0] = wakePipe[1] = -1;
    thread = std::thread([this] { run(); });
  }

  // Writing one byte to the wake pipe makes waitReadable return false, so run ends and the thread
  // can be joined. The held sockets are closed only after the join, because until then only that
  // thread touches them.
  ~ScriptedServer()
  {
    (void)!write(wakePipe[1], "x", 1);
    thread.join();
    for (int fd : held) close(fd);
    close(listenFd);
    close(wakePipe[0]);
    close(wakePipe[1]);
  }

  int port() const { return listenPort; }

  // Returns a copy under the lock, since the server thread appends concurrently.
  std::vector<std::string> requests()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

private:
  /// False when the server is told to stop.
  bool waitReadable(int fd)
  {
    // Waits without a timeout for the socket or the stop pipe. The pipe byte is never read, so
    // once it has been written, every later wait also reports a stop, even when the socket is
    // readable too.
    struct pollfd pfds[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    while (poll(pfds, 2, -1) < 0 && errno == EINTR) {}
    return !(pfds[1].revents & POLLIN);
  }

  // Serves one connection at a time. A stop that arrives while a request is still being read ends
  // the thread at once.
  void run()
  {
    while (waitReadable(listenFd)) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      if (!readRequest(fd, request)) {
        close(fd);
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(request);
      }
      Reply reply = handler(request);
      (void)!send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      if (reply.holdOpen) held.push_back(fd);
      else close(fd);
    }
  }

  // Reads until the blank line that ends a request head. A close or error from the client ends the
  // read with what has arrived, which still counts as a request.
  bool readRequest(int fd, std::string& request)
  {
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!waitReadable(fd)) return false;
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return true;
      request.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  std::function<Reply(const std::string&)> handler;
  int listenFd = -1;
  int listenPort = 0;
  int wakePipe[2] = {-1, -1};
  std::thread thread;
  std::vector<int> held;   // only touched by the server thread until it is joined
  std::mutex mutex;
  std::vector<std::string> received;
};

// Plain connection options without certificates; the default 5 s keeps a broken case from hanging.
mg_client_options localOptions(int port, double timeout = 5.0)
{
  return mg_client_options{"127.0.0.1", port, nullptr, nullptr, timeout};
}

/// Connects, sends a GET and reads the head; null on failure (with the test failed).
mg_connection* requestFrom(int port, double timeout = 5.0, int* parseError = nullptr, std::string* error = nullptr)
{
  char ebuf[100];
  mg_client_options opts = localOptions(port, timeout);
  mg_connection* conn = mg_connect_client(&opts, 0, ebuf, sizeof(ebuf));
  if (!conn) {
    ADD_FAILURE() << "connect: " << ebuf;
    return nullptr;
  }
  EXPECT_GT(mg_printf(conn, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 0);
  int pe = 0;
  // On a head failure, reports both outputs and closes the connection, so callers only get null.
  if (mg_get_response(conn, ebuf, sizeof(ebuf), &pe) != 0) {
    if (parseError) *parseError = pe;
    if (error) *error = ebuf;
    mg_close_connection(conn);
    return nullptr;
  }
  return conn;
}

/// The whole body and the final read result (0 at a clean end, else -1 with errno in lastErrno).
std::string readAll(mg_connection* conn, int& last, int& lastErrno, double timeout = 5.0)
{
  // errno is cleared before each read so that lastErrno shows what that read set; a clean end
  // leaves it at 0.
  std::string body;
  char buf[7];   // small, so that reads end inside chunks and lines
  for (;;) {
    errno = 0;
    int r = mg_read(conn, buf, sizeof(buf), timeout);
    if (r <= 0) {
      last = r;
      lastErrno = errno;
      return body;
    }
    body.append(buf, static_cast<size_t>(r));
  }
}

// MARK: body framing

struct BodyCase
{
  const char* name;
  const char* response;
  int status;
  const char* body;
  // The errno the last read must report; when it is nonzero, that read must also return -1.
  int endErrno;   // 0: the body ends cleanly
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class BodyFramingTest : public ::testing::TestWithParam<BodyCase> {};

// The status is checked too, which shows that the head parsed before the body framing is tested.
TEST_P(BodyFramingTest, ReadsExactlyTheBody)
{
  const BodyCase& c = GetParam();
  ScriptedServer server([&c](const std::string&) { return Reply{c.response}; });
  mg_connection* conn = requestFrom(server.port());
  ASSERT_TRUE(conn);
  EXPECT_EQ(c.status, mg_get_response_info(conn)->status_code);
  int last = 0, lastErrno = 0;
  EXPECT_EQ(c.body, readAll(conn, last, lastErrno));
  if (c.endErrno) {
    EXPECT_EQ(-1, last);
    EXPECT_EQ(c.endErrno, lastErrno);
  }
  else {
    EXPECT_EQ(0, last);
  }
  mg_close_connection(conn);
}

// ContentLength leaves "EXTRA" unread, and Chunked ignores both the extension and the trailer.
// ChunkedWinsOverLength uses a final "Chunked" coding, which takes precedence over Content-Length
// 2. ChunkCutShort announces 9 bytes and then closes after "hel". ChunkSizeOverflow uses 21 hex
// digits, above the 15 allowed. In ChunkWithoutLineEnd, "X" stands where the line end after "ab"
// belongs.
INSTANTIATE_TEST_SUITE_P(Responses, BodyFramingTest, ::testing::Values(
  BodyCase{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, "hello", 0},
  BodyCase{"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n"
                      "0\r\nX-Trailer: t\r\n\r\nEXTRA", 200, "hello world", 0},
  BodyCase{"ChunkedWinsOverLength", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
                                    "3\r\nabc\r\n0\r\n\r\n", 200, "abc", 0},
  BodyCase{"UntilClose", "HTTP/1.0 200 OK\r\n\r\nall of it", 200, "all of it", 0},
  BodyCase{"NoContentHasNoBody", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", 204, "", 0},
  BodyCase{"InterimAnswerSkipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
           404, "no", 0},
  BodyCase{"BareNewlines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok", 0},
  BodyCase{"LengthBodyCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 200, "short", ECONNRESET},
  BodyCase{"ChunkCutShort", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhel", 200, "hel", ECONNRESET},
  BodyCase{"ChunkSizeNotHex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx", 200, "", EPROTO},
  BodyCase{"ChunkSizeOverflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFF\r\nx",
           200, "", EPROTO},
  BodyCase{"ChunkWithoutLineEnd", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n",
           200, "ab", EPROTO}),
  [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// MARK: response heads

struct HeadCase
{
  const char* name;
  std::string response;
  // When 0, the head failure must instead come with a nonempty error text.
  int parseError;   // 0: a text error instead
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class ResponseHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ResponseHeadTest, BadHeadsFail)
{
  const HeadCase& c = GetParam();
  ScriptedServer server([&c](const std::string&) { return Reply{c.response}; });
  // Starting from -1 proves that mg_get_response wrote the value, including the 0 for text errors.
  int parseError = -1;
  std::string error;
  EXPECT_FALSE(requestFrom(server.port(), 5.0, &parseError, &error));
  EXPECT_EQ(c.parseError, parseError);
  if (c.parseError == 0) {
    EXPECT_FALSE(error.empty());
  }
}

// NotHttp lacks the "HTTP/" prefix, and BadStatus has a four-digit code. HeadTooLarge has a
// 20000-byte header, above the 16384-byte limit, so it gives 413. The two closed cases are
// connection failures, so they report text and parseError 0.
INSTANTIATE_TEST_SUITE_P(Heads, ResponseHeadTest, ::testing::Values(
  HeadCase{"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", 400},
  HeadCase{"BadStatus", "HTTP/1.1 2000 OK\r\n\r\n", 400},
  HeadCase{"FoldedHeader", "HTTP/1.1 200 OK\r\nX-A: 1\r\n folded\r\n\r\n", 400},
  HeadCase{"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", 400},
  HeadCase{"ConflictingLengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
  HeadCase{"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 400},
  HeadCase{"HeadTooLarge", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 413},
  HeadCase{"ClosedWithoutAnswer", "", 0},
  HeadCase{"ClosedInsideHead", "HTTP/1.1 200 OK\r\nContent-", 0}),
  [](const ::testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

// The surrounding spaces of the WWW-Authenticate value are trimmed. X-Empty has an empty value.
// Lookup ignores case and returns the first of the two X-Twice headers, while all five headers are
// counted.
TEST(HttpClientConnectionTest, ResponseInfoAndHeaderLookup)
{
  ScriptedServer server([](const std::string&) {
    return Reply{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate:   Digest realm=\"r\"  \r\nX-Empty:\r\n"
                 "x-twice: 1\r\nX-Twice: 2\r\nContent-Length: 0\r\n\r\n"};
  });
  mg_connection* conn = requestFrom(server.port());
  ASSERT_TRUE(conn);
  const mg_response_info* info = mg_get_response_info(conn);
  EXPECT_EQ(401, info->status_code);
  EXPECT_STREQ("Unauthorized", info->status_text);
  EXPECT_STREQ("1.1", info->http_version);
  EXPECT_EQ(0, info->content_length);
  EXPECT_EQ(5, info->num_headers);
  EXPECT_STREQ("Digest realm=\"r\"", mg_get_header(conn, "www-authenticate"));
  EXPECT_STREQ("", mg_get_header(conn, "X-Empty"));
  EXPECT_STREQ("1", mg_get_header(conn, "X-TWICE"));
  EXPECT_EQ(nullptr, mg_get_header(conn, "X-Missing"));
  mg_close_connection(conn);
}

// The server must see exactly the bytes given to mg_printf, which shows the client adds nothing of
// its own to the wire.
TEST(HttpClientConnectionTest, ServerSeesOneRequest)
{
  ScriptedServer server([](const std::string&) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; });
  mg_connection* conn = requestFrom(server.port());
  ASSERT_TRUE(conn);
  mg_close_connection(conn);
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", server.requests()[0]);
}

TEST(HttpClientConnectionTest, HeadResponseHasNoBody)
{
  // The server keeps the socket open, so only the HEAD rule, not a close, can make the first read
  // return 0 despite Content-Length 9.
  ScriptedServer server([](const std::string&) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true}; });
  char ebuf[100];
  mg_client_options opts = localOptions(server.port());
  mg_connection* conn = mg_connect_client(&opts, 0, ebuf, sizeof(ebuf));
  ASSERT_TRUE(conn) << ebuf;
  mg_printf(conn, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  int pe = 0;
  ASSERT_EQ(0, mg_get_response(conn, ebuf, sizeof(ebuf), &pe));
  char buf[16];
  EXPECT_EQ(0, mg_read(conn, buf, sizeof(buf), 5.0));
  mg_close_connection(conn);
}

// MARK: waiting

TEST(HttpClientConnectionTest, ReadTimeoutKeepsWhatArrived)
{
  // With 3 of 100 bytes sent and the socket held open, the first read returns 3 when its time runs
  // out instead of reporting the timeout. The second read has nothing buffered and times out.
  ScriptedServer server([](const std::string&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true};
  });
  mg_connection* conn = requestFrom(server.port());
  ASSERT_TRUE(conn);
  char buf[64];
  EXPECT_EQ(3, mg_read(conn, buf, sizeof(buf), 0.05));
  EXPECT_EQ("abc", std::string(buf, 3));
  EXPECT_EQ(mg_read_timeout, mg_read(conn, buf, sizeof(buf), 0.05));
  mg_close_connection(conn);
}

TEST(HttpClientConnectionTest, StreamingReadReturnsWhatIsThere)
{
  ScriptedServer server([](const std::string&) {
    return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n", true};
  });
  mg_connection* conn = requestFrom(server.port());
  ASSERT_TRUE(conn);
  char buf[64];
  // without a deadline: returning at all proves it did not wait for the buffer to fill
  EXPECT_EQ(4, mg_read(conn, buf, sizeof(buf), mg_timeout_stream));
  EXPECT_EQ("part", std::string(buf, 4));
  mg_close_connection(conn);
}

TEST(HttpClientConnectionTest, HeadTimeoutIsReported)
{
  // The server never answers, so the 0.05 s timeout applies to reading the head, and the result
  // must be the timeout text, not a parse error.
  ScriptedServer server([](const std::string&) { return Reply{"", true}; });
  int parseError = -1;
  std::string error;
  EXPECT_FALSE(requestFrom(server.port(), 0.05, &parseError, &error));
  EXPECT_EQ(0, parseError);
  EXPECT_EQ("Timeout waiting for the response", error);
}

// MARK: connecting

int closedPort()
{
  // Binding to port 0 picks a free port; closing the socket without listening leaves a port on
  // which connections are refused. startServer also uses it to pick the TLS server's port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);   // bound but never listening: connections are refused
  return ntohs(addr.sin_port);
}

TEST(HttpClientConnectionTest, RefusedConnectionGivesText)
{
  // Prefilled so that the test can see the error text replaced it; the length check then shows the
  // text is terminated within the buffer.
  char ebuf[100] = "stale";
  mg_client_options opts = localOptions(closedPort());
  EXPECT_EQ(nullptr, mg_connect_client(&opts, 0, ebuf, sizeof(ebuf)));
  EXPECT_NE(std::string("stale"), ebuf);
  EXPECT_GT(strlen(ebuf), 0u);
  EXPECT_LT(strlen(ebuf), sizeof(ebuf));
}

struct HostCase
{
  const char* name;
  const char* host;
  bool accepted;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HostNameTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostNameTest, OnlyPlainHostsAreUsed)
{
  const HostCase& c = GetParam();
  ScriptedServer server([](const std::string&) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; });
  char ebuf[100];
  mg_client_options opts = {c.host, server.port(), nullptr, nullptr, 5.0};
  mg_connection* conn = mg_connect_client(&opts, 0, ebuf, sizeof(ebuf));
  if (c.accepted) {
    EXPECT_TRUE(conn) << ebuf;
  }
  else {
    EXPECT_FALSE(conn);
    EXPECT_STREQ("Invalid host name", ebuf);
  }
  mg_close_connection(conn);
}

// WithUserPart, WithPath, WithLineEnd and WithSpace each contain a character outside letters,
// digits, '.', '-' and '_' ('@', '/', CR and LF, space), which urlHost rejects.
INSTANTIATE_TEST_SUITE_P(Hosts, HostNameTest, ::testing::Values(
  HostCase{"Ipv4", "127.0.0.1", true},
  HostCase{"Localhost", "localhost", true},
  HostCase{"Empty", "", false},
  HostCase{"WithUserPart", "user@127.0.0.1", false},
  HostCase{"WithPath", "127.0.0.1/evil", false},
  HostCase{"WithLineEnd", "127.0.0.1\r\nX: y", false},
  HostCase{"WithSpace", "127.0.0.1 x", false}),
  [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

// MARK: TLS against a real TLS server process

class TlsServerTest : public ::testing::Test
{
protected:
  // Creates a private temporary directory and a self-signed EC certificate valid for localhost and
  // 127.0.0.1. That certificate is its own CA, so it can be passed as server_cert to verify the
  // server.
  void SetUp() override
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "tlsconn.XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
    dir = pattern;
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                            " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                            " -keyout '" + file("key.pem") + "' -out '" + file("cert.pem") + "' >/dev/null 2>&1";
    ASSERT_EQ(0, system(cmd.c_str()));
    startServer();
  }

  // Stops and reaps the server before removing the directory that holds its key and certificate.
  void TearDown() override
  {
    if (serverPid > 0) {
      kill(serverPid, SIGTERM);
      waitpid(serverPid, nullptr, 0);
    }
    if (serverOutput >= 0) close(serverOutput);
    std::filesystem::remove_all(dir);
  }

  std::string file(const char* name) const { return (dir / name).string(); }

  // The server's stdout goes to a pipe so that its "ACCEPT" line can be awaited, while stdin and
  // stderr go to /dev/null. -www answers each GET with an HTML status page, and -naccept 4 ends
  // the server after four connections. Each read of its output may wait up to 10 s.
  void startServer()
  {
    port = closedPort();
    int out[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string portText = std::to_string(port);
    const std::string cert = file("cert.pem"), key = file("key.pem");
    const char* argv[] = {"openssl", "s_server", "-accept", portText.c_str(), "-4", "-cert", cert.c_str(),
                          "-key", key.c_str(), "-www", "-naccept", "4", nullptr};
    int rc = posix_spawnp(&serverPid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the write end closed here, a read returns 0 if the server exits before it is listening.
    close(out[1]);
    serverOutput = out[0];
    ASSERT_EQ(0, rc);
    // the server says ACCEPT once it listens
    std::string said;
    char buf[256];
    while (said.find("ACCEPT") == std::string::npos) {
      struct pollfd pfd = {serverOutput, POLLIN, 0};
      ASSERT_EQ(1, poll(&pfd, 1, 10000)) << "TLS server did not start";
      ssize_t n = read(serverOutput, buf, sizeof(buf));
      ASSERT_GT(n, 0) << "TLS server ended: " << said;
      said.append(buf, static_cast<size_t>(n));
    }
  }

  // Always uses TLS; the error text is returned even on success, when it stays empty.
  mg_connection* connect(const char* host, const char* serverCert, std::string& error)
  {
    char ebuf[100] = "";
    mg_client_options opts = {host, port, nullptr, serverCert, 5.0};
    mg_connection* conn = mg_connect_client(&opts, 1, ebuf, sizeof(ebuf));
    error = ebuf;
    return conn;
  }

  std::filesystem::path dir;
  pid_t serverPid = -1;
  int serverOutput = -1;
  int port = 0;
};

TEST_F(TlsServerTest, VerifiedServerAnswers)
{
  std::string error;
  mg_connection* conn = connect("127.0.0.1", file("cert.pem").c_str(), error);
  ASSERT_TRUE(conn) << error;
  ASSERT_GT(mg_printf(conn, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 0);
  char ebuf[100];
  int pe = 0;
  ASSERT_EQ(0, mg_get_response(conn, ebuf, sizeof(ebuf), &pe)) << ebuf << " " << pe;
  EXPECT_EQ(200, mg_get_response_info(conn)->status_code);
  int last = 0, lastErrno = 0;
  std::string body = readAll(conn, last, lastErrno);
  EXPECT_NE(std::string::npos, body.find("<HTML>")) << body;
  EXPECT_EQ(0, last);
  mg_close_connection(conn);
}

struct TlsRefusal
{
  const char* name;
  const char* host;
  // Null passes no CA file at all; any other value is passed as it stands.
  const char* serverCert;   // "CERT" for the server's own certificate as CA
};

void PrintTo(const TlsRefusal& c, std::ostream* os) { *os << c.name; }

class TlsRefusalTest : public TlsServerTest, public ::testing::WithParamInterface<TlsRefusal> {};

TEST_P(TlsRefusalTest, UnverifiedServerIsRefused)
{
  const TlsRefusal& c = GetParam();
  // Only "CERT" is replaced by the real file path; every other value, including null, is passed
  // through unchanged.
  std::string ca = c.serverCert && std::string(c.serverCert) == "CERT" ? file("cert.pem") : "";
  std::string error;
  mg_connection* conn = connect(c.host, c.serverCert ? (ca.empty() ? c.serverCert : ca.c_str()) : nullptr, error);
  EXPECT_FALSE(conn);
  // refused by the certificate check, not for want of a connection
  EXPECT_NE(std::string::npos, error.find("certificate")) << error;
  mg_close_connection(conn);
}

INSTANTIATE_TEST_SUITE_P(Checks, TlsRefusalTest, ::testing::Values(
  TlsRefusal{"SystemTrustStore", "127.0.0.1", "*"},
  TlsRefusal{"NoCheckGivenStillChecks", "127.0.0.1", nullptr},
  TlsRefusal{"NameMismatch", "127.0.0.2", "CERT"}),
  [](const ::testing::TestParamInfo<TlsRefusal>& info) { return std::string(info.param.name); });

} // namespace
