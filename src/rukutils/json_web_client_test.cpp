/*
 * Checks JsonWebClient against a local HTTP test server script, with the client on the test
 * thread's main loop. Each request's callback writes into a shared Answer, and the test runs the
 * loop until that callback has been called or a time limit passes. The parameterized cases cover
 * how answer bodies and HTTP statuses turn into a decoded value and an error. The other tests
 * cover the headers sent, refusing an overlapping request, transport failure, cancelling (also
 * from inside a callback) and what gets logged.
 */
#include "rukutils/json_web_client.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "http_test_server.hpp"
#include "log_capture.hpp"
#include "loopback_port.hpp"
#include "rukutils/logger.hpp"
#include "test_loop.hpp"

using namespace ruk;

namespace {

// How long waitFor runs the loop before the expectation fails; a request that was refused waits
// all of it.
constexpr MicroSeconds requestLimit = 20 * Second;

// calls lets tests tell "called once" from "never called", since json and error are both null on a
// cancelled request and on an empty answer.
struct Answer
{
  int calls = 0;
  JsonObjectPtr json;
  ErrorPtr error;
};
using AnswerPtr = std::shared_ptr<Answer>;

// The lambda holds its own share of answer, so the Answer stays alive for as long as the client
// keeps the callback, even after the test's local pointer is gone.
JsonWebClientCallback recorder(const AnswerPtr& answer)
{
  return [answer](JsonObjectPtr json, ErrorPtr error) {
    answer->calls++;
    answer->json = json;
    answer->error = error;
  };
}

class JsonWebClientTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Fails SetUp at once when the script cannot start, so no test waits out requestLimit against
    // a missing server.
    ASSERT_TRUE(server.start(std::string(RUK_TEST_SUPPORT_DIR) + "/http_test_server.py", {"http"}));
    client = JsonWebClientPtr(new JsonWebClient(loop));
  }

  std::string url(const std::string& path) const
  {
    return "http://127.0.0.1:" + std::to_string(server.port(0)) + path;
  }

  AnswerPtr waitFor(const AnswerPtr& answer)
  {
    // EXPECT rather than ASSERT, so the caller's own checks on calls still run and report what
    // arrived.
    EXPECT_TRUE(runLoopUntil(loop, [&]() { return answer->calls > 0; }, requestLimit));
    return answer;
  }

  AnswerPtr requestJson(const std::string& path, const char* method = "GET", JsonObjectPtr body = nullptr,
    const char* contentType = nullptr)
  {
    auto answer = std::make_shared<Answer>();
    // A refused request fails here but still waits, so the test then takes the full requestLimit.
    EXPECT_TRUE(client->requestJson(url(path).c_str(), recorder(answer), method, body, contentType));
    return waitFor(answer);
  }

  // Callbacks run only while runLoopUntil drives this loop.
  MainLoop& loop = MainLoop::forCurrentThread();
  HttpTestServer server;
  JsonWebClientPtr client;
};

struct AnswerCase
{
  const char* name;
  const char* path;
  const char* json;            // expected answer's JSON text; null: no answer
  const char* errorDomain;     // null: no error
  int errorCode;
  const char* messagePrefix;   // the error message begins with it
};

class JsonWebClientAnswerTest : public JsonWebClientTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(JsonWebClientAnswerTest, AnswerIsDecoded)
{
  const AnswerCase& c = GetParam();
  AnswerPtr a = requestJson(c.path);
  ASSERT_EQ(1, a->calls);
  if (c.json) {
    ASSERT_TRUE(a->json);
    EXPECT_EQ(c.json, a->json->toText());
  }
  else {
    EXPECT_FALSE(a->json);
  }
  if (c.errorDomain) {
    ASSERT_TRUE(Error::isError(a->error, c.errorDomain, c.errorCode)) << Error::text(a->error);
    // find returns 0 only when the message starts with the prefix, so an empty prefix accepts any
    // message.
    EXPECT_EQ(0u, a->error->message().find(c.messagePrefix)) << a->error->message();
  }
  else {
    EXPECT_EQ(nullptr, a->error) << Error::text(a->error);
  }
}

// Bodies are percent-encoded for /respond. Trailing text after the first value is ignored. An
// empty or cut-off body gives neither an answer nor an error. Non-JSON under a 500 status extends
// the WebError message rather than replacing the error.
INSTANTIATE_TEST_SUITE_P(Answers, JsonWebClientAnswerTest, ::testing::Values(
  AnswerCase{"Object", "/respond?body=%7B%22a%22%3A1%7D", "{\"a\":1}", nullptr, 0, ""},
  AnswerCase{"FirstValueOnly", "/respond?body=%5B1%5D%20trailing", "[1]", nullptr, 0, ""},
  AnswerCase{"BareNumber", "/respond?body=42", "42", nullptr, 0, ""},
  AnswerCase{"EmptyBody", "/respond?body=", nullptr, nullptr, 0, ""},
  AnswerCase{"CutOffObject", "/respond?body=%7B%22a%22%3A", nullptr, nullptr, 0, ""},
  AnswerCase{"NotJson", "/respond?body=%3Chtml%3E", nullptr, "JsonObject", json_tokener_error_parse_unexpected, ""},
  AnswerCase{"ErrorStatusWithJson", "/respond?status=500&body=%7B%22e%22%3A2%7D", "{\"e\":2}", "WebError", 500,
    "HTTP non-ok status"},
  AnswerCase{"ErrorStatusWithoutJson", "/respond?status=500&body=oops", nullptr, "WebError", 500,
    "JSON cannot be decoded, probably due to: HTTP non-ok status"}),
  [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(JsonWebClientTest, SendsBodyAsJsonText)
{
  JsonObjectPtr body = JsonObject::newJsonObject();
  body->add("state", JsonObject::newInt32(3));
  AnswerPtr a = requestJson("/echo", "PUT", body);
  ASSERT_EQ(nullptr, a->error) << Error::text(a->error);
  ASSERT_TRUE(a->json);
  EXPECT_EQ("PUT", a->json->get("method")->stringValue());
  // The echo returns the body as the server received it, so the client is expected to send the
  // compact text, toText(0).
  EXPECT_EQ(body->toText(0), a->json->get("body")->stringValue());
  ASSERT_TRUE(a->json->get("headers"));
  EXPECT_STREQ("application/json; charset=UTF-8", a->json->get("headers")->getCString("Content-Type"));
}

TEST_F(JsonWebClientTest, ExplicitContentTypeIsSent)
{
  AnswerPtr a = requestJson("/echo", "PUT", JsonObject::newInt32(1), "application/vnd.test+json");
  ASSERT_TRUE(a->json);
  ASSERT_TRUE(a->json->get("headers"));
  EXPECT_STREQ("application/vnd.test+json", a->json->get("headers")->getCString("Content-Type"));
}

TEST_F(JsonWebClientTest, RawBodyGoesAsForm)
{
  auto answer = std::make_shared<Answer>();
  ASSERT_TRUE(client->requestReturningJson(url("/echo").c_str(), recorder(answer), "POST", "a=1&b=2"));
  AnswerPtr a = waitFor(answer);
  ASSERT_TRUE(a->json);
  EXPECT_EQ("a=1&b=2", a->json->get("body")->stringValue());
  ASSERT_TRUE(a->json->get("headers"));
  EXPECT_STREQ("application/x-www-form-urlencoded", a->json->get("headers")->getCString("Content-Type"));
}

TEST_F(JsonWebClientTest, SecondRequestIsRefusedAndFirstAnswersItsOwnCallback)
{
  auto first = std::make_shared<Answer>();
  auto second = std::make_shared<Answer>();
  ASSERT_TRUE(client->requestJson(url("/respond?body=1").c_str(), recorder(first), "GET", nullptr));
  // Refused while the first request runs; the second callback must never be called, and the first
  // keeps its own callback.
  EXPECT_FALSE(client->requestJson(url("/respond?body=2").c_str(), recorder(second), "GET", nullptr));
  waitFor(first);
  ASSERT_TRUE(first->json);
  EXPECT_EQ(1, first->json->int32Value());
  EXPECT_EQ(0, second->calls);
}

TEST_F(JsonWebClientTest, TransportFailureGivesNoAnswer)
{
  LoopbackPort closed;   // held, never listening: connections to it are refused
  ASSERT_NE(0, closed.number()) << closed.problem();
  auto answer = std::make_shared<Answer>();
  ASSERT_TRUE(client->requestJson(("http://127.0.0.1:" + closed.service() + "/x").c_str(),
    recorder(answer), "GET", nullptr));
  waitFor(answer);
  EXPECT_FALSE(answer->json);
  // Only the error's domain and code are checked; no answer object may accompany a transport
  // failure.
  EXPECT_TRUE(Error::isError(answer->error, "HttpComm", 20000)) << Error::text(answer->error);
}

TEST_F(JsonWebClientTest, CancelledRequestCallsNothing)
{
  auto answer = std::make_shared<Answer>();
  ASSERT_TRUE(client->requestJson(url("/stall").c_str(), recorder(answer), "GET", nullptr));
  client->cancelRequest();
  // Gives a stray callback 100 ms to show up, then checks that the client accepts a new request
  // after the cancel.
  runLoopUntil(loop, [&]() { return answer->calls > 0; }, 100 * MilliSecond);
  EXPECT_EQ(0, answer->calls);
  AnswerPtr next = requestJson("/respond?body=true");
  ASSERT_TRUE(next->json);
  EXPECT_TRUE(next->json->boolValue());
}

TEST_F(JsonWebClientTest, NewRequestFromInsideCallbackCanBeCancelledThere)
{
  auto first = std::make_shared<Answer>();
  auto second = std::make_shared<Answer>();
  JsonWebClient* c = client.get();
  const std::string secondUrl = url("/stall");
  // Starting a request from inside a completion callback must be accepted, and cancelling it there
  // must leave the client idle.
  ASSERT_TRUE(client->requestJson(url("/respond?body=1").c_str(), [=](JsonObjectPtr json, ErrorPtr error) {
    recorder(first)(json, error);
    EXPECT_TRUE(c->requestJson(secondUrl.c_str(), recorder(second), "GET", nullptr));
    c->cancelRequest();
  }, "GET", nullptr));
  waitFor(first);
  runLoopUntil(loop, [&]() { return second->calls > 0; }, 100 * MilliSecond);
  EXPECT_EQ(0, second->calls);
  // The cancel issued inside the callback must not be undone by the first request's completion
  // handling.
  EXPECT_FALSE(client->requestInProgress());
  AnswerPtr next = requestJson("/respond?body=2");
  ASSERT_TRUE(next->json);
  EXPECT_EQ(2, next->json->int32Value());
}

TEST_F(JsonWebClientTest, CompletionIsLoggedAsWorkerSignal)
{
  LogCapture log;
  AnswerPtr a = requestJson("/respond?body=1");
  ASSERT_EQ(1, a->calls);
  // Exactly one signal line and one exit line per completed request.
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "HttpComm: Received signal from child thread: 1")) << log.text();
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "- HTTP subthread exited - request completed"));
}

struct CapturedLines
{
  // The mutex serializes appends from whichever thread calls the handler.
  std::mutex mutex;
  std::vector<std::string> lines;
};

void captureLine(void* context, int, const char*, const char* line)
{
  auto* captured = static_cast<CapturedLines*>(context);
  std::lock_guard<std::mutex> lock(captured->mutex);
  captured->lines.push_back(line);
}

TEST_F(JsonWebClientTest, LogLinesLeaveOutTheQuery)
{
  CapturedLines captured;
  const int savedLevel = theLogger.getLogLevel();
  // Debug level is needed for the request line to be logged; the old level and handler are
  // restored before captured goes out of scope.
  theLogger.setLogLevel(LOG_DEBUG_LVL);
  theLogger.setLogHandler(captureLine, &captured);
  AnswerPtr a = requestJson("/respond?body=%7B%7D&access_token=secret");
  theLogger.setLogHandler(nullptr, nullptr);
  theLogger.setLogLevel(savedLevel);
  ASSERT_EQ(nullptr, a->error) << Error::text(a->error);
  bool sawRequestLine = false;
  for (const auto& line : captured.lines) {
    // The query's token must appear in no logged line, while the request line still shows the URL
    // up to the path, followed by a colon.
    EXPECT_EQ(std::string::npos, line.find("secret")) << line;
    if (line.find("JsonWebClient: -> sending GET JSON request to " + url("/respond") + ":") == 0) sawRequestLine = true;
  }
  EXPECT_TRUE(sawRequestLine);
}

} // namespace
