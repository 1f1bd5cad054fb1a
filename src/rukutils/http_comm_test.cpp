/*
 * Tests HttpComm end to end against a scripted test server started anew for each test, running the
 * current thread's main loop until each request ends. The fixture owns the server and the client
 * under test. Its helpers run one request to its end, and reach the server's /_control paths
 * through separate clients, so the client under test keeps its own connection, Digest state and
 * headers. Most tests check the callback's calls and then what the server recorded as received.
 * Parameterised suites cover bodies, statuses, faults, Digest challenges, TLS verification and the
 * static URL helpers; forked children check running without threads and ending at exit.
 */
#include "rukutils/http_comm.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cert_maker.hpp"
#include "http_test_server.hpp"
#include "log_capture.hpp"
#include "loopback_port.hpp"
#include "rukutils/json_object.hpp"
#include "rukutils/logger.hpp"
#include "temp_dir.hpp"
#include "test_loop.hpp"

using namespace ruk;

namespace {

// Upper bound for every wait on an answer: a request that never ends makes runLoopUntil give up
// and the test fail, rather than hang.
constexpr MicroSeconds requestLimit = 20 * Second;   // real time a test waits for an answer
// Must match the credentials the server gets through --digest-user in SetUp, or every Digest
// exchange expected to succeed would end in 401.
const char* const testUser = "alice";
const char* const testPassword = "s3cret";

std::string scriptPath()
{
  // RUK_TEST_SUPPORT_DIR comes from the build; the Python script found there is what
  // HttpTestServer runs for every listener.
  return std::string(RUK_TEST_SUPPORT_DIR) + "/http_test_server.py";
}

/// Everything the callback of one request received.
struct Outcome
{
  // texts and errors grow in step with calls, one entry per callback call, so index i of both
  // belongs to the same call; for a streamed request the last entry is the completion.
  int calls = 0;
  // Copied on each call, so a piece handed over while streaming can be checked after the request
  // has ended.
  std::vector<std::string> texts;
  std::vector<ErrorPtr> errors;

  // of the last call; empty when there was none (the test checks the calls and fails)
  std::string text() const { return texts.empty() ? std::string() : texts.back(); }
  // A null ErrorPtr both when the last call carried no error and when there was no call, so tests
  // check calls first.
  ErrorPtr error() const { return errors.empty() ? ErrorPtr() : errors.back(); }
};
using OutcomePtr = std::shared_ptr<Outcome>;

HttpCommCallback recorder(const OutcomePtr& outcome)
{
  // The outcome is captured by shared pointer, so it stays alive as long as the client holds the
  // callback, even after the test's own pointer is gone;
  // LoopEndCancelsRequestAndClosesKeptConnection checks the client's release of its callback in
  // the same way.
  return [outcome](const std::string& text, ErrorPtr error) {
    outcome->calls++;
    outcome->texts.push_back(text);
    outcome->errors.push_back(error);
  };
}

/// The value of one Digest parameter in an Authorization header, quoted or not.
std::string authParam(const std::string& header, const std::string& name)
{
  // The blank in front keeps "nonce" from matching inside "cnonce" or "nextnonce". Example: for
  // name "nc" in `..., nc=00000001, ...` the search finds " nc=" and skips its 4 characters (name
  // plus 2), landing on the first '0'.
  size_t pos = header.find(" " + name + "=");
  if (pos == std::string::npos) return "";
  pos += name.size() + 2;
  // A quoted value runs to the next quote; the value itself holds no quote in any header these
  // tests read.
  if (header[pos] == '"') {
    size_t end = header.find('"', pos + 1);
    return header.substr(pos + 1, end - pos - 1);
  }
  // An unquoted value ends at the next comma or blank, or at the end of the header; with
  // `nc=00000001, qop=auth` this gives "00000001".
  size_t end = header.find_first_of(", ", pos);
  return header.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// Fixture shared by most suites; HttpsTest and HttpCommBothTest replace its SetUp with other
// listeners but keep its TearDown.
class HttpCommTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // One plain listener, so server.port(0) is HTTP here; the Digest user enables the /digest
    // paths. An ASSERT failure in SetUp skips the test body, and no client is made.
    ASSERT_TRUE(server.start(scriptPath(), {"http"}, {"--digest-user", std::string(testUser) + ":" + testPassword}));
    // A fresh client per test, so no kept connection, Digest state or extra header carries over
    // from another test.
    http = HttpCommPtr(new HttpComm(loop));
  }

  void TearDown() override
  {
    // The client goes first, while the server still listens, so a request still under way ends
    // against a live peer.
    http.reset();
    server.stop();
  }

  std::string url(const std::string& path) const
  {
    return "http://127.0.0.1:" + std::to_string(server.port(0)) + path;
  }

  /// Runs one request to its end.
  OutcomePtr request(HttpComm& client, const std::string& aUrl, const char* method = "GET",
    const char* body = nullptr, const char* contentType = nullptr, int fd = -1, bool saveHeaders = false,
    bool stream = false)
  {
    // The helper returns a value, so gtest's ASSERT macros, which need a void function, cannot be
    // used: failures are recorded with EXPECT and the outcome is returned anyway for the caller to
    // check.
    auto outcome = std::make_shared<Outcome>();
    EXPECT_TRUE(client.startRequest(aUrl.c_str(), recorder(outcome), method, body, contentType, fd, saveHeaders,
      stream));
    // Stops once requestInProgress is false, which happens at the completion call or at
    // cancellation; pieces of a streamed request come in on the way.
    EXPECT_TRUE(runLoopUntil(loop, [&]() { return !client.requestInProgress(); }, requestLimit));
    return outcome;
  }

  OutcomePtr request(const std::string& path, const char* method = "GET", const char* body = nullptr,
    const char* contentType = nullptr)
  {
    return request(*http, url(path), method, body, contentType);
  }

  /// The server's record of what it received, through a client of its own.
  JsonObjectPtr receivedRequests()
  {
    // Its own client, on the stack, so this control request neither waits for nor disturbs the
    // request state, connection or settings of the client under test.
    HttpComm control(loop);
    control.markAsEmbedded();
    // The answer is a JSON array with one record per request since the last reset, carrying path,
    // headers, headerList, body and connection. The counts the tests expect show that /_control
    // requests do not appear in it.
    OutcomePtr o = request(control, url("/_control/requests"));
    EXPECT_EQ(1, o->calls);
    // A null pointer when the answer is not JSON; callers assert on it.
    return JsonObject::parseText(o->text().c_str());
  }

  /// A control request to the server, through a client of its own.
  void control(const std::string& what)
  {
    HttpComm controlClient(loop);
    controlClient.markAsEmbedded();
    // The answer is ignored: "reset" empties the server's record; "rotate" gives the Digest nonce
    // a new value, as StaleNonceEarnsOneFreshChallenge relies on.
    request(controlClient, url("/_control/" + what));
  }
  void resetServerRecord() { control("reset"); }

  /// Waits until the server has received a request whose path begins with prefix.
  bool serverReceived(const std::string& prefix)
  {
    // Polls the record, each poll a full control request run on the loop, which keeps serving the
    // client under test in the meantime. compare(0, size, prefix) matches a path that begins with
    // prefix, so "/stall" also matches "/stall?head=1".
    return runLoopUntil(loop, [&]() {
      JsonObjectPtr list = receivedRequests();
      for (int i = 0; list && i < list->elementCount(); i++) {
        if (list->elementAt(i)->get("path")->stringValue().compare(0, prefix.size(), prefix) == 0) return true;
      }
      return false;
    }, requestLimit);
  }

  /// Runs the loop for a while and tells whether anything was called meanwhile.
  bool quietFor(const OutcomePtr& outcome, MicroSeconds realTime)
  {
    // Only shows that nothing was called within the given real time, not that nothing ever will
    // be; tests pick a window long enough for a stray call to show.
    const int before = outcome->calls;
    runLoopUntil(loop, [&]() { return outcome->calls != before; }, realTime);
    return outcome->calls == before;
  }

  static JsonObjectPtr echoOf(const OutcomePtr& outcome)
  {
    // /echo answers with JSON describing the request it received; a null result means the body was
    // not that JSON.
    return JsonObject::parseText(outcome->text().c_str());
  }

  // The loop of the test thread, used by all clients of a test and by runLoopUntil; the forked
  // children below use their copy of it.
  MainLoop& loop = MainLoop::forCurrentThread();
  HttpTestServer server;
  HttpCommPtr http;
};

// MARK: requests and answers

struct BodyCase
{
  const char* name;
  const char* method;
  const char* body;
  const char* contentType;          // given to startRequest
  // Null where the request must carry no Content-Type header at all.
  const char* expectedContentType;  // null: no Content-Type header sent
  const char* expectedLength;
};

class HttpCommBodyTest : public HttpCommTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(HttpCommBodyTest, SendsMethodBodyAndContentType)
{
  const BodyCase& c = GetParam();
  // The query stays in the echoed path, so the whole request target is checked as sent.
  OutcomePtr o = request("/echo/x?q=1", c.method, c.body, c.contentType);
  ASSERT_EQ(1, o->calls);
  ASSERT_EQ(nullptr, o->error()) << Error::text(o->error());
  JsonObjectPtr echo = echoOf(o);
  ASSERT_TRUE(echo);
  EXPECT_EQ(c.method, echo->get("method")->stringValue());
  EXPECT_EQ("/echo/x?q=1", echo->get("path")->stringValue());
  EXPECT_EQ(c.body ? c.body : "", echo->get("body")->stringValue());
  JsonObjectPtr headers = echo->get("headers");
  ASSERT_TRUE(headers);
  EXPECT_EQ(c.expectedLength, std::string(headers->getCString("Content-Length") ?: "<none>"));
  if (c.expectedContentType) EXPECT_STREQ(c.expectedContentType, headers->getCString("Content-Type"));
  else EXPECT_EQ(nullptr, headers->getCString("Content-Type"));
}

// PUT without a content type gets the client's default; DELETE with an empty body counts as no
// body, so its given content type is not sent and the length is 0.
INSTANTIATE_TEST_SUITE_P(Requests, HttpCommBodyTest, ::testing::Values(
  BodyCase{"GetWithoutBody", "GET", nullptr, nullptr, nullptr, "0"},
  BodyCase{"PostWithContentType", "POST", "{\"a\":1}", "application/json", "application/json", "7"},
  BodyCase{"PutWithDefaultContentType", "PUT", "x=1&y=2", nullptr, "text/html; charset=UTF-8", "7"},
  BodyCase{"DeleteWithoutBody", "DELETE", "", "text/plain", nullptr, "0"}),
  [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST_F(HttpCommTest, HeadRequestEndsWithoutBody)
{
  // The server's HEAD answer has no body, and the request must still complete once, without error
  // and with empty text.
  OutcomePtr o = request("/anything", "HEAD");
  ASSERT_EQ(1, o->calls);
  EXPECT_EQ(nullptr, o->error()) << Error::text(o->error());
  EXPECT_EQ("", o->text());
}

TEST_F(HttpCommTest, SecondStartWhileRunningIsRefused)
{
  auto first = std::make_shared<Outcome>();
  auto second = std::make_shared<Outcome>();
  ASSERT_TRUE(http->startRequest(url("/respond?body=first").c_str(), recorder(first), "GET", nullptr));
  // Refused while the first request runs: false, and its callback is never called, even after the
  // first request has ended.
  EXPECT_FALSE(http->startRequest(url("/respond?body=second").c_str(), recorder(second), "GET", nullptr));
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return first->calls > 0; }, requestLimit));
  EXPECT_EQ("first", first->text());
  EXPECT_TRUE(quietFor(second, 50 * MilliSecond));
  EXPECT_EQ(0, second->calls);
}

TEST_F(HttpCommTest, NullUrlIsRefused)
{
  // A null callback is fine here because a refused start calls nothing.
  EXPECT_FALSE(http->startRequest(nullptr, nullptr, "GET", nullptr));
  EXPECT_FALSE(http->requestInProgress());
}

TEST_F(HttpCommTest, OtherProtocolIsInvalid)
{
  // The protocol is checked before any connection is made; the error is invalidProtocol, and the
  // text stays empty.
  OutcomePtr o = request(*http, "ftp://127.0.0.1:" + std::to_string(server.port(0)) + "/file");
  ASSERT_EQ(1, o->calls);
  ASSERT_TRUE(Error::isError(o->error(), HttpCommError::domain(), 10000)) << Error::text(o->error());
  EXPECT_EQ("invalid protocol", o->error()->message());
  EXPECT_EQ("", o->text());
}

struct StatusCase
{
  const char* name;
  int status;
};

class HttpCommStatusTest : public HttpCommTest, public ::testing::WithParamInterface<StatusCase> {};

// Any status other than 200 becomes a WebError carrying the status as its code, while the body of
// the answer is still delivered as the text.
TEST_P(HttpCommStatusTest, NonOkStatusIsWebErrorWithBody)
{
  const int status = GetParam().status;
  OutcomePtr o = request("/respond?status=" + std::to_string(status) + "&body=explained&header=Location:/echo");
  ASSERT_EQ(1, o->calls);
  ASSERT_TRUE(Error::isError(o->error(), WebError::domain(), status)) << Error::text(o->error());
  EXPECT_EQ("HTTP non-ok status", o->error()->message());
  EXPECT_EQ("explained", o->text());
}

// The 302 case carries a Location header; the outcome is the 302 with its own body, so the
// redirect is not followed.
INSTANTIATE_TEST_SUITE_P(Statuses, HttpCommStatusTest, ::testing::Values(
  StatusCase{"NotFound", 404}, StatusCase{"ServerError", 500}, StatusCase{"Unauthorized", 401},
  StatusCase{"RedirectIsNotFollowed", 302}),
  [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST_F(HttpCommTest, RefusedConnectionIsNoConnection)
{
  // Unlike other ports, this one stays reserved for the test, so no other process can start
  // listening on it meanwhile.
  LoopbackPort closed;   // held, never listening: connections to it are refused
  ASSERT_NE(0, closed.number()) << closed.problem();
  OutcomePtr o = request(*http, "http://127.0.0.1:" + closed.service() + "/x");
  ASSERT_EQ(1, o->calls);
  ASSERT_TRUE(Error::isError(o->error(), HttpCommError::domain(), 20000)) << Error::text(o->error());
  EXPECT_FALSE(o->error()->message().empty());
  // Besides the code, the test requires a message that is present and at most 99 characters long.
  EXPECT_LE(o->error()->message().size(), 99u);
  EXPECT_EQ("", o->text());
}

struct MalformedCase
{
  const char* name;
  const char* method;
  const char* path;   // appended to the server's address
};

class HttpCommMalformedTest : public HttpCommTest, public ::testing::WithParamInterface<MalformedCase> {};

// A path with a blank or line end, and a method holding a whole request line, must fail before
// anything is sent: the server records no request at all.
TEST_P(HttpCommMalformedTest, RequestThatWouldBreakApartIsNotSent)
{
  const MalformedCase& c = GetParam();
  OutcomePtr o = request(url(c.path), c.method);
  ASSERT_EQ(1, o->calls);
  EXPECT_TRUE(Error::isError(o->error(), HttpCommError::domain(), 20000)) << Error::text(o->error());
  JsonObjectPtr received = receivedRequests();
  ASSERT_TRUE(received);
  EXPECT_EQ(0, received->elementCount());
}

INSTANTIATE_TEST_SUITE_P(Malformed, HttpCommMalformedTest, ::testing::Values(
  MalformedCase{"SpaceInPath", "GET", "/echo/a b"},
  MalformedCase{"LineEndInPath", "GET", "/echo\r\nX-Injected: 1"},
  MalformedCase{"SpaceInMethod", "GET /other HTTP/1.0\r\nX:", "/echo"}),
  [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST_F(HttpCommTest, UserInformationOfUrlIsNotSent)
{
  // User information in the URL must not turn into an Authorization header.
  OutcomePtr o = request(*http, "http://bob:pw@127.0.0.1:" + std::to_string(server.port(0)) + "/echo");
  ASSERT_EQ(nullptr, o->error()) << Error::text(o->error());
  JsonObjectPtr echo = echoOf(o);
  ASSERT_TRUE(echo);
  EXPECT_EQ(nullptr, echo->get("headers")->getCString("Authorization"));
}

// Every proxy variable points at a port that refuses connections: if any were honoured, the
// request would fail with noConnection instead of answering "direct".
TEST_F(HttpCommTest, ProxyVariablesAreIgnored)
{
  LoopbackPort closed;
  ASSERT_NE(0, closed.number()) << closed.problem();
  const std::string proxy = "http://127.0.0.1:" + closed.service();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    setenv(name, proxy.c_str(), 1);
  }
  OutcomePtr o = request("/respond?body=direct");
  // Removed before the checks, since a failing ASSERT returns at once and would leave them set for
  // later tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(name);
  ASSERT_EQ(nullptr, o->error()) << Error::text(o->error());
  EXPECT_EQ("direct", o->text());
}

// MARK: headers

TEST_F(HttpCommTest, ExtraHeadersGoWithEveryRequestUntilCleared)
{
  // X-Two set twice must arrive once with "b"; an empty value is still sent; a value with a line
  // end and a name with a blank are refused entirely; a caller's Accept replaces any default.
  http->addRequestHeader("X-One", "1");
  http->addRequestHeader("X-Two", "a");
  http->addRequestHeader("X-Two", "b");
  http->addRequestHeader("X-Empty", "");
  http->addRequestHeader("X-Bad", "v\r\nX-Injected: 1");
  http->addRequestHeader("Bad Name", "v");
  http->addRequestHeader("Accept", "application/json");
  // Two rounds: the headers go with every request, not only with the first.
  for (int round = 0; round < 2; round++) {
    OutcomePtr o = request("/echo");
    ASSERT_EQ(nullptr, o->error()) << Error::text(o->error());
    JsonObjectPtr echo = echoOf(o);
    ASSERT_TRUE(echo);
    JsonObjectPtr headers = echo->get("headers");
    EXPECT_STREQ("1", headers->getCString("X-One"));
    EXPECT_STREQ("b", headers->getCString("X-Two"));
    EXPECT_STREQ("", headers->getCString("X-Empty"));
    EXPECT_STREQ("application/json", headers->getCString("Accept"));
    EXPECT_EQ(nullptr, headers->getCString("X-Bad"));
    EXPECT_EQ(nullptr, headers->getCString("X-Injected"));
  }
  http->clearRequestHeaders();
  OutcomePtr o = request("/echo");
  JsonObjectPtr echo = echoOf(o);
  ASSERT_TRUE(echo);
  EXPECT_EQ(nullptr, echo->get("headers")->getCString("X-One"));
}

TEST_F(HttpCommTest, ResponseHeadersAreKeptOnlyWhenAsked)
{
  // The last argument asks for header capture; X-Answer comes twice, and only the last value is
  // kept. Content-Length is "1" for the one-byte body "h".
  OutcomePtr o = request(*http, url("/respond?body=h&header=X-Answer:42&header=X-Answer:43"), "GET", nullptr,
    nullptr, -1, true);
  ASSERT_EQ(nullptr, o->error());
  HttpHeaderMapPtr headers = http->responseHeaders();
  ASSERT_TRUE(headers);
  EXPECT_EQ("43", (*headers)["X-Answer"]);   // a repeated name keeps the last value
  EXPECT_EQ("text/plain", (*headers)["Content-Type"]);
  EXPECT_EQ("1", (*headers)["Content-Length"]);

  // Without capture the map of the earlier request is not kept: responseHeaders is null again.
  request(*http, url("/respond?body=h&header=X-Answer:42"));
  EXPECT_FALSE(http->responseHeaders());
}

// MARK: body handling

TEST_F(HttpCommTest, BodyGoesToDescriptor)
{
  ScopedTempDir tempDir("ruk-http-body");
  // O_EXCL on a fresh temporary directory makes the file new and empty, so every byte read back
  // came from this request.
  int fd = open(tempDir.pathOf("body").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  OutcomePtr o = request(*http, url("/big?size=100000"), "GET", nullptr, nullptr, fd);
  ASSERT_EQ(nullptr, o->error()) << Error::text(o->error());
  EXPECT_EQ("", o->text());
  // Twice the expected size, so a body written longer than 100000 bytes would show up as a larger
  // count.
  std::string written(200000, '\0');
  // pread from offset 0, since the writes have moved the descriptor's file offset to the end.
  ssize_t n = pread(fd, &written[0], written.size(), 0);
  close(fd);
  ASSERT_EQ(100000, n);
  written.resize(static_cast<size_t>(n));
  // The /big body repeats the ten digits; 100000 is a multiple of 10, so the first and the last
  // ten bytes are both "0123456789".
  EXPECT_EQ("0123456789", written.substr(0, 10));
  EXPECT_EQ("0123456789", written.substr(99990));
}

struct OversizeCase
{
  const char* name;
  bool toDescriptor;
  bool stream;
};

class HttpCommOversizeTest : public HttpCommTest, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(HttpCommOversizeTest, BodyAboveTheLimitIsReadError)
{
  // A body of exactly the limit must pass and one byte more must fail, in each mode; the same
  // descriptor serves both requests of the ToDescriptor case.
  constexpr size_t limit = 300000;
  ScopedTempDir tempDir("ruk-http-body");
  int fd = GetParam().toDescriptor ? open(tempDir.pathOf("body").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600) : -1;
  ASSERT_EQ(GetParam().toDescriptor, fd >= 0);
  // With 65536 the 300000 streamed bytes come in 5 pieces rather than 147 at the default 2048.
  http->setBufferSize(65536);   // fewer hand-overs when streamed
  http->setResponseSizeLimit(limit);
  OutcomePtr largest = request(*http, url("/big?size=" + std::to_string(limit)), "GET", nullptr, nullptr, fd, false,
    GetParam().stream);
  EXPECT_EQ(nullptr, largest->error()) << Error::text(largest->error());
  OutcomePtr o = request(*http, url("/big?size=" + std::to_string(limit + 1)), "GET", nullptr, nullptr, fd, false,
    GetParam().stream);
  if (fd >= 0) close(fd);
  ASSERT_TRUE(Error::isError(o->error(), HttpCommError::domain(), 10002)) << Error::text(o->error());
  EXPECT_NE(std::string::npos, o->error()->message().find("larger than 300000 bytes")) << o->error()->message();
  // All text handed over, pieces and completion together, must stay within the limit: no byte
  // beyond it reaches the caller.
  size_t delivered = 0;
  for (const auto& t : o->texts) delivered += t.size();
  EXPECT_LE(delivered, limit);
}

INSTANTIATE_TEST_SUITE_P(Modes, HttpCommOversizeTest, ::testing::Values(
  OversizeCase{"InMemory", false, false},
  OversizeCase{"ToDescriptor", true, false},
  OversizeCase{"Streamed", false, true}),
  [](const ::testing::TestParamInfo<OversizeCase>& info) { return std::string(info.param.name); });

std::string streamPattern(size_t size)
{
  std::string s;
  // Byte i is 'a' plus i modulo 26: 'a' at 0, 'z' at 25, 'a' again at 26. /stream sends the same
  // pattern, so joined pieces must equal it.
  for (size_t i = 0; i < size; i++) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(HttpCommTest, StreamingDeliversPiecesThenEmptyCompletion)
{
  OutcomePtr o = request(*http, url("/stream?size=10000&piece=3000"), "GET", nullptr, nullptr, -1, false, true);
  // The server sends 3000-byte pieces, but the client hands over at most the buffer size, 2048 by
  // default: 10000 bytes need at least 5 pieces, plus the completion call.
  ASSERT_GE(o->calls, 6);   // 10000 bytes in pieces of at most 2048, and the completion
  std::string all;
  for (int i = 0; i < o->calls - 1; i++) {
    EXPECT_FALSE(o->texts[i].empty());
    EXPECT_LE(o->texts[i].size(), 2048u);
    EXPECT_EQ(nullptr, o->errors[i]);
    all += o->texts[i];
  }
  EXPECT_EQ(streamPattern(10000), all);
  EXPECT_EQ("", o->text());
  EXPECT_EQ(nullptr, o->error());
}

TEST_F(HttpCommTest, StreamedPiecesCarryStatusError)
{
  // A streamed body of a non-200 answer carries the WebError already in its piece; the completion
  // repeats the error with empty text.
  OutcomePtr o = request(*http, url("/respond?status=503&body=busy"), "GET", nullptr, nullptr, -1, false, true);
  ASSERT_EQ(2, o->calls);
  EXPECT_EQ("busy", o->texts[0]);
  EXPECT_TRUE(Error::isError(o->errors[0], WebError::domain(), 503));
  EXPECT_EQ("", o->texts[1]);
  EXPECT_TRUE(Error::isError(o->errors[1], WebError::domain(), 503));
}

TEST_F(HttpCommTest, PieceSizeFollowsBufferSize)
{
  http->setBufferSize(100);
  OutcomePtr o = request(*http, url("/stream?size=1000&piece=1000"), "GET", nullptr, nullptr, -1, false, true);
  // 1000 bytes in pieces of at most 100 need at least 10 pieces, plus the completion call.
  ASSERT_GE(o->calls, 11);
  for (int i = 0; i < o->calls - 1; i++) EXPECT_LE(o->texts[i].size(), 100u);
}

// MARK: timeouts

struct StallCase
{
  const char* name;
  const char* path;
  const char* partialText;
};

class HttpCommStallTest : public HttpCommTest, public ::testing::WithParamInterface<StallCase> {};

// The same silence rule guards requests without a timeout, after 60 seconds.
TEST_P(HttpCommStallTest, SilentServerEndsInReadTimeout)
{
  // 300 ms covers both a server that never answers and one that stops after the start of its body,
  // which shows as "partial".
  http->setTimeout(300 * MilliSecond);
  OutcomePtr o = request(GetParam().path);
  ASSERT_EQ(1, o->calls);
  ASSERT_TRUE(Error::isError(o->error(), HttpCommError::domain(), 10002)) << Error::text(o->error());
  EXPECT_EQ("HTTP read error: timeout", o->error()->message());
  EXPECT_EQ(GetParam().partialText, o->text());
}

INSTANTIATE_TEST_SUITE_P(Stalls, HttpCommStallTest, ::testing::Values(
  StallCase{"BeforeAnswer", "/stall", ""},
  StallCase{"InBody", "/stall?head=1&first=partial", "partial"}),
  [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// MARK: cancelling

TEST_F(HttpCommTest, CancelWhileWaitingForAnswerCallsNothing)
{
  auto o = std::make_shared<Outcome>();
  // "/stall" answers nothing, so only the cancel can end this request before its limit.
  ASSERT_TRUE(http->startRequest(url("/stall").c_str(), recorder(o), "GET", nullptr));
  // The cancel is to come while the server holds the request, not before the request has left.
  ASSERT_TRUE(serverReceived("/stall"));
  http->cancelRequest();
  EXPECT_FALSE(http->requestInProgress());
  EXPECT_TRUE(quietFor(o, 100 * MilliSecond));
  // The same client works again right after the cancel; the cancelled callback still has no call
  // after this second run of the loop.
  OutcomePtr next = request("/respond?body=next");
  EXPECT_EQ("next", next->text());
  EXPECT_EQ(0, o->calls);
}

TEST_F(HttpCommTest, CancelRightAfterStart)
{
  auto o = std::make_shared<Outcome>();
  // Cancelled before the loop has run at all, so even a request whose answer would come quickly
  // must stay silent.
  ASSERT_TRUE(http->startRequest(url("/respond?body=x").c_str(), recorder(o), "GET", nullptr));
  http->cancelRequest();
  EXPECT_TRUE(quietFor(o, 100 * MilliSecond));
  EXPECT_EQ("y", request("/respond?body=y")->text());
}

TEST_F(HttpCommTest, CancelInsidePieceCallbackEndsStream)
{
  auto pieces = std::make_shared<Outcome>();
  // A raw pointer, not an HttpCommPtr, so the callback does not keep the client alive; the cancel
  // inside it must stop further pieces and completion.
  HttpComm* client = http.get();
  // The server sends the head and "hello", then stays silent, so without the cancel the stream
  // would last until the idle limit.
  ASSERT_TRUE(http->startRequest(url("/stall?head=1&first=hello").c_str(),
    [pieces, client](const std::string& text, ErrorPtr error) {
      pieces->calls++;
      pieces->texts.push_back(text);
      pieces->errors.push_back(error);
      client->cancelRequest();
    }, "GET", nullptr, nullptr, -1, false, true));
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return pieces->calls > 0; }, requestLimit));
  EXPECT_EQ("hello", pieces->text());
  EXPECT_FALSE(http->requestInProgress());
  EXPECT_TRUE(quietFor(pieces, 100 * MilliSecond));
  EXPECT_EQ(1, pieces->calls);
  EXPECT_EQ("z", request("/respond?body=z")->text());
}

TEST_F(HttpCommTest, CancelBetweenPieces)
{
  auto pieces = std::make_shared<Outcome>();
  ASSERT_TRUE(http->startRequest(url("/stall?head=1&first=hello").c_str(), recorder(pieces), "GET", nullptr,
    nullptr, -1, false, true));
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return pieces->calls > 0; }, requestLimit));
  // Cancelled from outside any callback after the first piece: the stream ends and nothing more is
  // called.
  http->cancelRequest();
  EXPECT_TRUE(quietFor(pieces, 100 * MilliSecond));
  EXPECT_EQ(1, pieces->calls);
}

TEST_F(HttpCommTest, DroppingClientWithRunningRequestCallsNothing)
{
  auto o = std::make_shared<Outcome>();
  ASSERT_TRUE(http->startRequest(url("/stall?head=1&first=hello").c_str(), recorder(o), "GET", nullptr));
  ASSERT_TRUE(serverReceived("/stall"));
  // The fixture holds the only reference, so this destroys the client with its request under way;
  // its callback must never run.
  http.reset();
  EXPECT_TRUE(quietFor(o, 100 * MilliSecond));
}

TEST_F(HttpCommTest, NewRequestFromInsideCompletionCallback)
{
  auto second = std::make_shared<Outcome>();
  HttpComm* client = http.get();
  const std::string secondUrl = url("/respond?body=second");
  auto first = std::make_shared<Outcome>();
  ASSERT_TRUE(http->startRequest(url("/respond?body=first").c_str(),
    [&, first, client](const std::string& text, ErrorPtr) {
      first->texts.push_back(text);
      first->calls++;
      // When the completion callback runs, the client no longer counts the request as running, so
      // a new one may start from inside it.
      EXPECT_FALSE(client->requestInProgress());
      EXPECT_TRUE(client->startRequest(secondUrl.c_str(), recorder(second), "GET", nullptr));
    }, "GET", nullptr));
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return second->calls > 0; }, requestLimit));
  EXPECT_EQ("first", first->text());
  EXPECT_EQ("second", second->text());
}

TEST_F(HttpCommTest, CancelFromCompletionCallbackOfTheRequestItStarted)
{
  auto first = std::make_shared<Outcome>();
  auto second = std::make_shared<Outcome>();
  HttpComm* client = http.get();
  const std::string secondUrl = url("/stall");
  ASSERT_TRUE(http->startRequest(url("/respond?body=first").c_str(),
    [first, second, client, secondUrl](const std::string& text, ErrorPtr error) {
      recorder(first)(text, error);
      // The second request is started and cancelled inside the first one's completion callback:
      // the first gets exactly one call, the second none, and the client serves a third request
      // afterwards.
      EXPECT_TRUE(client->startRequest(secondUrl.c_str(), recorder(second), "GET", nullptr));
      client->cancelRequest();
    }, "GET", nullptr));
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return first->calls > 0; }, requestLimit));
  EXPECT_EQ("first", first->text());
  EXPECT_FALSE(http->requestInProgress());
  EXPECT_TRUE(quietFor(second, 100 * MilliSecond));
  EXPECT_EQ("after", request("/respond?body=after")->text());
  EXPECT_EQ(0, second->calls);
  EXPECT_EQ(1, first->calls);
}

struct DropCase
{
  const char* name;
  const char* path;
  bool stream;
};

class HttpCommDropTest : public HttpCommTest, public ::testing::WithParamInterface<DropCase> {};

// The owner lets go of the client inside its own callback: nothing more is called, nothing leaks.
TEST_P(HttpCommDropTest, OwnerLettingGoInsideCallbackEndsIt)
{
  auto o = std::make_shared<Outcome>();
  // With pieces of 100 bytes one read yields many of them, so the client is destroyed in the first
  // callback while more pieces of the same read are still pending.
  http->setBufferSize(100);   // many pieces from one read
  ASSERT_TRUE(http->startRequest(url(GetParam().path).c_str(), [this, o](const std::string& text, ErrorPtr error) {
    recorder(o)(text, error);
    // Drops the only reference from inside the callback: no further piece or completion may be
    // delivered, and the member stays null.
    http.reset();
  }, "GET", nullptr, nullptr, -1, false, GetParam().stream));
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return o->calls > 0; }, requestLimit));
  EXPECT_TRUE(quietFor(o, 200 * MilliSecond));
  EXPECT_EQ(1, o->calls);
  EXPECT_FALSE(http);
}

// Covers a stream that would end by itself, one that never ends, and a plain completion.
INSTANTIATE_TEST_SUITE_P(Callbacks, HttpCommDropTest, ::testing::Values(
  DropCase{"InPieceCallback", "/stream?size=1000&piece=1000", true},
  DropCase{"InPieceCallbackOfEndlessAnswer", "/stall?head=1&first=hello", true},
  DropCase{"InCompletionCallback", "/respond?body=done", false}),
  [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

TEST_F(HttpCommTest, RequestEventsAreLoggedAsWorkerSignals)
{
  LogCapture log;
  http->setBufferSize(100);
  // 250 bytes with buffer size 100 give pieces of 100, 100 and 50, plus the completion: 4 calls.
  OutcomePtr o = request(*http, url("/stream?size=250&piece=250"), "GET", nullptr, nullptr, -1, false, true);
  ASSERT_EQ(4, o->calls);
  // The log text is matched exactly: signal 4 with its line for each of the 3 pieces, signal 1
  // with its line once for the completion.
  EXPECT_EQ(3, log.count(LOG_DEBUG_LVL, "HttpComm: Received signal from child thread: 4")) << log.text();
  EXPECT_EQ(3, log.count(LOG_DEBUG_LVL, "- HTTP subthread delivers chunk of data - request going on"));
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "HttpComm: Received signal from child thread: 1"));
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "- HTTP subthread exited - request completed"));
}

struct StartFailureCase
{
  const char* name;
  // Every case holds the placeholder, so find never returns npos here.
  const char* url;       // "PORT" stands for the server's port
  ErrorCode code;
};

class HttpCommStartFailureTest : public HttpCommTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(HttpCommStartFailureTest, CompletesFromTheLoopNotFromStart)
{
  std::string target = GetParam().url;
  target.replace(target.find("PORT"), 4, std::to_string(server.port(0)));
  auto o = std::make_shared<Outcome>();
  // A start failure still returns true and leaves the request in progress; its error comes as one
  // call on a later turn of the loop, never from inside startRequest.
  ASSERT_TRUE(http->startRequest(target.c_str(), recorder(o), "GET", nullptr));
  EXPECT_EQ(0, o->calls);
  EXPECT_TRUE(http->requestInProgress());
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return o->calls > 0; }, requestLimit));
  ASSERT_EQ(1, o->calls);
  EXPECT_TRUE(Error::isError(o->error(), HttpCommError::domain(), GetParam().code)) << Error::text(o->error());
  EXPECT_FALSE(http->requestInProgress());
}

// A protocol other than http or https gives invalidProtocol; a host or path that cannot form a
// request gives noConnection.
INSTANTIATE_TEST_SUITE_P(Failures, HttpCommStartFailureTest, ::testing::Values(
  StartFailureCase{"InvalidProtocol", "ftp://127.0.0.1:PORT/x", 10000},
  StartFailureCase{"InvalidHost", "http://127.0.0.1%2f:PORT/x", 20000},
  StartFailureCase{"InvalidPath", "http://127.0.0.1:PORT/a b", 20000}),
  [](const ::testing::TestParamInfo<StartFailureCase>& info) { return std::string(info.param.name); });

/// Outcomes of the check in a process that may start no thread, reported as its exit status.
enum NoThreadResult { answered = 0, threadsNotRefused = 2, calledInsideStart = 3, noCompletion = 4, wrongAnswer = 5,
  stillInProgress = 6, notStarted = 7 };

// Started only to learn whether thread creation is refused; it does nothing.
void* idleThread(void*)
{
  return nullptr;
}

/// In a child process that may start no more threads: requests still run, on the loop alone.
int noThreadChild(MainLoop& loop, const std::string& url)
{
  // the limit binds root only under another user
  if (getuid() == 0 && setuid(65534) != 0) return threadsNotRefused;
  // Zero processes for the user: any new thread, counted like a process, must then be refused.
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_NPROC, &none);
  pthread_t thread;
  // If a thread can still be made, the check cannot mean anything here, and the child reports that
  // rather than a pass.
  if (pthread_create(&thread, nullptr, idleThread, nullptr) == 0) {
    pthread_join(thread, nullptr);
    return threadsNotRefused;
  }
  // The client uses the loop copied into this child by fork; two requests in a row show it goes on
  // working without ever needing a thread.
  HttpCommPtr client(new HttpComm(loop));
  for (const char* body : {"one", "two"}) {
    auto o = std::make_shared<Outcome>();
    if (!client->startRequest((url + body).c_str(), recorder(o), "GET", nullptr)) return notStarted;
    // The callback must not have run inside startRequest.
    if (o->calls > 0) return calledInsideStart;
    if (!runLoopUntil(loop, [&]() { return o->calls > 0; }, requestLimit)) return noCompletion;
    if (Error::notOK(o->error()) || o->text() != body) return wrongAnswer;
    if (client->requestInProgress()) return stillInProgress;
  }
  return answered;
}

TEST_F(HttpCommTest, RequestsRunWithoutAnyThread)
{
  const std::string target = url("/respond?body=");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit ends the child at once: it does not go back into the test body, and it runs no exit
  // handlers or static destructors copied from the parent.
  if (pid == 0) _exit(noThreadChild(loop, target));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // The child reports the case where threads could not be refused on its own status, so the parent
  // fails with the hint instead of a bare status.
  ASSERT_NE(threadsNotRefused, WEXITSTATUS(status))
    << "thread creation could not be refused here: the test needs root, to drop to user 65534 and limit its "
       "processes to none";
  EXPECT_EQ(answered, WEXITSTATUS(status));
}

// When the loop's run ends, its watches and timers are dropped: a request under way is cancelled (its
// callback let go, uncalled) and a kept connection closed; the client serves again afterwards.
TEST_F(HttpCommTest, LoopEndCancelsRequestAndClosesKeptConnection)
{
  // A second client whose connection to the server is kept open while the loop's run ends.
  HttpCommPtr idle(new HttpComm(loop));
  EXPECT_EQ("kept", request(*idle, url("/respond?body=kept"))->text());
  auto o = std::make_shared<Outcome>();
  // Captured only to count references: after the loop has ended its run, a use count of 1 shows
  // the client let go of its callback.
  auto held = std::make_shared<int>(0);
  ASSERT_TRUE(http->startRequest(url("/stall").c_str(), [o, held](const std::string& text, ErrorPtr error) {
    recorder(o)(text, error);
  }, "GET", nullptr));
  ASSERT_TRUE(serverReceived("/stall"));
  // Ends the loop's run while one request stalls and the other client holds a kept connection.
  loop.finishRun();
  EXPECT_FALSE(http->requestInProgress());
  EXPECT_EQ(1, held.use_count());
  EXPECT_TRUE(quietFor(o, 100 * MilliSecond));
  EXPECT_EQ(0, o->calls);
  // Empties the record, so the two requests that follow are its only entries.
  resetServerRecord();
  EXPECT_EQ("again", request(*idle, url("/respond?body=again"))->text());
  EXPECT_EQ("next", request("/respond?body=next")->text());
  JsonObjectPtr received = receivedRequests();
  ASSERT_TRUE(received);
  ASSERT_EQ(2, received->elementCount());
  // The server numbers each connection; the two requests after the loop end must be recorded on
  // different connections.
  EXPECT_NE(received->elementAt(0)->get("connection")->int32Value(),
    received->elementAt(1)->get("connection")->int32Value());
}

/// In a child process: a client held by a static object, with a kept connection and a request under
/// way, goes at exit after everything thread-local; exit status 0 when that went cleanly.
[[noreturn]] void staticClientChild(MainLoop& loop, const std::string& answerUrl, const std::string& stallUrl)
{
  struct Holder
  {
    HttpCommPtr client;
  };
  // Destruction of this client happens during exit(), after the main thread's thread-local objects
  // are gone.
  static Holder holder;   // destroyed by exit(), after the main thread's thread-local objects
  holder.client = HttpCommPtr(new HttpComm(loop));
  auto o = std::make_shared<Outcome>();
  // Exit statuses 2 to 4 tell which step failed; 0 is reached only if the static client, with its
  // kept connection and stalled request, is destroyed during exit() without the process crashing.
  if (!holder.client->startRequest(answerUrl.c_str(), recorder(o), "GET", nullptr)) exit(2);
  if (!runLoopUntil(loop, [&]() { return o->calls > 0; }, requestLimit)) exit(3);
  if (!holder.client->startRequest(stallUrl.c_str(), recorder(o), "GET", nullptr)) exit(4);
  // A predicate that is never true just runs the loop for 100 ms, so the stalled request is well
  // under way when exit() runs.
  runLoopUntil(loop, []() { return false; }, 100 * MilliSecond);
  exit(0);
}

TEST_F(HttpCommTest, ClientHeldByStaticObjectGoesCleanlyAtExit)
{
  const std::string answerUrl = url("/respond?body=x");
  const std::string stallUrl = url("/stall");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) staticClientChild(loop, answerUrl, stallUrl);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // A crash during static destruction would end the child by a signal, and WIFEXITED would then be
  // false.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// MARK: Digest authentication

class HttpCommDigestTest : public HttpCommTest
{
protected:
  /// Authorization headers of the requests the server received since the last reset ("" for none).
  std::vector<std::string> authorizations()
  {
    // One entry per recorded request, in order, "" where no Authorization was sent; index 0 of a
    // challenged exchange is the first try, made without one.
    std::vector<std::string> result;
    JsonObjectPtr list = receivedRequests();
    for (int i = 0; list && i < list->elementCount(); i++) {
      const char* a = list->elementAt(i)->get("headers")->getCString("Authorization");
      result.push_back(a ? a : "");
    }
    return result;
  }
};

TEST_F(HttpCommDigestTest, ChallengeIsAnsweredOnceAndStateKept)
{
  http->setHttpAuthCredentials(testUser, testPassword);
  // A POST with a body, so the retry after the challenge must send the body again as well.
  OutcomePtr o = request("/digest/one", "POST", "payload", "text/plain");
  ASSERT_EQ(nullptr, o->error()) << Error::text(o->error());
  std::vector<std::string> auths = authorizations();
  ASSERT_EQ(2u, auths.size());
  EXPECT_EQ("", auths[0]);
  // The answer to the challenge uses nonce count 1 and picks "auth" from the qop options the
  // server offers; the opaque value is returned unchanged.
  EXPECT_EQ("00000001", authParam(auths[1], "nc"));
  EXPECT_EQ("auth", authParam(auths[1], "qop"));   // offered "auth,auth-int"
  EXPECT_EQ("/digest/one", authParam(auths[1], "uri"));
  EXPECT_EQ("opq", authParam(auths[1], "opaque"));
  JsonObjectPtr received = receivedRequests();
  ASSERT_TRUE(received);
  ASSERT_EQ(2, received->elementCount());
  EXPECT_EQ("payload", received->elementAt(1)->get("body")->stringValue());

  // Nonce state from the first request is kept: the next one authenticates at once with count 2,
  // so only one request reaches the server.
  resetServerRecord();
  o = request("/digest/two");
  ASSERT_EQ(nullptr, o->error()) << Error::text(o->error());
  auths = authorizations();
  ASSERT_EQ(1u, auths.size());
  EXPECT_EQ("00000002", authParam(auths[0], "nc"));
}

TEST_F(HttpCommDigestTest, WithoutCredentialsTheRefusalIsTheAnswer)
{
  // Without credentials the 401 and its body are the outcome, and no retry is made.
  OutcomePtr o = request("/digest/one");
  EXPECT_TRUE(Error::isError(o->error(), WebError::domain(), 401));
  EXPECT_EQ("digest needed", o->text());
  EXPECT_EQ(1u, authorizations().size());
}

TEST_F(HttpCommDigestTest, BasicChallengeIsNotAnswered)
{
  // Credentials are set, yet only a Digest challenge is answered: a Basic one leaves the 401 as
  // the outcome after one request.
  http->setHttpAuthCredentials(testUser, testPassword);
  OutcomePtr o = request("/basic");
  EXPECT_TRUE(Error::isError(o->error(), WebError::domain(), 401));
  EXPECT_EQ(1u, authorizations().size());
}

TEST_F(HttpCommDigestTest, WrongPasswordIsRefusedAfterOneRetry)
{
  // A wrong password costs exactly one retry; the second 401 is the outcome, with no loop of
  // further attempts.
  http->setHttpAuthCredentials(testUser, "wrong");
  OutcomePtr o = request("/digest/one");
  EXPECT_TRUE(Error::isError(o->error(), WebError::domain(), 401));
  EXPECT_EQ(2u, authorizations().size());
}

TEST_F(HttpCommDigestTest, StaleNonceEarnsOneFreshChallenge)
{
  http->setHttpAuthCredentials(testUser, testPassword);
  ASSERT_EQ(nullptr, request("/digest/one")->error());
  // The nonce the client answered with, to compare after the server has changed it.
  const std::string firstNonce = authParam(authorizations().back(), "nonce");
  control("rotate");
  resetServerRecord();
  OutcomePtr o = request("/digest/two");
  ASSERT_EQ(nullptr, o->error()) << Error::text(o->error());
  std::vector<std::string> auths = authorizations();
  ASSERT_EQ(2u, auths.size());
  // The client first reuses its kept nonce with count 2; the server refuses it as stale, and the
  // client answers the fresh challenge once, with the new nonce and the count back at 1.
  EXPECT_EQ(firstNonce, authParam(auths[0], "nonce"));
  EXPECT_EQ("00000002", authParam(auths[0], "nc"));
  EXPECT_NE(firstNonce, authParam(auths[1], "nonce"));
  EXPECT_EQ("00000001", authParam(auths[1], "nc"));
}

TEST_F(HttpCommDigestTest, NextNonceIsUsedForTheNextRequest)
{
  http->setHttpAuthCredentials(testUser, testPassword);
  // Header capture is turned on so the Authentication-Info header with the nextnonce can be read.
  OutcomePtr o = request(*http, url("/digest/one?nextnonce=1"), "GET", nullptr, nullptr, -1, true);
  ASSERT_EQ(nullptr, o->error()) << Error::text(o->error());
  ASSERT_TRUE(http->responseHeaders());
  const std::string info = (*http->responseHeaders())["Authentication-Info"];
  // authParam needs a blank before the name, and this header's value may begin with the name.
  const std::string nextNonce = authParam(" " + info, "nextnonce");
  ASSERT_FALSE(nextNonce.empty());
  resetServerRecord();
  // The next request goes out directly with the nextnonce and count 2, without being challenged
  // again.
  ASSERT_EQ(nullptr, request("/digest/two")->error());
  std::vector<std::string> auths = authorizations();
  ASSERT_EQ(1u, auths.size());
  EXPECT_EQ(nextNonce, authParam(auths[0], "nonce"));
  EXPECT_EQ("00000002", authParam(auths[0], "nc"));
}

TEST_F(HttpCommDigestTest, KeptStateIsDroppedWhenNoAnswerCame)
{
  http->setHttpAuthCredentials(testUser, testPassword);
  ASSERT_EQ(nullptr, request("/digest/one")->error());
  LoopbackPort closed;
  ASSERT_NE(0, closed.number()) << closed.problem();
  // A request that gets no answer at all; it must drop the kept Digest state.
  OutcomePtr failed = request(*http, "http://127.0.0.1:" + closed.service() + "/digest/one");
  ASSERT_TRUE(Error::isError(failed->error(), HttpCommError::domain(), 20000)) << Error::text(failed->error());
  resetServerRecord();
  ASSERT_EQ(nullptr, request("/digest/two")->error());
  std::vector<std::string> auths = authorizations();
  ASSERT_EQ(2u, auths.size());
  EXPECT_EQ("", auths[0]);   // nothing kept: challenged afresh
  // Challenged afresh: the first request goes without Authorization and the answer starts again at
  // count 1.
  EXPECT_EQ("00000001", authParam(auths[1], "nc"));
}

struct ChallengeCase
{
  const char* name;
  const char* challenge;        // the whole WWW-Authenticate value of every answer
  size_t requests;              // sent for the one request
  bool refusedAsStatus;         // the outcome: WebError 401, else HttpCommError 20000 without text
};

// Found by gtest through argument-dependent lookup, so failure messages show the case name instead
// of the struct's raw bytes.
void PrintTo(const ChallengeCase& c, std::ostream* os) { *os << c.name; }

class HttpCommChallengeTest : public HttpCommDigestTest, public ::testing::WithParamInterface<ChallengeCase> {};

TEST_P(HttpCommChallengeTest, AnsweredOnlyWhenItCanBe)
{
  const ChallengeCase& c = GetParam();
  http->setHttpAuthCredentials(testUser, testPassword);
  // The server answers 401 with the case's challenge as its WWW-Authenticate header; encoding
  // turns blanks, quotes, commas and the colon into %XX, so the whole header travels as one query
  // value.
  const std::string path = "/respond?status=401&body=refused&header=" +
    HttpComm::urlEncode(std::string("WWW-Authenticate:") + c.challenge, false);
  OutcomePtr o = request(path);
  ASSERT_EQ(1, o->calls);
  std::vector<std::string> auths = authorizations();
  ASSERT_EQ(c.requests, auths.size());
  EXPECT_EQ("", auths[0]);
  if (c.requests > 1) {
    EXPECT_EQ("r", authParam(auths[1], "realm"));
    EXPECT_EQ("n", authParam(auths[1], "nonce"));
    EXPECT_EQ("00000001", authParam(auths[1], "nc"));
  }
  if (c.refusedAsStatus) {
    EXPECT_TRUE(Error::isError(o->error(), WebError::domain(), 401)) << Error::text(o->error());
    EXPECT_EQ("refused", o->text());
  }
  else {
    ASSERT_TRUE(Error::isError(o->error(), HttpCommError::domain(), 20000)) << Error::text(o->error());
    EXPECT_EQ("", o->error()->message());
    EXPECT_EQ("", o->text());
  }
}

// The scheme name matches regardless of letter case. A challenge without qop or without nonce gets
// no answer; the outcome is then noConnection, with empty message and text, not the 401 and its
// body.
INSTANTIATE_TEST_SUITE_P(Challenges, HttpCommChallengeTest, ::testing::Values(
  ChallengeCase{"SchemeWithoutCase", "DIGEST realm=\"r\", nonce=\"n\", qop=\"auth\"", 2, true},
  ChallengeCase{"WithoutQop", "Digest realm=\"r\", nonce=\"n\"", 1, false},
  ChallengeCase{"WithoutNonce", "Digest realm=\"r\", qop=\"auth\"", 1, false}),
  [](const ::testing::TestParamInfo<ChallengeCase>& info) { return std::string(info.param.name); });

// MARK: HTTPS

/// The HTTPS listeners, in the order they are started.
enum TlsListener { trusted = 0, otherHost = 1, wantsClientCert = 2 };

class HttpsTest : public HttpCommTest
{
protected:

  // Does not run the base SetUp: this server has only TLS listeners and no Digest user, so
  // listener 0 is the trusted HTTPS one.
  void SetUp() override
  {
    testCa = certs.makeCa("testca");
    otherCa = certs.makeCa("otherca");
    ASSERT_FALSE(testCa.empty());
    ASSERT_FALSE(otherCa.empty());
    CertMaker::Issued good = certs.makeCert("testca", "server", {"DNS:localhost", "IP:127.0.0.1"});
    CertMaker::Issued other = certs.makeCert("testca", "otherhost", {"DNS:otherhost"});
    client = certs.makeCert("testca", "client", {}, true);
    ASSERT_FALSE(good.certFile.empty());
    ASSERT_FALSE(other.certFile.empty());
    ASSERT_FALSE(client.pemFile.empty());
    // The third listener also gets the test CA; as ClientCertificateIsPresentedWhenSet shows, it
    // refuses a client that presents no certificate.
    ASSERT_TRUE(server.start(scriptPath(), {
      "https:" + good.certFile + ":" + good.keyFile,
      "https:" + other.certFile + ":" + other.keyFile,
      "https:" + good.certFile + ":" + good.keyFile + ":" + testCa}));
    http = HttpCommPtr(new HttpComm(loop));
    // Saved and cleared, so the "*" check sees only the system store unless a case sets the
    // variable; TearDown puts the saved value back.
    savedCertFile = getenv("SSL_CERT_FILE") ? getenv("SSL_CERT_FILE") : "";
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }

  void TearDown() override
  {
    if (savedCertFile.empty()) unsetenv("SSL_CERT_FILE");
    else setenv("SSL_CERT_FILE", savedCertFile.c_str(), 1);
    HttpCommTest::TearDown();
  }

  std::string httpsUrl(TlsListener listener, const char* host, const std::string& path) const
  {
    // The host part decides both the name the certificate is checked against and the server name
    // sent in the handshake.
    return std::string("https://") + host + ":" + std::to_string(server.port(listener)) + path;
  }

  CertMaker certs;
  std::string testCa;
  std::string otherCa;
  CertMaker::Issued client;
  std::string savedCertFile;
};

struct TlsCase
{
  const char* name;
  TlsListener listener;
  const char* host;
  const char* check;          // "testca", "otherca", "*" or ""
  const char* certFileVar;    // SSL_CERT_FILE: "testca", "otherca" or null
  bool accepted;
};

class HttpsCheckTest : public HttpsTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(HttpsCheckTest, ServerIsVerifiedByChainAndName)
{
  const TlsCase& c = GetParam();
  // "testca" and "otherca" become the generated CA files; "*" and "" pass through unchanged.
  auto caPath = [&](const std::string& which) { return which == "testca" ? testCa : which == "otherca" ? otherCa : which; };
  http->setServerCertCheck(caPath(c.check));
  if (c.certFileVar) setenv("SSL_CERT_FILE", caPath(c.certFileVar).c_str(), 1);
  OutcomePtr o = request(*http, httpsUrl(c.listener, c.host, "/echo"));
  ASSERT_EQ(1, o->calls);
  if (c.accepted) {
    ASSERT_EQ(nullptr, o->error()) << Error::text(o->error());
    JsonObjectPtr echo = echoOf(o);
    ASSERT_TRUE(echo);
    // Only a host name is sent as the server name in TLS, never a literal address, so the echoed
    // name is checked for localhost alone.
    if (std::string(c.host) == "localhost") {
      EXPECT_STREQ("localhost", echo->getCString("sni"));
    }
  }
  else {
    // Every refused TLS handshake comes back as noConnection, with a message of at most 99
    // characters.
    ASSERT_TRUE(Error::isError(o->error(), HttpCommError::domain(), 20000)) << Error::text(o->error());
    EXPECT_LE(o->error()->message().size(), 99u);
  }
}

// "*" accepts the test server only when SSL_CERT_FILE names the test CA; a name mismatch is
// refused by address and by name even with the right CA; an empty check accepts even the
// certificate for another host.
INSTANTIATE_TEST_SUITE_P(Verification, HttpsCheckTest, ::testing::Values(
  TlsCase{"CaFileAcceptsServerByAddress", trusted, "127.0.0.1", "testca", nullptr, true},
  TlsCase{"CaFileAcceptsServerByNameWithSni", trusted, "localhost", "testca", nullptr, true},
  TlsCase{"SystemTrustHonoursCertFileVariable", trusted, "127.0.0.1", "*", "testca", true},
  TlsCase{"SystemTrustAloneRefusesTestCa", trusted, "127.0.0.1", "*", nullptr, false},
  TlsCase{"OtherCaFileRefusesServer", trusted, "127.0.0.1", "otherca", nullptr, false},
  TlsCase{"OtherCaInVariableRefusesServer", trusted, "localhost", "*", "otherca", false},
  TlsCase{"CertificateForOtherHostRefusedByAddress", otherHost, "127.0.0.1", "testca", nullptr, false},
  TlsCase{"CertificateForOtherHostRefusedByName", otherHost, "localhost", "testca", "testca", false},
  TlsCase{"EmptyCheckAcceptsAnyServer", otherHost, "127.0.0.1", "", nullptr, true}),
  [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

TEST_F(HttpsTest, ClientCertificateIsPresentedWhenSet)
{
  http->setServerCertCheck(testCa);
  // Without a client certificate this listener refuses the handshake, giving noConnection; with
  // the PEM file set, the same request succeeds.
  OutcomePtr without = request(*http, httpsUrl(wantsClientCert, "localhost", "/echo"));
  EXPECT_TRUE(Error::isError(without->error(), HttpCommError::domain(), 20000)) << Error::text(without->error());
  http->setClientCertificate(client.pemFile);
  OutcomePtr with = request(*http, httpsUrl(wantsClientCert, "localhost", "/echo"));
  EXPECT_EQ(nullptr, with->error()) << Error::text(with->error());
}

TEST_F(HttpsTest, StreamingOverTls)
{
  http->setServerCertCheck(testCa);
  // Pieces decrypted from the TLS stream must join to the same pattern as over plain HTTP.
  OutcomePtr o = request(*http, httpsUrl(trusted, "localhost", "/stream?size=5000&piece=5000"), "GET", nullptr,
    nullptr, -1, false, true);
  std::string all;
  for (const auto& t : o->texts) all += t;
  EXPECT_EQ(streamPattern(5000), all);
  EXPECT_EQ(nullptr, o->error());
}

// MARK: on the wire: headers, connections, faults

/// The header names of a recorded request, sorted, joined by ",".
std::string headerNames(const JsonObjectPtr& record)
{
  std::vector<std::string> names;
  JsonObjectPtr list = record->get("headerList");
  // Each headerList entry is a [name, value] pair in the order received, repeats included; sorting
  // makes the check independent of the order of sending.
  for (int i = 0; list && i < list->elementCount(); i++) names.push_back(list->elementAt(i)->elementAt(0)->stringValue());
  std::sort(names.begin(), names.end());
  std::string joined;
  // Example: names Host and Content-Length give "Content-Length,Host".
  for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

struct WireCase
{
  const char* name;
  const char* method;
  const char* path;
  size_t bodySize;
  const char* contentType;
  bool callerHeaders;      // the caller sets "Accept" and "Connection"
  bool credentials;        // Digest credentials set: the last request carries the Authorization
  const char* names;       // of the last request's headers, sorted
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class HttpCommWireTest : public HttpCommTest, public ::testing::WithParamInterface<WireCase> {};

// Only the headers of the request format and the caller's go out: none that libcurl adds itself
// ("Accept: */*", "Expect", "User-Agent", "Transfer-Encoding", "Connection").
TEST_P(HttpCommWireTest, RequestCarriesOnlyItsOwnHeaders)
{
  const WireCase& c = GetParam();
  if (c.callerHeaders) {
    http->addRequestHeader("Accept", "application/x-test");
    http->addRequestHeader("Connection", "close");
  }
  if (c.credentials) http->setHttpAuthCredentials(testUser, testPassword);
  const std::string body(c.bodySize, 'b');
  OutcomePtr o = request(c.path, c.method, c.bodySize ? body.c_str() : nullptr, c.contentType);
  ASSERT_EQ(nullptr, o->error()) << Error::text(o->error());
  JsonObjectPtr received = receivedRequests();
  ASSERT_TRUE(received);
  ASSERT_GE(received->elementCount(), 1);
  JsonObjectPtr last = received->elementAt(received->elementCount() - 1);
  // The exact set of header names, so any header added beyond these makes the test fail.
  EXPECT_EQ(c.names, headerNames(last));
  JsonObjectPtr headers = last->get("headers");
  EXPECT_EQ("127.0.0.1:" + std::to_string(server.port(0)), headers->get("Host")->stringValue());
  // Content-Length goes out for every case, "0" included.
  EXPECT_EQ(std::to_string(c.bodySize), headers->get("Content-Length")->stringValue());
  if (c.bodySize) {
    EXPECT_EQ(c.contentType, headers->get("Content-Type")->stringValue());
  }
  if (c.callerHeaders) {
    EXPECT_EQ("application/x-test", headers->get("Accept")->stringValue());
    EXPECT_EQ("close", headers->get("Connection")->stringValue());
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, HttpCommWireTest, ::testing::Values(
  WireCase{"GetWithoutBody", "GET", "/echo", 0, nullptr, false, false, "Content-Length,Host"},
  WireCase{"PostWithBody", "POST", "/echo", 20, "text/plain", false, false, "Content-Length,Content-Type,Host"},
  WireCase{"PutOfTwoMegabytes", "PUT", "/echo", 2 * 1024 * 1024, "application/octet-stream", false, false,
    "Content-Length,Content-Type,Host"},
  WireCase{"CallerHeaders", "GET", "/echo", 0, nullptr, true, false, "Accept,Connection,Content-Length,Host"},
  WireCase{"DigestAnswer", "GET", "/digest/wire", 0, nullptr, false, true, "Authorization,Content-Length,Host"}),
  [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

/// Whether the loop served other work while a request was under way: a timer due soon, and a
/// socket that the timer makes readable.
class LoopProbe
{
public:
  explicit LoopProbe(MainLoop& loop) : loop(loop)
  {
    // Non-blocking, so the read loop below stops once the pair is empty instead of blocking the
    // loop; if the pair cannot be made, nothing is watched and served stays false.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return;
    loop.watchFd(fds[0], POLLIN, [this](int fd, int) {
      char c;
      while (read(fd, &c, 1) > 0) socketServed = true;
      return true;
    });
    // Due after 50 ms, while the request under test is still running; its write is what makes the
    // watched end readable.
    ticket = loop.scheduleOnce([this](MLTimer&, MicroSeconds) {
      // Marks the timer as fired, so the destructor no longer hands its ticket to cancelTimer.
      ticket = 0;
      timerRan = true;
      if (write(fds[1], "x", 1) != 1) timerRan = false;
    }, 50 * MilliSecond);
  }

  ~LoopProbe()
  {
    loop.cancelTimer(ticket);
    if (fds[0] >= 0) {
      loop.unwatchFd(fds[0]);
      close(fds[0]);
      close(fds[1]);
    }
  }

  LoopProbe(const LoopProbe&) = delete;
  LoopProbe& operator=(const LoopProbe&) = delete;

  // True only when both the timer and the fd watch have run: the loop served other work.
  bool served() const { return timerRan && socketServed; }

private:
  MainLoop& loop;
  int fds[2] = {-1, -1};
  TimerTicket ticket = 0;
  bool timerRan = false;
  bool socketServed = false;
};

/// A plain and a TLS listener of one server; the parameter picks one.
class HttpCommBothTest : public HttpCommTest
{
protected:
  void SetUp() override
  {
    testCa = certs.makeCa("testca");
    ASSERT_FALSE(testCa.empty()) << "cannot make a test CA (openssl)";
    CertMaker::Issued cert = certs.makeCert("testca", "server", {"IP:127.0.0.1"});
    ASSERT_FALSE(cert.certFile.empty());
    ASSERT_TRUE(server.start(scriptPath(), {"http", "https:" + cert.certFile + ":" + cert.keyFile}));
    http = HttpCommPtr(new HttpComm(loop));
    http->setServerCertCheck(testCa);
  }

  std::string testUrl(bool tls, const std::string& path) const
  {
    // The listener index follows the transport, so the same path can be asked over either one.
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port(tls ? 1 : 0)) + path;
  }

  /// The requests the listener recorded (requests to both land in one record), oldest first.
  std::vector<JsonObjectPtr> records()
  {
    std::vector<JsonObjectPtr> result;
    JsonObjectPtr list = receivedRequests();
    // Control requests go through the plain listener, which works for the TLS cases too.
    EXPECT_TRUE(list) << "no record from the test server";
    for (int i = 0; list && i < list->elementCount(); i++) result.push_back(list->elementAt(i));
    return result;
  }

  static int connectionOf(const JsonObjectPtr& record) { return record->get("connection")->int32Value(); }

  CertMaker certs;
  std::string testCa;
};

class HttpCommReuseTest : public HttpCommBothTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HttpCommReuseTest, ConsecutiveRequestsShareOneConnection)
{
  const bool tls = GetParam();
  EXPECT_EQ("a", request(*http, testUrl(tls, "/respond?body=a"))->text());
  OutcomePtr b = request(*http, testUrl(tls, "/echo"), "POST", "body", "text/plain");
  ASSERT_EQ(nullptr, b->error()) << Error::text(b->error());
  EXPECT_EQ("c", request(*http, testUrl(tls, "/respond?body=c"))->text());
  std::vector<JsonObjectPtr> received = records();
  ASSERT_EQ(3u, received.size());
  // The server numbers connections: all three requests, the POST with its body included, share the
  // kept-alive connection of the first.
  EXPECT_EQ(connectionOf(received[0]), connectionOf(received[1]));
  EXPECT_EQ(connectionOf(received[0]), connectionOf(received[2]));
}

// A server that ends its side of a kept connection without saying so in its answer, as when its
// keep-alive runs out: the next request goes over a new connection, whether the close has come in
// by then or not.
TEST_P(HttpCommReuseTest, ServerThatClosesBetweenRequestsIsReconnected)
{
  const bool tls = GetParam();
  for (int round = 0; round < 6; round++) {
    // close=1 makes the server close after answering without saying so in the answer.
    OutcomePtr o = request(*http, testUrl(tls, "/respond?close=1&body=" + std::to_string(round)));
    ASSERT_EQ(nullptr, o->error()) << round << ": " << Error::text(o->error());
    EXPECT_EQ(std::to_string(round), o->text());
    // Odd rounds pause 50 ms so that the close has come in; even rounds start the next request at
    // once. Both must open a new connection without error.
    if (round % 2) runLoopUntil(loop, []() { return false; }, 50 * MilliSecond);
  }
  std::vector<JsonObjectPtr> received = records();
  ASSERT_EQ(6u, received.size());
  for (size_t i = 1; i < received.size(); i++) EXPECT_NE(connectionOf(received[i - 1]), connectionOf(received[i]));
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpCommReuseTest, ::testing::Values(false, true),
  [](const ::testing::TestParamInfo<bool>& info) { return std::string(info.param ? "Tls" : "Plain"); });

struct FaultCase
{
  const char* name;
  const char* path;
  ErrorCode code;
  const char* messagePrefix;
  const char* partialText;   // the answer's text begins with it
  size_t maxText;            // and is no longer
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class HttpCommFaultTest : public HttpCommBothTest, public ::testing::WithParamInterface<std::tuple<FaultCase, bool>> {};

// A faulty server never holds up the loop, ends the request after the client's limit with the error
// that tells what went wrong, and the client goes on working.
TEST_P(HttpCommFaultTest, FaultyServerEndsInErrorWhileTheLoopGoesOn)
{
  const FaultCase& c = std::get<0>(GetParam());
  const bool tls = std::get<1>(GetParam());
  // No timeout is set, so this idle limit governs the head and each buffer-size part of the body.
  http->setIdleLimit(300 * MilliSecond);
  // Made before the request starts, so its 50 ms timer falls while the faulty server holds the
  // request.
  LoopProbe probe(loop);
  auto o = std::make_shared<Outcome>();
  bool loopServedMeanwhile = false;
  ASSERT_TRUE(http->startRequest(testUrl(tls, c.path).c_str(), [&, o](const std::string& text, ErrorPtr error) {
    // Read at the moment of completion: the loop must have run the probe's timer and watch while
    // the request was pending.
    loopServedMeanwhile = probe.served();
    recorder(o)(text, error);
  }, "GET", nullptr));
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return o->calls > 0; }, requestLimit));
  ASSERT_EQ(1, o->calls);
  EXPECT_TRUE(loopServedMeanwhile);
  ASSERT_TRUE(Error::isError(o->error(), HttpCommError::domain(), c.code)) << Error::text(o->error());
  // The message must begin with the prefix: find returning 0 means the prefix is at the start.
  EXPECT_EQ(0u, o->error()->message().find(c.messagePrefix)) << o->error()->message();
  EXPECT_EQ(0u, o->text().find(c.partialText)) << o->text();
  EXPECT_LE(o->text().size(), c.maxText);
  EXPECT_EQ("next", request(*http, testUrl(tls, "/respond?body=next"))->text());
}

// A trickling server is never silent for the whole limit, yet still ends in timeout, with only the
// first bytes in; a server that closes in the body leaves exactly its 10 bytes sent.
INSTANTIATE_TEST_SUITE_P(Faults, HttpCommFaultTest, ::testing::Combine(::testing::Values(
  FaultCase{"NeverAnswers", "/stall", 10002, "HTTP read error: timeout", "", 0},
  FaultCase{"Trickles", "/trickle?size=200&interval=100", 10002, "HTTP read error: timeout", "0", 9},
  FaultCase{"StopsInTheBody", "/stall?head=1&first=partial", 10002, "HTTP read error: timeout", "partial", 7},
  FaultCase{"ClosesInTheBody", "/cut?size=1000&sent=10&pause=200", 10002, "HTTP read error: ", "0123456789", 10}),
  ::testing::Values(false, true)),
  [](const ::testing::TestParamInfo<std::tuple<FaultCase, bool>>& info) {
    // The name of each case gains its transport, e.g. "NeverAnswersTls".
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Tls" : "Plain");
  });

// MARK: URL helpers

struct EncodeCase
{
  const char* name;
  const char* text;
  bool spaceAsPlus;
  const char* encoded;
};

class UrlEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(UrlEncodeTest, KeepsOnlyLettersAndDigits)
{
  // Even the characters "-._~" are encoded; only letters and digits stay, and each byte of a
  // multibyte character becomes its own upper-case %XX.
  EXPECT_EQ(GetParam().encoded, HttpComm::urlEncode(GetParam().text, GetParam().spaceAsPlus));
}

INSTANTIATE_TEST_SUITE_P(Texts, UrlEncodeTest, ::testing::Values(
  EncodeCase{"Plain", "abcXYZ019", false, "abcXYZ019"},
  EncodeCase{"SpaceAsPlus", "a b", true, "a+b"},
  EncodeCase{"SpaceEncoded", "a b", false, "a%20b"},
  EncodeCase{"Reserved", "a&b=c/d?e", true, "a%26b%3Dc%2Fd%3Fe"},
  EncodeCase{"UnreservedToo", "-._~", true, "%2D%2E%5F%7E"},
  EncodeCase{"Utf8Bytes", "\xc3\xa4", true, "%C3%A4"}),
  [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(HttpCommFormTest, AppendFormValueJoinsWithAmpersand)
{
  std::string data;
  HttpComm::appendFormValue(data, "grant_type", "refresh_token");
  HttpComm::appendFormValue(data, "client id", "a&b");
  // Key and value are both encoded with blanks as '+'; '_' becomes %5F, and '&' goes only between
  // pairs.
  EXPECT_EQ("grant%5Ftype=refresh%5Ftoken&client+id=a%26b", data);
}

struct LogUrlCase
{
  const char* name;
  const char* url;
  const char* logged;
};

class UrlForLogTest : public ::testing::TestWithParam<LogUrlCase> {};

TEST_P(UrlForLogTest, LeavesOutSecrets)
{
  // Query, fragment and user information are dropped; an '@' inside the query is not taken as user
  // information, and a null URL gives "".
  EXPECT_EQ(GetParam().logged, HttpComm::urlForLog(GetParam().url));
}

INSTANTIATE_TEST_SUITE_P(Urls, UrlForLogTest, ::testing::Values(
  LogUrlCase{"Plain", "http://gw:8080/Rest/", "http://gw:8080/Rest/"},
  LogUrlCase{"Query", "https://api.example/api/getdata?access_token=secret", "https://api.example/api/getdata"},
  LogUrlCase{"Fragment", "http://h/p#frag", "http://h/p"},
  LogUrlCase{"UserInfo", "http://user:pw@h/p?x=1", "http://h/p"},
  LogUrlCase{"AtInQuery", "http://h/p?mail=a@b", "http://h/p"},
  LogUrlCase{"Null", nullptr, ""}),
  [](const ::testing::TestParamInfo<LogUrlCase>& info) { return std::string(info.param.name); });

} // namespace
