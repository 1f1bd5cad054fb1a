/*
 * Drives WebOperation through a Client<HttpComm> against a local HTTPS test server, so every
 * request takes the real transport. The server runs from a script, with a certificate issued by a
 * test CA. TestOperation sends one URL per send, so a restart after renewal can reach a different
 * endpoint. Renewal records or answers the calls of the authorisation functor, and the result
 * callback writes into a shared Result that counts its calls. Tests run the main loop until a
 * result arrives or answerLimit passes. Tests that need deadlines switch to a virtual clock
 * through useTestClock.
 */
#include "web_operation.hpp"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cert_maker.hpp"
#include "http_test_server.hpp"
#include "log_capture.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/operation_queue.hpp"
#include "test_loop.hpp"
#include "web_client.hpp"

using namespace ruk;

namespace {

// The longest real time a test waits for an event, so a broken test fails instead of hanging.
constexpr MicroSeconds answerLimit = 20 * Second;

using TestClient = Client<HttpComm>;
using TestClientPtr = boost::intrusive_ptr<TestClient>;

// calls counts the result callback's calls; the tests expect at most one.
struct Result
{
  int calls = 0;
  std::string text;
  ErrorPtr error;
};
using ResultPtr = std::shared_ptr<Result>;

/// What a subclass makes of a whole answer; empty: the answer's own error.
using AnswerJudge = std::function<ErrorPtr(const std::string& answer, ErrorPtr answerError)>;

/// Sends its targets one after the other: the first on the first initiation, the next after each restart.
class TestOperation : public WebOperation<TestClient>
{
public:
  // The URL starts empty, because sendRequest picks it from urls on each send.
  TestOperation(TestClient& client, std::vector<std::string> urls, bool stream, ResultPtr result,
    WebOperationAuthFunctor authFunctor, AnswerJudge judge = nullptr) :
    WebOperation(client, httpGet, "", "",
      [result](const std::string& text, ErrorPtr error) {
        result->calls++;
        result->text = text;
        result->error = error;
      },
      std::move(authFunctor)),
    urls(std::move(urls)),
    stream(stream),
    judge(std::move(judge))
  {}

  int sends = 0;

protected:
  void sendRequest() override
  {
    // The index stops at the last URL. With two URLs, sends 0 picks the first, and sends 1 and any
    // later send pick the second.
    url = urls[std::min<size_t>(static_cast<size_t>(sends), urls.size() - 1)];
    sends++;
    issueRequest("application/json", false, stream);
  }

  ErrorPtr answerOutcome(const std::string& answer, ErrorPtr answerError) override
  {
    // Without a judge, the answer's own error is the outcome.
    return judge ? judge(answer, answerError) : answerError;
  }

private:
  std::vector<std::string> urls;
  bool stream;
  AnswerJudge judge;
};
using TestOperationPtr = boost::intrusive_ptr<TestOperation>;

/// An authorisation functor that counts its calls and keeps the retry callback for the test.
struct Renewal
{
  int calls = 0;
  StatusCallback retry;

  // The lambda captures this, so the Renewal must outlive every renewal it starts. retry is kept
  // so the test can answer it later.
  WebOperationAuthFunctor functor()
  {
    return [this](StatusCallback r) {
      calls++;
      retry = std::move(r);
    };
  }
  /// Answers every renewal at once with the outcome.
  WebOperationAuthFunctor answering(ErrorPtr outcome)
  {
    // The answer comes synchronously, so the restart or abort runs inside the operation's
    // handleResponse, before isAuthPending returns.
    return [this, outcome](StatusCallback r) {
      calls++;
      r(outcome);
    };
  }
};

class WebOperationTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ca = certs.makeCa("webca");
    CertMaker::Issued cert = certs.makeCert("webca", "server", {"IP:127.0.0.1"});
    ASSERT_FALSE(cert.certFile.empty()) << "cannot make test certificates";
    ASSERT_TRUE(server.start(std::string(RUK_TEST_SUPPORT_DIR) + "/http_test_server.py",
      {"https:" + cert.certFile + ":" + cert.keyFile}));
    client = TestClientPtr(new TestClient());
    // The client trusts only the test CA.
    client->httpComm.setServerCertCheck(ca);
  }

  // Ends any operation still queued before the fixture's members are destroyed.
  void TearDown() override { client->terminate(); }

  /// The virtual clock from here on, with a client whose queue runs on it.
  void useTestClock()
  {
    // The old client is terminated first, so no operation of it runs on into the virtual clock.
    client->terminate();
    testClock = std::make_unique<ScopedTestClock>();
    client = TestClientPtr(new TestClient());
    client->httpComm.setServerCertCheck(ca);
  }

  std::string url(const std::string& path) const
  {
    // The port of the server's first listener.
    return "https://127.0.0.1:" + std::to_string(server.port(0)) + path;
  }

  /// An operation whose authorisation is refused; its renewal starts a request of its own on the shared
  /// transport, which stalls, and keeps the retry callback in renewal.
  TestOperationPtr startRefusedWithRenewalUnderWay(Renewal& renewal)
  {
    // While the operation waits for renewal, the renewal starts a request of its own on the shared
    // transport. The tests then check that ending the operation does not cancel that request.
    return start({"/respond?status=403&body=no"}, false, [this, &renewal](StatusCallback retry) {
      renewal.calls++;
      renewal.retry = std::move(retry);
      client->httpComm.startRequest(url("/stall").c_str(), [](const std::string&, ErrorPtr) {}, "POST", "x");
    });
  }

  TestOperationPtr start(std::vector<std::string> paths, bool stream, WebOperationAuthFunctor authFunctor = nullptr,
    MicroSeconds timeout = 0)
  {
    // Paths become full URLs on the test server.
    for (auto& path : paths) path = url(path);
    TestOperationPtr op(new TestOperation(*client, paths, stream, result, std::move(authFunctor), judge));
    op->setTimeout(timeout);
    // The queue initiates the operation at once, so its request is already started when start
    // returns.
    client->enqueueAndProcess(op);
    return op;
  }

  // Returns false when answerLimit passes before any result arrives.
  bool waitForResult() { return runLoopUntil(loop, [&]() { return result->calls > 0; }, answerLimit); }

  MainLoop& loop = MainLoop::forCurrentThread();
  CertMaker certs;
  std::string ca;
  HttpTestServer server;
  TestClientPtr client;
  // It is read when start builds an operation, so it must be set before start.
  AnswerJudge judge;   // of the operations started from here on
  ResultPtr result = std::make_shared<Result>();
  std::unique_ptr<ScopedTestClock> testClock;
};

// MARK: collecting answers

struct AnswerCase
{
  const char* name;
  const char* path;
  bool stream;
  size_t length;      // of the expected text
  const char* start;  // the text begins with it
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
class WebOperationAnswerTest : public WebOperationTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(WebOperationAnswerTest, CompletesWithTheWholeAnswerOnce)
{
  const AnswerCase& c = GetParam();
  start({c.path}, c.stream);
  ASSERT_TRUE(waitForResult());
  EXPECT_EQ(nullptr, result->error) << Error::text(result->error);
  EXPECT_EQ(c.length, result->text.size());
  // find returning 0 means the text begins with start.
  EXPECT_EQ(0u, result->text.find(c.start));
  // nothing more arrives later
  runLoopUntil(loop, []() { return false; }, 100 * MilliSecond);
  EXPECT_EQ(1, result->calls);
}

INSTANTIATE_TEST_SUITE_P(Answers, WebOperationAnswerTest, ::testing::Values(
  AnswerCase{"PlainEmpty", "/respond?body=", false, 0, ""},
  AnswerCase{"Plain", "/respond?body=abc", false, 3, "abc"},
  AnswerCase{"StreamedEmpty", "/respond?body=", true, 0, ""},
  // 2048-byte pieces: the pieces are appended in order
  AnswerCase{"StreamedInPieces", "/stream?size=10000&piece=1500", true, 10000, "abcdefghijklmnopqrstuvwxyzabc"}),
  [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(WebOperationTest, StreamedPiecesAreCollectedInOrder)
{
  // The server's text is the alphabet repeated, sent here in small pieces.
  start({"/stream?size=10000&piece=700"}, true);
  ASSERT_TRUE(waitForResult());
  ASSERT_EQ(10000u, result->text.size());
  for (size_t i = 0; i < result->text.size(); i++) {
    // Character i is 'a' + i mod 26; for example, i = 27 gives 'b'.
    ASSERT_EQ(static_cast<char>('a' + i % 26), result->text[i]) << "at " << i;
  }
}

TEST_F(WebOperationTest, HttpErrorStatusComesWithItsText)
{
  start({"/respond?status=500&body=broken"}, false);
  ASSERT_TRUE(waitForResult());
  // The 500 status becomes the error, and the body is still delivered, because the response is
  // collected whatever the status.
  EXPECT_TRUE(Error::isError(result->error, WebError::domain(), 500)) << Error::text(result->error);
  EXPECT_EQ("broken", result->text);
}

// MARK: authorisation renewal

TEST_F(WebOperationTest, RefusalRenewsOnceOnTheFinalDeliveryThenSendsAgain)
{
  LogCapture log;
  Renewal renewal;
  // a refusal long enough to arrive in several pieces
  const std::string refusal = "/respond?status=403&body=" + std::string(7000, 'x');
  // The first URL is refused; after the restart, the second one answers.
  TestOperationPtr op = start({refusal, "/respond?body=fresh"}, true, renewal.functor());
  // functor() keeps retry without answering, so the operation waits in renewal with the result
  // callback not yet called.
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return renewal.calls > 0; }, answerLimit));
  // the remaining pieces and the final delivery all came in before the renewal was asked for
  EXPECT_GE(log.count(LOG_DEBUG_LVL, "- Processing Http response"), 4) << log.text();
  // The refused request has already ended on the transport, so the renewal finds it free.
  EXPECT_FALSE(client->httpComm.requestInProgress());
  // isAuthPending returned before the operation completed, so no result was delivered.
  EXPECT_EQ(0, result->calls);
  // A successful renewal restarts the operation, and the queue initiates it again with the second
  // URL.
  renewal.retry(ErrorPtr());
  ASSERT_TRUE(waitForResult());
  EXPECT_EQ(1, renewal.calls);
  EXPECT_EQ(2, op->sends);
  EXPECT_EQ(nullptr, result->error) << Error::text(result->error);
  EXPECT_EQ("fresh", result->text);   // nothing of the refusal
  // There was exactly one restart.
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "- Restarting operation"));
}

TEST_F(WebOperationTest, WholeAnswerTellsARefusalThatNoRenewalLifts)
{
  Renewal renewal;
  int judged = 0;
  judge = [&judged](const std::string& answer, ErrorPtr answerError) {
    judged++;
    // what it says stands at its end, in the last of several pieces
    const bool limit = answer.size() > 7000 && answer.compare(answer.size() - 5, 5, "limit") == 0;
    // The refusal's text ends in limit, so the answer becomes an error whose code is neither 401
    // nor 403. isAuthError is then false and no renewal starts.
    return limit ? TextError::err("limit reached") : answerError;
  };
  const std::string limited = "/respond?status=403&body=" + std::string(7000, 'x') + "limit";
  TestOperationPtr op = start({limited, "/respond?body=fresh"}, true, renewal.functor());
  ASSERT_TRUE(waitForResult());
  // answerOutcome runs only on the final delivery, not once per piece.
  EXPECT_EQ(1, judged);   // once, on the final delivery
  EXPECT_EQ(0, renewal.calls);
  EXPECT_EQ(1, op->sends);
  EXPECT_TRUE(Error::isError(result->error, TextError::domain(), 1)) << Error::text(result->error);
  // The whole collected answer goes with the judged error.
  EXPECT_EQ(std::string(7000, 'x') + "limit", result->text);
}

TEST_F(WebOperationTest, SecondRefusalEndsTheOperationWithIt)
{
  Renewal renewal;
  // The renewal succeeds at once. The second answer is refused again, but authRenewed is already
  // set, so the operation completes with that refusal.
  TestOperationPtr op = start({"/respond?status=401&body=no", "/respond?status=403&body=still%20no"}, true,
    renewal.answering(ErrorPtr()));
  ASSERT_TRUE(waitForResult());
  EXPECT_EQ(1, renewal.calls);
  EXPECT_EQ(2, op->sends);
  EXPECT_TRUE(Error::isError(result->error, WebError::domain(), 403)) << Error::text(result->error);
  // The server decodes %20, so the body reads "still no".
  EXPECT_EQ("still no", result->text);
  runLoopUntil(loop, []() { return false; }, 100 * MilliSecond);
  EXPECT_EQ(1, result->calls);
}

TEST_F(WebOperationTest, FailedRenewalAbortsWithItsErrorOnce)
{
  LogCapture log;
  Renewal renewal;
  // The failed renewal makes the operation abort with the renewal's error. The query carries a
  // token that must not reach the log.
  TestOperationPtr op = start({"/respond?status=403&body=no&token=SECRET"}, false,
    renewal.answering(TextError::err("renewal refused")));
  ASSERT_TRUE(waitForResult());
  EXPECT_EQ(1, renewal.calls);
  EXPECT_EQ(1, op->sends);
  EXPECT_TRUE(Error::isError(result->error, TextError::domain(), 1));
  // The abort delivers an empty text, not the refusal's body.
  EXPECT_EQ("", result->text);
  // The log line shows the URL without its query.
  EXPECT_TRUE(log.has(LOG_INFO_LVL, "Authorization not successful, aborting request to '" + url("/respond") + "'"))
    << log.text();
  runLoopUntil(loop, []() { return false; }, 100 * MilliSecond);
  EXPECT_EQ(1, result->calls);
  EXPECT_EQ(0, log.count("SECRET")) << log.text();
}

TEST_F(WebOperationTest, RefusalWithoutFunctorIsAnOrdinaryError)
{
  // Without a functor, isAuthPending returns false at once, and the refusal completes the
  // operation.
  start({"/respond?status=403&body=no"}, false);
  ASSERT_TRUE(waitForResult());
  EXPECT_TRUE(Error::isError(result->error, WebError::domain(), 403));
  EXPECT_EQ("no", result->text);
}

TEST_F(WebOperationTest, DeadlineNeverEndsARenewalUnderWay)
{
  useTestClock();
  Renewal renewal;
  // The first answer is refused, and /stall keeps the restarted request waiting; the deadline is 1
  // s.
  TestOperationPtr op = start({"/respond?status=403&body=no", "/stall"}, false, renewal.functor(), 1 * Second);
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return renewal.calls > 0; }, answerLimit));
  // isAuthPending cleared the deadline, so 5 s of virtual time pass without the operation ending.
  loop.advanceTestClock(5 * Second);
  EXPECT_EQ(0, result->calls);
  EXPECT_FALSE(op->isAborted());
  // renewed: sent again, now with a deadline of its own
  renewal.retry(ErrorPtr());
  // A short step lets the queue initiate the restarted operation.
  loop.advanceTestClock(30 * MilliSecond);
  EXPECT_EQ(2, op->sends);
  // The new 1 s deadline passes while /stall has not answered, so the queue times the operation
  // out.
  loop.advanceTestClock(2 * Second);
  ASSERT_EQ(1, result->calls);
  EXPECT_TRUE(Error::isError(result->error, OQError::domain(), OQError::timedOut)) << Error::text(result->error);
  // The timeout's abort cancels the request, because it was this operation's own.
  EXPECT_FALSE(client->httpComm.requestInProgress());
}

// MARK: aborting

TEST_F(WebOperationTest, AbortBeforeCompletionCancelsTheRequest)
{
  TestOperationPtr op = start({"/stall"}, true);
  ASSERT_TRUE(client->httpComm.requestInProgress());
  // The abort cancels the operation's own request and delivers its error once.
  op->abortOperation(TextError::err("stop"));
  EXPECT_FALSE(client->httpComm.requestInProgress());
  ASSERT_EQ(1, result->calls);
  EXPECT_EQ("stop", std::string(result->error->messageText()));
  // aborted is already set, so the second abort neither cancels anything nor calls the result
  // callback.
  op->abortOperation(TextError::err("again"));
  EXPECT_EQ(1, result->calls);
}

TEST_F(WebOperationTest, AbortDuringRenewalLeavesTheRenewalsRequestRunning)
{
  Renewal renewal;
  TestOperationPtr op = startRefusedWithRenewalUnderWay(renewal);
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return renewal.calls > 0; }, answerLimit));
  // requestUnderWay was cleared at the refusal's final delivery, so the abort leaves the renewal's
  // request running.
  op->abortOperation(TextError::err("ended by its owner"));
  EXPECT_TRUE(client->httpComm.requestInProgress());
  EXPECT_EQ(1, result->calls);
  // the late outcome of the renewal changes nothing
  renewal.retry(ErrorPtr());
  EXPECT_TRUE(op->isAborted());
  EXPECT_EQ(1, result->calls);
  // Ends the renewal's stalled request so it does not outlive the test.
  client->httpComm.cancelRequest();
}

TEST_F(WebOperationTest, FailedRenewalLeavesTheRenewalsRequestRunning)
{
  Renewal renewal;
  TestOperationPtr op = startRefusedWithRenewalUnderWay(renewal);
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return renewal.calls > 0; }, answerLimit));
  // Cleared at the final delivery of the refusal, before the renewal started.
  EXPECT_FALSE(op->isRequestUnderWay());
  // the renewal gives up waiting while its request still runs, as at its deadline
  renewal.retry(TextError::err("no answer in time"));
  ASSERT_EQ(1, result->calls);
  EXPECT_TRUE(op->isAborted());
  EXPECT_TRUE(client->httpComm.requestInProgress());
  client->httpComm.cancelRequest();
}

TEST_F(WebOperationTest, RefusedStartEndsAtTheDeadlineAndLeavesTheRunningRequestAlone)
{
  useTestClock();
  // Occupies the transport first, so the operation's start is refused.
  ASSERT_TRUE(client->httpComm.startRequest(url("/stall").c_str(), [](const std::string&, ErrorPtr) {}, "GET", ""));
  TestOperationPtr op = start({"/respond?body=never"}, false, nullptr, 1 * Second);
  EXPECT_EQ(1, op->sends);
  // The transport refused the start, so requestUnderWay stays false and only the deadline can end
  // the operation.
  EXPECT_FALSE(op->isRequestUnderWay());
  // Just past the 1 s deadline.
  loop.advanceTestClock(1 * Second + 30 * MilliSecond);
  ASSERT_EQ(1, result->calls);
  EXPECT_TRUE(Error::isError(result->error, OQError::domain(), OQError::timedOut)) << Error::text(result->error);
  // The timeout left the other request alone, because the operation had none under way.
  EXPECT_TRUE(client->httpComm.requestInProgress());
  client->httpComm.cancelRequest();
}

TEST_F(WebOperationTest, AbortAfterCompletionLeavesTheTransportAlone)
{
  TestOperationPtr op = start({"/respond?body=done"}, false);
  // Completion clears requestUnderWay at the final delivery.
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return op->hasCompleted(); }, answerLimit));
  // the next request on the transport is not this operation's
  ASSERT_TRUE(client->httpComm.startRequest(url("/stall").c_str(), [](const std::string&, ErrorPtr) {}, "GET", ""));
  // The late abort finds no request of its own, so it leaves the new request running.
  op->abortOperation(TextError::err("late"));
  EXPECT_TRUE(client->httpComm.requestInProgress());
  client->httpComm.cancelRequest();
}

TEST_F(WebOperationTest, QueueTerminationEndsOperationsSilently)
{
  start({"/stall"}, true);
  // Terminating the queue cancels the running request, and the result callback is never called.
  client->terminate();
  EXPECT_FALSE(client->httpComm.requestInProgress());
  EXPECT_EQ(0, result->calls);
}

// MARK: logging

TEST_F(WebOperationTest, RequestLineShowsTheUrlWithoutItsQuery)
{
  LogCapture log;
  // The token in the query must appear in no log line.
  start({"/respond?body=ok&access_token=SECRET"}, false);
  ASSERT_TRUE(waitForResult());
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "- Http Request to '" + url("/respond") + "' with data: ''")) << log.text();
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "- Processing Http response:")) << log.text();
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "- Error(ok)")) << log.text();
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "- Response: 'ok'")) << log.text();
  EXPECT_EQ(0, log.count("SECRET")) << log.text();
}

TEST_F(WebOperationTest, BelowDebugLevelNoRequestOrResponseLines)
{
  // The capture records info level and above, so LOGENABLED(LOG_DEBUG_LVL) is false and neither
  // debug line is written.
  LogCapture log(LOG_INFO_LVL);
  start({"/respond?body=ok"}, false);
  ASSERT_TRUE(waitForResult());
  EXPECT_EQ(0, log.count("- Http Request to")) << log.text();
  EXPECT_EQ(0, log.count("- Processing Http response")) << log.text();
}

TEST_F(WebOperationTest, EveryFailedDeliveryLogsItsClass)
{
  LogCapture log;
  start({"/respond?status=500&body=x"}, false);
  ASSERT_TRUE(waitForResult());
  // A 500 is neither an HttpCommError nor a 401 or 403, so updateStatus logs it as a communication
  // error with its message and code.
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, "Communication Error HTTP non-ok status 500")) << log.text();
}

/// An answer in several pieces: its class is logged once, for what the whole answer says.
struct AnswerClassCase
{
  const char* name;
  bool judgedALimit;      // the subclass reads the refusal as a limit that no renewal lifts
  const char* logged;
};
void PrintTo(const AnswerClassCase& c, std::ostream* os) { *os << c.name; }
class WebOperationAnswerClassTest : public WebOperationTest, public ::testing::WithParamInterface<AnswerClassCase> {};

TEST_P(WebOperationAnswerClassTest, IsLoggedOncePerAnswer)
{
  const AnswerClassCase& c = GetParam();
  LogCapture log;
  if (c.judgedALimit) {
    judge = [](const std::string&, ErrorPtr answerError) {
      // Replaces any error with a TextError, so the refusal no longer counts as an authorisation
      // error.
      return answerError ? TextError::err("limit reached") : answerError;
    };
  }
  // No functor is given, so the refusal ends the operation instead of renewing.
  start({"/respond?status=403&body=" + std::string(7000, 'x')}, true);
  ASSERT_TRUE(waitForResult());
  // At least three deliveries show that the answer came in pieces.
  EXPECT_GE(log.count(LOG_DEBUG_LVL, "- Processing Http response"), 3) << log.text();
  std::vector<std::string> classes;
  for (const std::string& line : log.levelLines()) {
    // Keeps the error-level lines, which the capture prefixes with 3.
    if (line.compare(0, 2, "3 ") == 0) classes.push_back(line);
  }
  // Exactly one class line for the whole answer.
  EXPECT_EQ(std::vector<std::string>{std::string("3 ") + c.logged}, classes) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Answers, WebOperationAnswerClassTest, ::testing::Values(
  AnswerClassCase{"Refusal", false, "Authorization Error HTTP non-ok status 403"},
  AnswerClassCase{"RefusalJudgedALimit", true, "Communication Error limit reached 1"}),
  [](const ::testing::TestParamInfo<AnswerClassCase>& info) { return std::string(info.param.name); });

// MARK: the default predicate

struct PredicateCase { const char* name; ErrorPtr error; bool authError; };
void PrintTo(const PredicateCase& c, std::ostream* os) { *os << c.name; }
class DefaultAuthErrorTest : public ::testing::TestWithParam<PredicateCase> {};

TEST_P(DefaultAuthErrorTest, RefusalsAreCodes401And403OfAnyDomain)
{
  // The predicate looks only at the code, so a 401 or 403 counts whatever its domain. A null error
  // or an ok result never counts.
  EXPECT_EQ(GetParam().authError, TestClient::defaultAuthError(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(Errors, DefaultAuthErrorTest, ::testing::Values(
  PredicateCase{"Http403", WebError::fromStatus(403), true},
  PredicateCase{"Http401", WebError::fromStatus(401), true},
  PredicateCase{"Own403", ErrorPtr(new Error(403)), true},
  PredicateCase{"Transport403", HttpCommError::err(403, "odd"), true},
  PredicateCase{"Http500", WebError::fromStatus(500), false},
  PredicateCase{"Http404", WebError::fromStatus(404), false},
  PredicateCase{"None", ErrorPtr(), false},
  PredicateCase{"Ok", Error::ok(), false}),
  [](const ::testing::TestParamInfo<PredicateCase>& info) { return std::string(info.param.name); });

} // namespace
