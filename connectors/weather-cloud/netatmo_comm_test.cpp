/*
 * Exercises NetatmoComm against WeatherCloudFake, a local HTTPS server the client is pointed at.
 * It covers queries, the account row kept in a SQLite key-value store, token renewal with its
 * refusal count, outages and usage limits, bounds on answers, request deadlines and the poll
 * cycle. The fixture starts the fake, trusts its CA alone and opens a migrated store in a
 * temporary directory; makeComm then builds a client on that store and row. Faults are armed on
 * the fake per endpoint before a query, and the fake's recorded requests and the stored row are
 * read back afterwards. Deadline cases call useTestClock first and move virtual time with
 * advanceTestClock, while pumpUntil keeps the real loop running for the HTTP traffic.
 */
#include "netatmo_comm.hpp"

#include <climits>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "largest_taken.hpp"
#include "log_capture.hpp"
#include "netatmo_answers.hpp"
#include "rukutils/kv_param_store.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/operation_queue.hpp"
#include "rukutils/sqlite3pp.hpp"
#include "scoped_ca_trust.hpp"
#include "sqlite_cli.hpp"
#include "temp_dir.hpp"
#include "test_loop.hpp"
#include "weather_cloud_fake.hpp"

using namespace ruk;

namespace {

// Real-time bound for runLoopUntil while waiting on an answer; a query that has not called back by
// then fails the case as "no answer".
constexpr MicroSeconds answerLimit = 20 * Second;
// Row key the client keeps its account under. It lands in the parentID column, and every client
// here uses it, so a second client on the same store loads what the first one wrote.
constexpr const char* rowId = "A1B2C3D4E5F60718293A4B5C6D7E8F9000";
// Column order of storedAccount's text. The SQLite CLI joins them with '|', so a row with every
// column empty reads "||||", and one without an email has "||" between the refresh token and the
// client id.
constexpr const char* accountColumns = "accessToken, refreshToken, userEmail, clientId, clientSecret";

// Outcome of one query as its callback saw it; the callback writes here and the case reads it
// after running the loop.
struct Result
{
  // How often the callback ran: 0 means the query is still open, and cases assert exactly 1 where
  // a query must end once, and sometimes before startQuery has returned.
  int calls = 0;
  std::string text;
  // Error handed to the callback, nullptr on success; text is empty in the failing cases checked
  // here.
  ErrorPtr error;
};
using ResultPtr = std::shared_ptr<Result>;

/// What the data callbacks received, in order: the first record's "type" of each array, "null" for none.
struct Received
{
  // One entry per data callback, in the order the poll cycle emitted them, e.g. {"NAMain", "NHC"}
  // for a stations answer followed by a coaches answer.
  std::vector<std::string> arrays;
};

// Reduces a devices array to the "type" of its first record. A null array gives "null", an empty
// array or a first record without "type" gives "?", and [{"type":"NHC"}] gives "NHC".
std::string firstType(JsonObjectPtr devices)
{
  if (!devices) return "null";
  JsonObjectPtr first = devices->elementAt(0);
  JsonObjectPtr type = first ? first->get("type") : nullptr;
  return type ? type->stringValue() : "?";
}

// Parses an answer's text and lets getBodyDevices pick the devices array out of it, so a case can
// compare what a query returned with what the data callbacks receive.
JsonObjectPtr getBodyDevicesOf(const std::string& text)
{
  return getBodyDevices(JsonObject::parseText(text.c_str()));
}

/// The most zeros the fake's wide answer ({"body":{"devices":[0,...]}}) may hold within the weight bound.
int mostZerosTaken()
{
  // largestTaken is handed a predicate over an element count. The predicate holds while the
  // document with that many zeros still passes checkWeight at maxAnswerWeight, so the result is
  // the largest count the bound admits; cases use it and it plus one to land just inside and just
  // outside.
  return static_cast<int>(largestTaken([](size_t count) {
    std::string text = R"({"body":{"devices":[)";
    // Comma before every element but the first: count 3 gives {"body":{"devices":[0,0,0]}}.
    for (size_t i = 0; i < count; i++) text += i ? ",0" : "0";
    text += "]}}";
    // checkWeight yields an error once the parsed weight passes the bound, so its negation marks a
    // count the bound still admits.
    return !JsonObject::checkWeight(text.data(), text.size(), NetatmoAnswerLimits::maxAnswerWeight);
  }));
}

std::string member(JsonObjectPtr object, const char* key)
{
  JsonObjectPtr value = object ? object->get(key) : nullptr;
  return value ? value->stringValue() : "<none>";
}

// Fixture shared by most cases. Members are declared so that the store and the test clock outlive
// the client built on them, and TearDown drops the client before the CA trust.
class NetatmoCommTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // An ASSERT inside SetUp ends the case before any client is made when the fake could not
    // start.
    ASSERT_TRUE(fake.start()) << fake.error();
    // the client trusts the system's CAs: here that is the fake's CA alone
    trust.emplace(fake.caFile());
    path = dir.pathOf("KvParams.sqlite3");
    // Each case opens and migrates a store file of its own in a fresh temporary directory, so no
    // account carries over from another case.
    ErrorPtr err = store.openAndMigrate(path.c_str(), 3, 3, false);
    // err is only dereferenced when the assertion fails, that is when it is non-null.
    ASSERT_FALSE(err) << err->description();
  }

  // comm is declared before trust, so by default trust would be destroyed first; resetting the
  // client here destroys it while the fake's CA is still trusted.
  void TearDown() override
  {
    comm.reset();
    trust.reset();
  }

  /// A client as the daemon makes it (after a test clock, when the test wants one).
  void makeComm()
  {
    // The old client goes before the new one is built, so only one client at a time works on the
    // row; the cases model a restarted daemon this way.
    comm.reset();
    // The constructor loads whatever account the store holds under rowId, as the stored-account
    // case shows with a second client.
    comm = std::make_unique<NetatmoComm>(store, rowId);
    // Only the host is redirected to the fake; paths and the token form stay as the client builds
    // them.
    comm->setApiHost(fake.apiHost());
  }

  void useTestClock()
  {
    // The previous client, built on the real clock, is dropped before the test clock is installed,
    // and makeComm then builds a client that runs on virtual time.
    comm.reset();
    testClock = std::make_unique<ScopedTestClock>();
    makeComm();
  }

  // Fields are in storedAccount's column order: access token, refresh token, user email (left
  // empty here), client id and client secret, all as the fake accepts them at start.
  static AccountData fakeAccount()
  {
    return AccountData{WeatherCloudFake::accessToken, WeatherCloudFake::refreshToken, "",
      WeatherCloudFake::clientId, WeatherCloudFake::clientSecret};
  }

  void authenticate()
  {
    // Builds a client first when the case has none, so authenticate works both with and without
    // useTestClock.
    if (!comm) makeComm();
    // setAccountData sets the tokens in memory and also writes the row, as the stored-account case
    // reads back; a non-null result fails the case here.
    ASSERT_EQ(nullptr, comm->setAccountData(fakeAccount()));
  }

  // Starts a query and returns at once. The callback holds the Result by shared_ptr, so it stays
  // valid however late the answer comes, and a query that fails before any request leaves calls at
  // 1 already.
  ResultPtr startQuery(NetatmoComm::Query query)
  {
    auto result = std::make_shared<Result>();
    comm->apiQuery(query, [result](const std::string& text, ErrorPtr error) {
      result->calls++;
      result->text = text;
      result->error = error;
    });
    return result;
  }

  ResultPtr query(NetatmoComm::Query query = NetatmoComm::getStationsData)
  {
    ResultPtr result = startQuery(query);
    // Runs the real loop until the callback has run or answerLimit passes. EXPECT rather than
    // ASSERT lets the caller still read the Result and report its own failure.
    EXPECT_TRUE(runLoopUntil(loop, [&]() { return result->calls > 0; }, answerLimit)) << "no answer";
    return result;
  }

  /// On the test clock: runs the loop for real (HTTP answers) and moves the virtual clock on in
  /// queue-pass steps, until the condition holds.
  bool pumpUntil(const std::function<bool()>& done) { return runLoopAndTestClockUntil(loop, done); }

  /// On the test clock: the query's outcome once it has one.
  ResultPtr pumpedQuery(NetatmoComm::Query query = NetatmoComm::getStationsData)
  {
    ResultPtr result = startQuery(query);
    // Same as query, but pumpUntil also advances virtual time, so deadlines can fire while the
    // case waits.
    EXPECT_TRUE(pumpUntil([&]() { return result->calls > 0; })) << "no answer";
    return result;
  }

  /// On the test clock: until the token endpoint has carried out its n-th request.
  bool tokenRequestCarriedOut(size_t n = 1)
  {
    // Waits until the fake has recorded exactly n token requests and the last one has a status.
    // With a late fault the status is recorded before the reply goes out, so this marks the fake's
    // decision, not the client's receipt of it.
    return pumpUntil([&]() {
      auto token = fake.requestsTo("token");
      return token.size() == n && member(token.back(), "status") != "<none>";
    });
  }

  // Connects a data callback that records the first record type of each array. The
  // scoped_connection stays in the fixture and received is captured by reference, so it must stay
  // alive as long as the client may emit.
  void recordData(Received& received)
  {
    // registerCallback returns a boost::signals2 connection; wrapping it in scoped_connection
    // disconnects it when the fixture's vector is destroyed.
    connections.push_back(comm->registerCallback(
      [&received](JsonObjectPtr devices) { received.arrays.push_back(firstType(devices)); }));
  }

  // Reads the account row through the sqlite3 command line, so the text is what reached the file,
  // not what the client holds in memory.
  std::string storedAccount() { return sqliteCli(path, std::string("SELECT ") + accountColumns + " FROM CommSettings;"); }
  // In these cases the status reads "connected", "disconnected" or "offline".
  std::string statusText() { return connectionStatusText(comm->getAccountStatus()); }

  /// Moves the test clock over a deadline that far ahead: the query waits until just short of it and
  /// ends just past it as a read time-out of the transport, the account offline.
  void expectOutageAtDeadline(const ResultPtr& result, MicroSeconds deadline)
  {
    // Worked for a 10 s deadline: at 9 s the query is still open, and at 10.03 s it has ended; the
    // extra 30 ms lets the queue step after the deadline run.
    loop.advanceTestClock(deadline - 1 * Second);
    EXPECT_EQ(0, result->calls);
    loop.advanceTestClock(1 * Second + 30 * MilliSecond);
    EXPECT_EQ(1, result->calls);
    // Both for a data request and for a token renewal, a passed deadline reports the transport's
    // readError, not a NetatmoComm error.
    EXPECT_TRUE(Error::isError(result->error, HttpCommError::domain(), HttpCommError::readError))
      << Error::text(result->error);
    EXPECT_EQ("offline", statusText());
  }

  // Loop that runLoopUntil and advanceTestClock drive for the thread running the case.
  MainLoop& loop = MainLoop::forCurrentThread();
  // Started in SetUp; holds the faults and recorded requests of one case.
  WeatherCloudFake fake;
  ScopedTempDir dir{"netatmo_comm_test"};
  std::string path;
  // Declared before comm, so the client built on it is destroyed before the store.
  KvParamStore store;
  // Also declared before comm, so the client never outlives the test clock it was built on.
  std::unique_ptr<ScopedTestClock> testClock;
  std::unique_ptr<NetatmoComm> comm;
  std::vector<boost::signals2::scoped_connection> connections;
  std::optional<ScopedCaTrust> trust;   // the fake's CA alone, while the case runs
};

// MARK: queries

TEST_F(NetatmoCommTest, StationsQueryAnswersTheDocumentAndConnects)
{
  authenticate();
  // Holding tokens does not make the account connected; only an answered query does.
  EXPECT_EQ("disconnected", statusText());
  ResultPtr result = query();
  ASSERT_EQ(nullptr, result->error) << Error::text(result->error);
  JsonObjectPtr answer = JsonObject::parseText(result->text.c_str());
  ASSERT_TRUE(answer) << result->text;
  EXPECT_EQ("NAMain", firstType(answer->get("body")->get("devices")));
  EXPECT_EQ("connected", statusText());

  auto requests = fake.requestsTo("stations");
  ASSERT_EQ(1u, requests.size());
  // The access token goes as a query parameter, percent-encoded: "initial-access|token" becomes
  // "initial%2Daccess%7Ctoken", so even '-' is escaped.
  EXPECT_EQ("/api/getstationsdata?access_token=initial%2Daccess%7Ctoken", member(requests[0], "path"));
  // The request asks for its connection to be closed once the answer is in.
  EXPECT_EQ("close", member(requests[0]->get("headers"), "Connection"));
  EXPECT_EQ("GET", member(requests[0], "method"));
}

TEST_F(NetatmoCommTest, CoachQueryUsesItsOwnPath)
{
  authenticate();
  ResultPtr result = query(NetatmoComm::getHomeCoachsData);
  ASSERT_EQ(nullptr, result->error) << Error::text(result->error);
  EXPECT_EQ("NHC", firstType(getBodyDevicesOf(result->text)));
  // The coach query reaches its own endpoint, which the fake records under "coaches".
  EXPECT_EQ(1u, fake.requestsTo("coaches").size());
}

TEST_F(NetatmoCommTest, WithoutAccessTokenNothingIsAsked)
{
  makeComm();
  ResultPtr result = startQuery(NetatmoComm::getStationsData);
  ASSERT_EQ(1, result->calls);   // at once
  EXPECT_TRUE(Error::isError(result->error, TextError::domain(), 1));
  EXPECT_STREQ("apiQuery: No Access Token", result->error->messageText());
  EXPECT_EQ("", result->text);
  EXPECT_EQ("disconnected", statusText());
  // Nothing went out at all, not even a token request.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(NetatmoCommTest, DefaultApiHostIsTheServicesOwn)
{
  NetatmoComm fresh(store, rowId);
  // Without setApiHost the client targets the service's own host name.
  EXPECT_EQ("api.netatmo.com", fresh.getApiHost());
}

// MARK: the stored account

TEST_F(NetatmoCommTest, AccountIsStoredInItsRowAndLoadedByTheNextClient)
{
  authenticate();
  comm->setUserEmail("john@doe.com");
  EXPECT_EQ("initial-access|token|initial-refresh|token|john@doe.com|test-client-id|test-client-secret",
    storedAccount());
  // The table holds parentID plus the five account columns, all TEXT, in this order.
  EXPECT_EQ("parentID|TEXT\naccessToken|TEXT\nrefreshToken|TEXT\nuserEmail|TEXT\nclientId|TEXT\nclientSecret|TEXT",
    sqliteCli(path, "SELECT name, type FROM pragma_table_info('CommSettings');"));
  EXPECT_EQ(rowId, sqliteCli(path, "SELECT parentID FROM CommSettings;"));

  NetatmoComm next(store, rowId);
  // The second client reads the row at construction, so tokens and email come back without any
  // call.
  EXPECT_TRUE(next.hasAccessToken());
  EXPECT_EQ("john@doe.com", next.getUserEmail());
  // disconnected until a query has shown otherwise, stored tokens or not
  EXPECT_EQ(statusDisconnected, next.getAccountStatus());
}

TEST_F(NetatmoCommTest, DisconnectClearsTheStoredAccount)
{
  authenticate();
  ASSERT_EQ(nullptr, query()->error);
  // disconnect returns no error and clears the in-memory account along with the row.
  ASSERT_EQ(nullptr, comm->disconnect());
  EXPECT_EQ("disconnected", statusText());
  EXPECT_FALSE(comm->hasAccessToken());
  // One row remains, with each of its five account columns empty.
  EXPECT_EQ("||||", storedAccount());
}

// MARK: token renewal

TEST_F(NetatmoCommTest, ExpiredTokenIsRenewedAndTheRotatedRefreshTokenStored)
{
  authenticate();
  // From here the fake refuses the access token it issued, so the stations request is refused and
  // the client must renew.
  ASSERT_TRUE(fake.expireAccessTokens());
  ResultPtr result = query();
  ASSERT_EQ(nullptr, result->error) << Error::text(result->error);
  EXPECT_EQ("connected", statusText());

  // Exactly one renewal; its form is checked member by member below.
  auto tokenRequests = fake.requestsTo("token");
  ASSERT_EQ(1u, tokenRequests.size());
  JsonObjectPtr form = tokenRequests[0]->get("form");
  EXPECT_EQ("refresh_token", member(form, "grant_type"));
  EXPECT_EQ(WeatherCloudFake::refreshToken, member(form, "refresh_token"));
  EXPECT_EQ(WeatherCloudFake::clientId, member(form, "client_id"));
  EXPECT_EQ(WeatherCloudFake::clientSecret, member(form, "client_secret"));
  EXPECT_EQ("application/x-www-form-urlencoded;charset=UTF-8", member(tokenRequests[0]->get("headers"), "Content-Type"));

  // sent again with the new token
  auto stations = fake.requestsTo("stations");
  // Two stations requests: the first with the expired token, the second after the renewal.
  ASSERT_EQ(2u, stations.size());
  const std::vector<std::string> valid = fake.validAccessTokens();
  ASSERT_EQ(1u, valid.size());
  // The resent request carries the one access token the fake now takes.
  EXPECT_EQ(valid[0], member(stations[1]->get("query"), "access_token"));

  // both new tokens stored at once: the one just used is dead
  const std::string rotated = fake.currentRefreshToken();
  // The service rotates the refresh token on each renewal, so the old one must never be presented
  // again.
  EXPECT_NE(WeatherCloudFake::refreshToken, rotated);
  // Row after the renewal: the new access token, the rotated refresh token, an empty email, and
  // the client id and secret unchanged.
  EXPECT_EQ(valid[0] + "|" + rotated + "||test-client-id|test-client-secret", storedAccount());

  // a restarted daemon renews with the rotated token, which the service still accepts
  makeComm();
  ASSERT_TRUE(fake.expireAccessTokens());
  result = query();
  ASSERT_EQ(nullptr, result->error) << Error::text(result->error);
  tokenRequests = fake.requestsTo("token");
  ASSERT_EQ(2u, tokenRequests.size());
  EXPECT_EQ(rotated, member(tokenRequests[1]->get("form"), "refresh_token"));
  // "200" shows the fake took the rotated token, so the stored token is the one the service still
  // accepts.
  EXPECT_EQ("200", member(tokenRequests[1], "status"));
}

TEST_F(NetatmoCommTest, AccessTokenWithoutRefreshTokenIsUsedButNotStored)
{
  authenticate();
  ASSERT_TRUE(fake.expireAccessTokens());
  // The token endpoint answers with an access token but no refresh token.
  ASSERT_TRUE(fake.fault("token", "access-only"));
  ResultPtr result = query();
  ASSERT_EQ(nullptr, result->error) << Error::text(result->error);
  EXPECT_EQ(1u, fake.requestsTo("token").size());
  // Nothing is written: the row keeps the old pair, and the new access token lives only in memory.
  EXPECT_EQ("initial-access|token|initial-refresh|token||test-client-id|test-client-secret", storedAccount());
  ASSERT_EQ(nullptr, query()->error);   // the new token in memory serves on
  // Still one renewal: the second query used the in-memory token.
  EXPECT_EQ(1u, fake.requestsTo("token").size());
}

// Text a refused renewal reports: "invalid_grant" gives "Authentication failure: token refused
// ('invalid_grant')". Some cases compare only this prefix, since more may follow it.
std::string refusedText(const char* code)
{
  return std::string("Authentication failure: token refused ('") + code + "')";
}

TEST_F(NetatmoCommTest, AfterThreeRefusalsTheAccountIsGivenUp)
{
  LogCapture log;
  authenticate();
  comm->setUserEmail("john@doe.com");
  const std::string stored = storedAccount();
  ASSERT_TRUE(fake.expireAccessTokens());
  // Judging by the counts 3, 2 and 1 in the cases below, the last argument bounds how many
  // requests the fault answers; -1 keeps every renewal here refused.
  ASSERT_TRUE(fake.fault("token", "status", 400, R"({"error":"invalid_grant"})", -1));
  // Each of the first three refusals reports a 401 in NetatmoComm's domain, shows disconnected and
  // leaves the stored row as it was.
  for (int i = 0; i < 3; i++) {
    ResultPtr result = query();
    ASSERT_TRUE(Error::isError(result->error, NetatmoCommError::domain(), 401)) << i << ": " << Error::text(result->error);
    EXPECT_EQ(refusedText("invalid_grant"), result->error->messageText());
    EXPECT_EQ("", result->text);
    EXPECT_EQ("disconnected", statusText());
    EXPECT_EQ(stored, storedAccount());
  }
  // The fourth query does not ask the token endpoint again (three requests in all); it gives the
  // account up instead.
  ResultPtr result = query();
  ASSERT_TRUE(Error::isError(result->error, NetatmoCommError::domain(), 401)) << Error::text(result->error);
  EXPECT_STREQ("Max retries exceeded for refresh token", result->error->messageText());
  EXPECT_EQ("disconnected", statusText());
  // Giving up empties every column and drops the in-memory token as well.
  EXPECT_EQ("||||", storedAccount());
  EXPECT_FALSE(comm->hasAccessToken());
  EXPECT_EQ(3u, fake.requestsTo("token").size());
  EXPECT_TRUE(log.has(LOG_ERR_LVL,
    "Refresh Access Token not succeded. Account 'john@doe.com' is going to be disconnected.")) << log.text();
}

TEST_F(NetatmoCommTest, NewAccountStartsWithoutTheOldAccountsRefusals)
{
  authenticate();
  ASSERT_TRUE(fake.expireAccessTokens());
  // Exactly three refusals, enough to reach the limit; the renewal for the next account is
  // answered normally.
  ASSERT_TRUE(fake.fault("token", "status", 400, R"({"error":"invalid_grant"})", 3));
  for (int i = 0; i < 3; i++) ASSERT_EQ(refusedText("invalid_grant"), Error::text(query()->error).substr(0,
    refusedText("invalid_grant").size())) << i;
  ASSERT_EQ("disconnected", statusText());

  // the user hands over another account, which the service accepts
  const AccountData other{"other-access", "other-refresh", "", "other-client", "other-secret"};
  ASSERT_TRUE(fake.setAccount(other.clientId, other.clientSecret, other.accessToken, other.refreshToken));
  // Handing over a new account must reset the refusal count, or the fourth renewal below would be
  // given up without a request.
  ASSERT_EQ(nullptr, comm->setAccountData(other));
  ASSERT_TRUE(fake.expireAccessTokens());
  ResultPtr result = query();
  EXPECT_EQ(nullptr, result->error) << Error::text(result->error);
  auto tokenRequests = fake.requestsTo("token");
  ASSERT_EQ(4u, tokenRequests.size()) << "the new account was given up without asking the token endpoint";
  EXPECT_EQ("other-refresh", member(tokenRequests[3]->get("form"), "refresh_token"));
  EXPECT_EQ("connected", statusText());
  // The new account's rotated refresh token is stored.
  EXPECT_NE(std::string::npos, storedAccount().find(fake.currentRefreshToken())) << storedAccount();
}

TEST_F(NetatmoCommTest, RenewalResetsTheRefusalCountEvenWithoutNewRefreshToken)
{
  authenticate();
  ASSERT_TRUE(fake.expireAccessTokens());
  // Two refusals, then one answer carrying an access token alone: the count reaches 2, and then a
  // renewal works.
  ASSERT_TRUE(fake.fault("token", "status", 400, R"({"error":"invalid_grant"})", 2));
  ASSERT_TRUE(fake.fault("token", "access-only", 0, "", 1));
  // Two failures bring the count to two, one short of the three that lead to giving up.
  for (int i = 0; i < 2; i++) ASSERT_TRUE(Error::notOK(query()->error));
  ASSERT_EQ(nullptr, query()->error);   // renewed, without a new refresh token
  ASSERT_TRUE(fake.expireAccessTokens());
  // From here every renewal is refused; counting from 0 after the success, three refusals pass
  // before the account is given up.
  ASSERT_TRUE(fake.fault("token", "status", 400, R"({"error":"invalid_grant"})", -1));
  for (int i = 0; i < 3; i++) {
    ResultPtr result = query();
    // counted from the renewal on: three refusals, no give-up yet
    EXPECT_EQ(refusedText("invalid_grant"), Error::text(result->error).substr(0, refusedText("invalid_grant").size()));
  }
  // After those three the tokens are still held. Without the reset, the count would have been 3
  // after the first of them, and the second would have given up.
  EXPECT_TRUE(comm->hasAccessToken());
  // The fourth renewal since the reset is the one that gives up.
  EXPECT_STREQ("Max retries exceeded for refresh token", query()->error->messageText());
}

TEST_F(NetatmoCommTest, WithoutRefreshTokenTheQueryFailsAndNothingIsCleared)
{
  makeComm();
  // An access token with an empty refresh token.
  ASSERT_EQ(nullptr, comm->setAccountData(AccountData{WeatherCloudFake::accessToken, "", "", WeatherCloudFake::clientId,
    WeatherCloudFake::clientSecret}));
  ASSERT_TRUE(fake.expireAccessTokens());
  for (int i = 0; i < 5; i++) {
    ResultPtr result = query();
    ASSERT_TRUE(Error::isError(result->error, NetatmoCommError::domain(), 401)) << Error::text(result->error);
    EXPECT_STREQ("No refresh token is available", result->error->messageText());
  }
  // Without a refresh token no renewal is tried, however often the query fails.
  EXPECT_TRUE(fake.requestsTo("token").empty());
  // The refused access token is kept, and five failures lead to no give-up.
  EXPECT_TRUE(comm->hasAccessToken());
  EXPECT_EQ("disconnected", statusText());
}

/// Troubles of the service: none of them may cost the account. At the token endpoint they meet a
/// renewal of an expired token; a usage limit on any endpoint renews no token and never reads
/// "disconnected".
struct OutageCase
{
  // Used for the test's name through the lambda of the instantiation, and by PrintTo.
  const char* name;
  const char* endpoint;   // "token", "stations" or "coaches"
  // Fault kind passed to fake.fault as it stands; "drop" is the one case whose failure comes from
  // the transport, the HttpComm domain.
  const char* kind;
  int status;
  const char* body;
  // Domain the failed query's error must be in.
  const char* errorDomain;
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }
// Fixture plus parameter, so every case gets its own fake, store and client.
class NetatmoCommOutageTest : public NetatmoCommTest, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(NetatmoCommOutageTest, TokensStayAndTheAccountIsOfflineUntilTheServiceIsBack)
{
  const OutageCase& c = GetParam();
  const std::string endpoint = c.endpoint;
  const bool atTokenEndpoint = endpoint == "token";
  // Token cases query stations; data cases query the endpoint under test.
  const NetatmoComm::Query queried =
    endpoint == "coaches" ? NetatmoComm::getHomeCoachsData : NetatmoComm::getStationsData;
  authenticate();
  const std::string stored = storedAccount();
  // an expired token takes every query to the token endpoint
  if (atTokenEndpoint) {
    ASSERT_TRUE(fake.expireAccessTokens());
  }
  // A null body becomes an empty string; -1 keeps the fault on for all five queries.
  ASSERT_TRUE(fake.fault(endpoint, c.kind, c.status, c.body ? c.body : "", -1));
  // Five in a row, more than the three refusals that would give an account up, showing that
  // outages are never counted.
  for (int i = 0; i < 5; i++) {
    ResultPtr result = query(queried);
    ASSERT_TRUE(result->error) << i;
    EXPECT_TRUE(result->error->inDomain(c.errorDomain)) << i << ": " << Error::text(result->error);
    EXPECT_EQ("offline", statusText()) << i;
    EXPECT_EQ(stored, storedAccount()) << i;
  }
  if (atTokenEndpoint) {
    // Each query renews afresh: five token requests.
    EXPECT_EQ(5u, fake.requestsTo("token").size());
  }
  else {
    EXPECT_TRUE(fake.requestsTo("token").empty());
    // A fault at a data endpoint brings no renewal, and each query sends exactly one request
    // there.
    EXPECT_EQ(5u, fake.requestsTo(endpoint).size()) << "sent again";
  }
  // the service is back: the refresh token it handed out last is still good
  ASSERT_TRUE(fake.reset());
  ResultPtr result = query(queried);
  ASSERT_EQ(nullptr, result->error) << Error::text(result->error);
  EXPECT_EQ("connected", statusText());
  // Only the token cases still need a renewal, since their access token expired before the faults
  // were set.
  EXPECT_EQ(atTokenEndpoint ? 1u : 0u, fake.requestsTo("token").size());
}

// Cases with status 500, 503, 429, an empty or non-JSON answer, or an answer without a token all
// count as outages. So does a usage limit (code 26 or its message) at any endpoint, given as a
// number, as text, or as a message alone.
INSTANTIATE_TEST_SUITE_P(Outages, NetatmoCommOutageTest, ::testing::Values(
  OutageCase{"ServerErrorWithErrorObject", "token", "status", 500, R"({"error":"server_error"})", "NetatmoComm"},
  OutageCase{"ServerErrorPlain", "token", "status", 503, "down for maintenance", "NetatmoComm"},
  OutageCase{"NotJson", "token", "nonjson", 200, nullptr, "NetatmoComm"},
  OutageCase{"JsonWithoutToken", "token", "status", 200, R"({"status":"ok"})", "NetatmoComm"},
  OutageCase{"EmptyAnswer", "token", "empty", 200, nullptr, "NetatmoComm"},
  OutageCase{"NoAnswer", "token", "drop", 0, nullptr, "HttpComm"},
  OutageCase{"Throttled", "token", "status", 429, R"({"error":"too_many_requests"})", "NetatmoComm"},
  OutageCase{"TokenUsageLimit", "token", "status", 403, R"({"error":{"code":26,"message":"User usage reached"}})",
    "NetatmoComm"},
  OutageCase{"TokenUsageLimitThrottled", "token", "status", 429,
    R"({"error":{"code":26,"message":"Maximum api usage reached"}})", "NetatmoComm"},
  OutageCase{"StationsUsageLimit", "stations", "status", 403, R"({"error":{"code":26,"message":"User usage reached"}})",
    "NetatmoComm"},
  OutageCase{"StationsUsageLimitThrottled", "stations", "status", 429,
    R"({"error":{"code":26,"message":"Maximum api usage reached"}})", "NetatmoComm"},
  OutageCase{"CoachesUsageLimitCodeOnly", "coaches", "status", 403, R"({"error":{"code":26}})", "NetatmoComm"},
  OutageCase{"CoachesUsageLimitThrottledCodeOnly", "coaches", "status", 429, R"({"error":{"code":26}})", "NetatmoComm"},
  OutageCase{"StationsUsageLimitMessageOnly", "stations", "status", 429,
    R"x({"error":{"message":"Maximum api usage reached (26)"}})x", "NetatmoComm"},
  OutageCase{"CoachesUsageLimitMessageAsError", "coaches", "status", 403, R"({"error":"User usage reached"})",
    "NetatmoComm"},
  OutageCase{"StationsUsageLimitCodeAsText", "stations", "status", 403, R"({"error":{"code":"26"}})", "NetatmoComm"},
  OutageCase{"CoachesUsageLimitCodeAsFraction", "coaches", "status", 403, R"({"error":{"code":26.0}})", "NetatmoComm"},
  OutageCase{"StationsUsageLimitMessageInCapitals", "stations", "status", 403,
    R"({"error":{"message":"User Usage Reached"}})", "NetatmoComm"},
  OutageCase{"CoachesUsageLimitMessageAsErrorInCapitals", "coaches", "status", 429, R"({"error":"USAGE REACHED"})",
    "NetatmoComm"}),
  [](const ::testing::TestParamInfo<OutageCase>& info) { return std::string(info.param.name); });

/// The service's answers read as a usage limit, and those that are not one.
struct UsageLimitCase
{
  const char* name;
  int status;
  // A std::string, not a pointer, so cases can build 1.5 MB padded bodies at instantiation.
  std::string body;
  // Expected result of isUsageLimit.
  bool usageLimit;
};
void PrintTo(const UsageLimitCase& c, std::ostream* os) { *os << c.name; }
// No fixture: isUsageLimit is static and is judged without a client or the fake.
class NetatmoCommUsageLimitTest : public ::testing::TestWithParam<UsageLimitCase> {};

TEST_P(NetatmoCommUsageLimitTest, OnlyCode26OrTheUsageMessageOnA403Or429)
{
  const UsageLimitCase& c = GetParam();
  // The status reaches isUsageLimit as a WebError built from it.
  EXPECT_EQ(c.usageLimit, NetatmoComm::isUsageLimit(c.body, WebError::fromStatus(c.status)));
}

// Across the cases, a 403 or 429 counts when the top-level "error" object has code 26, as a
// number, 26.0 or the exact text "26", or a message about the usage being reached in any letter
// case. 26.5, "26a", "026", true, another status, or an error nested under "body" do not count.
INSTANTIATE_TEST_SUITE_P(Answers, NetatmoCommUsageLimitTest, ::testing::Values(
  UsageLimitCase{"Code", 403, R"({"error":{"code":26}})", true},
  UsageLimitCase{"CodeAsText", 429, R"({"error":{"code":"26"}})", true},
  UsageLimitCase{"CodeAsFraction", 403, R"({"error":{"code":26.0}})", true},
  UsageLimitCase{"MessageInCapitals", 403, R"({"error":{"code":2,"message":"Usage Reached"}})", true},
  UsageLimitCase{"OtherCode", 403, R"({"error":{"code":3,"message":"Access token expired"}})", false},
  UsageLimitCase{"CodeWithAFraction", 403, R"({"error":{"code":26.5}})", false},
  UsageLimitCase{"CodeTextWithMore", 403, R"({"error":{"code":"26a"}})", false},
  UsageLimitCase{"CodeTextPadded", 403, R"({"error":{"code":"026"}})", false},
  UsageLimitCase{"CodeAsTrue", 403, R"({"error":{"code":true}})", false},
  UsageLimitCase{"OtherStatus", 500, R"({"error":{"code":26,"message":"User usage reached"}})", false},
  // more than may be parsed of an answer, before or after what it says
  UsageLimitCase{"PaddedAfter", 403, R"({"error":{"code":26},"pad":")" + std::string(1500000, 'p') + "\"}", true},
  UsageLimitCase{"PaddedBefore", 429, R"({"pad":")" + std::string(1500000, 'p') + R"(","error":{"code":26}})", true},
  UsageLimitCase{"PaddedExpiredToken", 403, R"({"pad":")" + std::string(1500000, 'p') +
    R"(","error":{"code":3,"message":"Access token expired"}})", false},
  UsageLimitCase{"OnlyDeeper", 403, R"({"body":{"error":{"code":26,"message":"User usage reached"}}})", false}),
  [](const ::testing::TestParamInfo<UsageLimitCase>& info) { return std::string(info.param.name); });

/// However many pieces a usage-limited answer comes in, it is one log line, which says what it is.
class NetatmoCommUsageLimitLogTest : public NetatmoCommTest, public ::testing::WithParamInterface<int> {};

TEST_P(NetatmoCommUsageLimitLogTest, AnswerInPiecesIsOneLine)
{
  // Run once for 403 and once for 429.
  const int status = GetParam();
  authenticate();
  LogCapture log;
  const std::string body = R"({"error":{"code":26,"message":"User usage reached"}})";
  // The fake sends this usage-limit answer for stations in pieces, so the client reads one answer
  // several times.
  ASSERT_TRUE(fake.faultInPieces("stations", status, body, 2));
  ResultPtr result = query();
  ASSERT_TRUE(Error::isError(result->error, NetatmoCommError::domain(), NetatmoCommError::usageLimit))
    << Error::text(result->error);
  // it did come in pieces
  EXPECT_GT(log.count(LOG_DEBUG_LVL, "- Processing Http response"), 2) << log.text();
  // The one line that must say what happened, e.g. "Usage limit of the service reached (HTTP
  // 429)".
  const std::string shown = "Usage limit of the service reached (HTTP " + std::to_string(status) + ")";
  std::vector<std::string> failures;
  // levelLines starts each line with its level number; in syslog numbering, errors are 3 and
  // warnings 4.
  for (const std::string& line : log.levelLines()) {
    if (line.compare(0, 2, "3 ") == 0 || line.compare(0, 2, "4 ") == 0) failures.push_back(line);
  }
  // However many pieces, exactly one error or warning line.
  ASSERT_EQ(1u, failures.size()) << log.text();
  EXPECT_NE(std::string::npos, failures[0].find(shown)) << failures[0];
  EXPECT_EQ("offline", statusText());
}

INSTANTIATE_TEST_SUITE_P(Statuses, NetatmoCommUsageLimitLogTest, ::testing::Values(403, 429));

/// What the token endpoint answers when an access token expires: only its refusal of the refresh
/// token itself ("invalid_grant" with 400 or 401) counts toward giving the account up. A refusal of
/// the app's client id or secret needs the user as well, but leaves the tokens and counts nothing;
/// everything else is an outage that leaves the account offline, as it is.
enum class TokenAnswerMeaning { outage, grantRefused, clientRefused };
struct TokenAnswerCase
{
  const char* name;
  const char* kind;
  int status;
  const char* body;
  // Which of the three outcomes the answer must lead to.
  TokenAnswerMeaning meaning;
};
void PrintTo(const TokenAnswerCase& c, std::ostream* os) { *os << c.name; }
class NetatmoCommTokenAnswerTest : public NetatmoCommTest, public ::testing::WithParamInterface<TokenAnswerCase> {};

TEST_P(NetatmoCommTokenAnswerTest, OnlyARefusalOfTheGrantCountsTowardGivingTheAccountUp)
{
  const TokenAnswerCase& c = GetParam();
  LogCapture log;
  authenticate();
  // A first query that goes through makes the status "connected", so a later "disconnected" or
  // "offline" comes from the renewal.
  ASSERT_EQ(nullptr, query()->error);
  ASSERT_EQ("connected", statusText());
  const std::string stored = storedAccount();
  ASSERT_TRUE(fake.expireAccessTokens());
  ASSERT_TRUE(fake.fault("token", c.kind, c.status, c.body ? c.body : "", -1));
  // Only outages show "offline"; both kinds of refusal show "disconnected".
  const char* const shown = c.meaning == TokenAnswerMeaning::outage ? "offline" : "disconnected";
  // Three renewals, as many as a refused grant is allowed before the give-up; the row stays
  // unchanged through all of them.
  for (int i = 0; i < 3; i++) {
    ResultPtr result = query();
    ASSERT_TRUE(Error::notOK(result->error)) << i;
    EXPECT_EQ(shown, statusText()) << i << ": " << Error::text(result->error);
    EXPECT_EQ(stored, storedAccount()) << i;
  }
  // the fourth renewal gives up a refused account, and asks again for one that was not refused
  ResultPtr fourth = query();
  ASSERT_TRUE(Error::notOK(fourth->error));
  if (c.meaning == TokenAnswerMeaning::grantRefused) {
    EXPECT_STREQ("Max retries exceeded for refresh token", fourth->error->messageText());
    EXPECT_EQ("||||", storedAccount());
    // The fourth query gives up without asking, so there are three token requests.
    EXPECT_EQ(3u, fake.requestsTo("token").size());
  }
  else {
    EXPECT_EQ(shown, statusText()) << Error::text(fourth->error);
    EXPECT_EQ(stored, storedAccount());
    EXPECT_TRUE(comm->hasAccessToken());
    // For an outage or a refused client, the fourth renewal is asked like the others.
    EXPECT_EQ(4u, fake.requestsTo("token").size());
  }
  // the user is told what to do when it is the app's credentials that were refused
  const JsonObjectPtr refusal = c.body ? JsonObject::parseText(c.body) : nullptr;
  const std::string code = member(refusal, "error");
  // Four error lines when the client was refused, one per renewal; none for any other answer.
  EXPECT_EQ(c.meaning == TokenAnswerMeaning::clientRefused ? 4 : 0, log.count(LOG_ERR_LVL,
    "NetatmoComm: the service refused the app's client id or secret ('" + code + "'): "
    "the account must be authenticated again")) << log.text();
}

// A refused grant is "invalid_grant" as a string, with status 400 or 401. "invalid_client" and
// "unauthorized_client" with those statuses refuse the client. A 200 status, an error inside an
// object, or a 403 turn the same codes into an outage.
INSTANTIATE_TEST_SUITE_P(Answers, NetatmoCommTokenAnswerTest, ::testing::Values(
  TokenAnswerCase{"GrantRefused", "status", 400, R"({"error":"invalid_grant"})", TokenAnswerMeaning::grantRefused},
  TokenAnswerCase{"GrantRefusedUnauthorized", "status", 401, R"({"error":"invalid_grant"})",
    TokenAnswerMeaning::grantRefused},
  TokenAnswerCase{"ClientUnknown", "status", 400, R"({"error":"invalid_client"})", TokenAnswerMeaning::clientRefused},
  TokenAnswerCase{"ClientUnknownUnauthorized", "status", 401, R"({"error":"invalid_client"})",
    TokenAnswerMeaning::clientRefused},
  TokenAnswerCase{"ClientNotAllowed", "status", 400, R"({"error":"unauthorized_client"})",
    TokenAnswerMeaning::clientRefused},
  TokenAnswerCase{"Throttled", "status", 429, R"({"error":"too_many_requests"})", TokenAnswerMeaning::outage},
  TokenAnswerCase{"UsageLimitReached", "status", 403, R"({"error":{"code":26,"message":"User usage reached"}})",
    TokenAnswerMeaning::outage},
  TokenAnswerCase{"UsageLimitThrottled", "status", 429,
    R"({"error":{"code":26,"message":"Maximum api usage reached"}})", TokenAnswerMeaning::outage},
  TokenAnswerCase{"RequestFoundMalformed", "status", 400, R"({"error":"invalid_request"})", TokenAnswerMeaning::outage},
  TokenAnswerCase{"ClientErrorWithSuccessStatus", "status", 200, R"({"error":"invalid_client"})",
    TokenAnswerMeaning::outage},
  TokenAnswerCase{"GrantErrorWithSuccessStatus", "status", 200, R"({"error":"invalid_grant"})",
    TokenAnswerMeaning::outage},
  TokenAnswerCase{"GrantErrorInAnObject", "status", 400, R"({"error":{"message":"invalid_grant"}})",
    TokenAnswerMeaning::outage},
  TokenAnswerCase{"GrantErrorForbidden", "status", 403, R"({"error":"invalid_grant"})", TokenAnswerMeaning::outage},
  TokenAnswerCase{"ServerError", "status", 500, R"({"error":"server_error"})", TokenAnswerMeaning::outage},
  TokenAnswerCase{"Garbage", "nonjson", 200, nullptr, TokenAnswerMeaning::outage},
  TokenAnswerCase{"EmptyAnswer", "empty", 200, nullptr, TokenAnswerMeaning::outage},
  TokenAnswerCase{"NoAnswer", "drop", 0, nullptr, TokenAnswerMeaning::outage}),
  [](const ::testing::TestParamInfo<TokenAnswerCase>& info) { return std::string(info.param.name); });

TEST_F(NetatmoCommTest, ServiceThatKeepsRefusingIsAskedToRenewOnlyOnce)
{
  authenticate();
  // refusals long enough to arrive in several pieces
  const std::string refusal = R"({"error":{"code":3,"message":"Access token expired"},"pad":")" +
    std::string(6000, 'p') + "\"}";
  // Refused as expired twice. The first refusal sends the client to renew; the second comes after
  // the renewal and must end the query instead of renewing again.
  ASSERT_TRUE(fake.fault("stations", "status", 403, refusal, 2));
  ResultPtr result = query();
  // The second refusal is reported as it came, a WebError 403.
  ASSERT_TRUE(Error::isError(result->error, WebError::domain(), 403)) << Error::text(result->error);
  EXPECT_EQ("disconnected", statusText());
  // One renewal and two stations requests: the query was sent again exactly once.
  EXPECT_EQ(1u, fake.requestsTo("token").size());
  EXPECT_EQ(2u, fake.requestsTo("stations").size());
  // the one renewal went through and is kept
  EXPECT_NE(std::string::npos, storedAccount().find(fake.currentRefreshToken()));
}

TEST_F(NetatmoCommTest, SecretsWithFormCharactersReachTheServiceUnchanged)
{
  // Access token, refresh token, empty email, client id and secret, each holding characters that
  // mean something in a URL or a form: '+', '&', '=', '%', space, '/' and '?'.
  const AccountData odd{"a+b&c=d %25e", "r=1&2+3 4/5?", "", "id&x=1", "s+e&c=r et%"};
  ASSERT_TRUE(fake.setAccount(odd.clientId, odd.clientSecret, odd.accessToken, odd.refreshToken));
  makeComm();
  ASSERT_EQ(nullptr, comm->setAccountData(odd));
  ASSERT_EQ(nullptr, query()->error);   // the fake knows the token only when it arrives unchanged
  ASSERT_TRUE(fake.expireAccessTokens());
  ResultPtr result = query();
  ASSERT_EQ(nullptr, result->error) << Error::text(result->error);
  auto tokenRequests = fake.requestsTo("token");
  ASSERT_EQ(1u, tokenRequests.size());
  // The form decodes back to exactly what was given, so each value was encoded once and in full.
  EXPECT_EQ(odd.refreshToken, member(tokenRequests[0]->get("form"), "refresh_token"));
  EXPECT_EQ(odd.clientSecret, member(tokenRequests[0]->get("form"), "client_secret"));
}

TEST_F(NetatmoCommTest, NoSecretReachesTheLogOrAnErrorText)
{
  // errors collects the error descriptions of the failing queries below.
  LogCapture log;   // every level
  std::vector<std::string> errors;
  authenticate();
  ASSERT_TRUE(fake.expireAccessTokens());
  // The renewal gives a rotated refresh token and a new access token, both searched for below.
  ASSERT_EQ(nullptr, query()->error);   // renewed: new secrets in play
  const std::string rotated = fake.currentRefreshToken();
  const std::string renewed = fake.validAccessTokens().at(0);
  // token answers that echo the secrets back
  ASSERT_TRUE(fake.expireAccessTokens());
  // Answers that echo a secret back: a form-like success body, the rotated token as an error code,
  // and the renewed access token in a stray member.
  ASSERT_TRUE(fake.fault("token", "status", 200, "refresh_token=" + rotated + "&client_secret=test-client-secret"));
  ASSERT_TRUE(fake.fault("token", "status", 400, R"({"error":")" + rotated + R"("})"));
  ASSERT_TRUE(fake.fault("token", "status", 500, R"({"error":"x","access_token":""," echo":")" + renewed + R"("})"));
  // Each of the three queries fails, and its error description is kept for the search below.
  for (int i = 0; i < 3; i++) {
    ResultPtr result = query();
    ASSERT_TRUE(result->error) << i;
    errors.push_back(result->error->description());
  }
  // Each secret is listed raw and percent-encoded, since a token could show up as it went into a
  // URL or a form.
  const std::vector<std::string> secrets = {WeatherCloudFake::accessToken, WeatherCloudFake::refreshToken,
    WeatherCloudFake::clientSecret, rotated, renewed,
    // as they stand in URLs and forms
    "initial%2Daccess", "initial%2Drefresh", "test%2Dclient%2Dsecret"};
  for (const auto& secret : secrets) {
    EXPECT_EQ(0, log.count(secret)) << secret << "\n" << log.text();
    for (const auto& text : errors) EXPECT_EQ(std::string::npos, text.find(secret)) << text;
  }
  // Logged URLs carry no query string, so the access_token parameter never reaches the log.
  for (const auto& line : log.matching("https://")) EXPECT_EQ(std::string::npos, line.find('?')) << line;
  // The request line is still logged with its path, so the check above does match logged URLs.
  EXPECT_GT(log.count(LOG_DEBUG_LVL, "- Http Request to 'https://" + fake.apiHost() + "/api/getstationsdata'"), 0)
    << log.text();
}

TEST_F(NetatmoCommTest, RotatedRefreshTokenThatCannotBeStoredIsStoredAtALaterPoll)
{
  // On virtual time, polls come every 600 s.
  useTestClock();
  LogCapture log;
  authenticate();
  const std::string before = storedAccount();
  Received received;
  recordData(received);
  // a second connection holds the store's write lock: every write of the client fails meanwhile
  sqlite3pp::database other(path.c_str());
  // BEGIN IMMEDIATE takes SQLite's write lock on this connection and holds it until ROLLBACK, so
  // the client's writes fail meanwhile.
  ASSERT_EQ(SQLITE_OK, other.execute("BEGIN IMMEDIATE"));
  ASSERT_TRUE(fake.expireAccessTokens());
  // Starts a poll at once: stations, then coaches, giving two arrays.
  comm->restartPollCycle();
  ASSERT_TRUE(pumpUntil([&]() { return received.arrays.size() == 2; }));   // the renewed token serves
  // Renewed once, even though the result could not be written.
  ASSERT_EQ(1u, fake.requestsTo("token").size());
  const std::string rotated = fake.currentRefreshToken();
  ASSERT_NE(WeatherCloudFake::refreshToken, rotated);
  // The row still holds the old pair, which the service now refuses.
  EXPECT_EQ(before, storedAccount());
  // The failed write is logged as an error, and no success line appears.
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "new refresh token could not be stored")) << log.text();
  EXPECT_EQ(0, log.count("new refresh token stored")) << log.text();

  // still refused at the next poll: the token stays in memory and is offered again later
  loop.advanceTestClock(600 * Second);
  // At 600 s the next poll runs; the write is still blocked and the row unchanged.
  ASSERT_TRUE(pumpUntil([&]() { return received.arrays.size() == 4; }));
  EXPECT_EQ(before, storedAccount());

  // With the lock released, the poll at 1200 s writes the rotated token it has held in memory
  // since the renewal.
  ASSERT_EQ(SQLITE_OK, other.execute("ROLLBACK"));
  loop.advanceTestClock(600 * Second);
  ASSERT_TRUE(pumpUntil([&]() { return received.arrays.size() == 6; }));
  EXPECT_NE(std::string::npos, storedAccount().find("|" + rotated + "|")) << storedAccount();
  // Still one renewal: the store caught up without asking the service again.
  EXPECT_EQ(1u, fake.requestsTo("token").size());

  // a restarted daemon renews with the rotated token, which the service still accepts
  makeComm();
  ASSERT_TRUE(fake.expireAccessTokens());
  ResultPtr result = startQuery(NetatmoComm::getStationsData);
  ASSERT_TRUE(pumpUntil([&]() { return result->calls > 0; }));
  EXPECT_EQ(nullptr, result->error) << Error::text(result->error);
  auto tokenRequests = fake.requestsTo("token");
  ASSERT_EQ(2u, tokenRequests.size());
  EXPECT_EQ(rotated, member(tokenRequests[1]->get("form"), "refresh_token"));
  EXPECT_EQ("200", member(tokenRequests[1], "status"));
  // The rotated token went through a failed write and a later one, yet it appears in no log line.
  EXPECT_EQ(0, log.count(rotated)) << log.text();
  EXPECT_EQ(0, log.count(WeatherCloudFake::clientSecret)) << log.text();
}

// MARK: answers no service sends

TEST_F(NetatmoCommTest, AnswersPastTheLimitsEndTheQueryAndTheNextOneWorks)
{
  authenticate();
  // Largest count of zeros the weight bound admits.
  const int mostElements = mostZerosTaken();
  ASSERT_GT(mostElements, 0);
  // One element past the weight bound.
  ASSERT_TRUE(fake.wideAnswer("stations", mostElements + 1));
  ResultPtr tooHeavy = query();
  // Refused while parsing, as json_tokener_error_size in the JSON domain.
  ASSERT_TRUE(Error::isError(tooHeavy->error, JsonError::domain(), json_tokener_error_size))
    << Error::text(tooHeavy->error);
  EXPECT_EQ("at offset 0: more than " + std::to_string(NetatmoAnswerLimits::maxAnswerWeight) + " bytes once parsed",
    tooHeavy->error->message());
  // a broken answer, whichever bound it broke
  EXPECT_EQ("offline", statusText());

  // With n zeros the text is 2n+22 bytes, so n = maxBodyBytes / 2 gives about maxBodyBytes + 22.
  // The body bound then ends the read before any parsing, as a transport readError.
  ASSERT_TRUE(fake.wideAnswer("stations", static_cast<int>(NetatmoAnswerLimits::maxBodyBytes / 2)));
  ResultPtr tooLarge = query();
  EXPECT_TRUE(Error::isError(tooLarge->error, HttpCommError::domain(), HttpCommError::readError))
    << Error::text(tooLarge->error);
  EXPECT_EQ("offline", statusText());

  // Exactly at the weight bound: accepted whole.
  ASSERT_TRUE(fake.wideAnswer("stations", mostElements));
  ResultPtr largest = query();
  ASSERT_EQ(nullptr, largest->error) << Error::text(largest->error);
  // Every element survives parsing.
  EXPECT_EQ(mostElements, getBodyDevicesOf(largest->text)->elementCount());
  EXPECT_EQ("connected", statusText());

  // An ordinary answer after the broken ones goes through as before.
  ResultPtr normal = query();
  ASSERT_EQ(nullptr, normal->error) << Error::text(normal->error);
  EXPECT_EQ("NAMain", firstType(getBodyDevicesOf(normal->text)));
  EXPECT_EQ("connected", statusText());
}

TEST_F(NetatmoCommTest, TokenAnswerPastTheWeightBoundIsRefusedAsAQuerysAnswerIs)
{
  LogCapture log;
  authenticate();
  const std::string stored = storedAccount();
  ASSERT_TRUE(fake.expireAccessTokens());
  ASSERT_TRUE(fake.wideAnswer("token", mostZerosTaken() + 1));
  ResultPtr result = query();
  // A token answer past the weight bound is an outage of the token endpoint, not a refusal.
  ASSERT_TRUE(Error::isError(result->error, NetatmoCommError::domain(), NetatmoCommError::tokenEndpointDown))
    << Error::text(result->error);
  const std::string text = result->error->messageText();
  // The message starts with the refusal and does not claim the answer held no JSON.
  EXPECT_EQ(0u, text.find("Authentication failure: no usable token answer (refused: ")) << text;
  EXPECT_EQ(std::string::npos, text.find("no JSON")) << text;
  EXPECT_TRUE(log.has(LOG_WARNING_LVL, "NetatmoComm: answer from " + fake.apiHost() + " refused: ")) << log.text();
  EXPECT_EQ("offline", statusText());
  // Row unchanged and status offline, as for any other outage at the token endpoint.
  EXPECT_EQ(stored, storedAccount());
}

// MARK: deadlines

TEST_F(NetatmoCommTest, SilentDataEndpointIsOfflineAtTheQuerysDeadline)
{
  useTestClock();
  LogCapture log;
  authenticate();
  // The fake takes the stations request and does not answer it.
  ASSERT_TRUE(fake.fault("stations", "stall"));
  ResultPtr result = startQuery(NetatmoComm::getStationsData);
  // Real time: the request must have reached the fake before virtual time moves.
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return fake.requestsTo("stations").size() == 1; }, answerLimit));
  // Data queries end at 10 s.
  expectOutageAtDeadline(result, 10 * Second);
  ASSERT_TRUE(result->error);
  EXPECT_STREQ("HTTP read error: no answer within 10 seconds", result->error->messageText());
  // The error is logged once, under its domain, with no separate "Communication Error" line.
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "HttpCommError HTTP read error: no answer within 10 seconds 10002")) << log.text();
  EXPECT_EQ(0, log.count("Communication Error")) << log.text();
  // the silent request was ended with the query: the next one goes out and through
  ResultPtr next = startQuery(NetatmoComm::getStationsData);
  ASSERT_TRUE(pumpUntil([&]() { return next->calls > 0; }));
  EXPECT_EQ(nullptr, next->error) << Error::text(next->error);
  EXPECT_EQ("connected", statusText());
  // The stalled request plus the new one.
  EXPECT_EQ(2u, fake.requestsTo("stations").size());
}

TEST_F(NetatmoCommTest, QueryDeadlineNeverCancelsATokenRefreshUnderWay)
{
  useTestClock();
  authenticate();
  ASSERT_TRUE(fake.expireAccessTokens());
  // The renewal request gets no answer until release.
  ASSERT_TRUE(fake.fault("token", "stall"));
  ResultPtr result = startQuery(NetatmoComm::getStationsData);
  ASSERT_TRUE(pumpUntil([&]() { return fake.requestsTo("token").size() == 1; }));
  // past the query's own deadline, short of the token request's
  loop.advanceTestClock(19 * Second);
  // The query has not called back: a renewal under way holds its deadline off.
  EXPECT_EQ(0, result->calls);
  // the service answers late: the rotated token is stored and the query goes through
  ASSERT_TRUE(fake.release());
  ASSERT_TRUE(pumpUntil([&]() { return result->calls > 0; }));
  EXPECT_EQ(nullptr, result->error) << Error::text(result->error);
  EXPECT_EQ(1u, fake.requestsTo("token").size());
  EXPECT_EQ("200", member(fake.requestsTo("token")[0], "status"));
  // The renewal answered after release is still stored.
  EXPECT_NE(std::string::npos, storedAccount().find(fake.currentRefreshToken()));
}

TEST_F(NetatmoCommTest, TokenRequestPastItsDeadlineHoldsBackEveryOtherRequest)
{
  useTestClock();
  LogCapture log;
  authenticate();
  const std::string stored = storedAccount();
  ASSERT_TRUE(fake.expireAccessTokens());
  ASSERT_TRUE(fake.fault("token", "stall"));
  ResultPtr first = startQuery(NetatmoComm::getStationsData);
  // Queued behind the renewal that the first query starts.
  ResultPtr second = startQuery(NetatmoComm::getHomeCoachsData);
  ASSERT_TRUE(pumpUntil([&]() { return fake.requestsTo("token").size() == 1; }));
  // The renewal's deadline is 20 s: at 19 s nothing has happened, and at 20.03 s the first query
  // ends.
  expectOutageAtDeadline(first, 20 * Second);

  // the query queued behind it, and one asked for now, end at once as the outage, without a request
  loop.advanceTestClock(30 * MilliSecond);
  // One more queue step ends the queued second query with tokenEndpointDown.
  ASSERT_EQ(1, second->calls);
  EXPECT_TRUE(Error::isError(second->error, NetatmoCommError::domain(), NetatmoCommError::tokenEndpointDown))
    << Error::text(second->error);
  // Started while the stalled renewal is still outstanding, it calls back before startQuery
  // returns.
  ResultPtr third = startQuery(NetatmoComm::getStationsData);
  ASSERT_EQ(1, third->calls);
  EXPECT_TRUE(Error::isError(third->error, NetatmoCommError::domain(), NetatmoCommError::tokenEndpointDown))
    << Error::text(third->error);
  EXPECT_EQ("offline", statusText());
  // nor does a second renewal go out: it would present the refresh token the first may have retired
  int renewalCalls = 0;
  ErrorPtr renewal;
  // Called directly, a renewal reports at once with the same error.
  comm->refreshAccessToken([&](ErrorPtr status) {
    renewalCalls++;
    renewal = status;
  });
  ASSERT_EQ(1, renewalCalls);
  EXPECT_TRUE(Error::isError(renewal, NetatmoCommError::domain(), NetatmoCommError::tokenEndpointDown))
    << Error::text(renewal);
  // Nothing was sent while the renewal is outstanding: one token request, one stations request, no
  // coaches request.
  EXPECT_EQ(1u, fake.requestsTo("token").size());
  EXPECT_EQ(1u, fake.requestsTo("stations").size());
  EXPECT_TRUE(fake.requestsTo("coaches").empty());
  EXPECT_EQ(stored, storedAccount());
  EXPECT_TRUE(comm->hasAccessToken());

  // the endpoint answers at last: its tokens serve the next query, without another renewal
  ASSERT_TRUE(fake.release());
  // The late answer is noticed and logged at notice level.
  ASSERT_TRUE(pumpUntil([&]() { return log.has(LOG_NOTICE_LVL, "NetatmoComm: token answer after the deadline"); }));
  ResultPtr next = startQuery(NetatmoComm::getStationsData);
  ASSERT_TRUE(pumpUntil([&]() { return next->calls > 0; }));
  EXPECT_EQ(nullptr, next->error) << Error::text(next->error);
  EXPECT_EQ("connected", statusText());
  // The late answer's tokens are used, without a second renewal.
  EXPECT_EQ(1u, fake.requestsTo("token").size());
}

TEST_F(NetatmoCommTest, TokenAnswerAfterTheDeadlineIsStoredAndPresentedAtTheNextRenewal)
{
  useTestClock();
  LogCapture log;
  authenticate();
  const std::string stored = storedAccount();
  ASSERT_TRUE(fake.expireAccessTokens());
  // the service renews at once, retiring the refresh token presented, and answers 25 s later
  ASSERT_TRUE(fake.fault("token", "late"));
  ResultPtr result = startQuery(NetatmoComm::getStationsData);
  // The fake has renewed and recorded "200", but still holds the reply.
  ASSERT_TRUE(pumpUntil([&]() {
    auto token = fake.requestsTo("token");
    return token.size() == 1 && member(token[0], "status") == "200";
  }));
  // The rotated token is now the only one the service takes, while the row still has the retired
  // one.
  const std::string rotated = fake.currentRefreshToken();
  ASSERT_NE(WeatherCloudFake::refreshToken, rotated);
  // The renewal's 20 s deadline ends the query as an outage.
  expectOutageAtDeadline(result, 20 * Second);
  EXPECT_EQ(stored, storedAccount());

  // To 25 s, when the reply is released.
  loop.advanceTestClock(5 * Second);
  ASSERT_TRUE(fake.release());
  ASSERT_TRUE(pumpUntil([&]() { return log.has(LOG_NOTICE_LVL, "NetatmoComm: token answer after the deadline"); }));
  const std::vector<std::string> valid = fake.validAccessTokens();
  ASSERT_EQ(1u, valid.size());
  // The late answer is written to the row: the new access token and the rotated refresh token.
  EXPECT_EQ(valid[0] + "|" + rotated + "||test-client-id|test-client-secret", storedAccount());
  // the outage is over with the answer, before any query has gone through
  EXPECT_EQ("connected", statusText());

  // the late access token serves at once
  ResultPtr next = startQuery(NetatmoComm::getStationsData);
  ASSERT_TRUE(pumpUntil([&]() { return next->calls > 0; }));
  EXPECT_EQ(nullptr, next->error) << Error::text(next->error);
  // The stations request uses the late access token.
  EXPECT_EQ(valid[0], member(fake.requestsTo("stations").back()->get("query"), "access_token"));
  // and the next renewal presents the rotated refresh token, the only one the service still takes
  ASSERT_TRUE(fake.expireAccessTokens());
  ResultPtr renewed = startQuery(NetatmoComm::getStationsData);
  ASSERT_TRUE(pumpUntil([&]() { return renewed->calls > 0; }));
  EXPECT_EQ(nullptr, renewed->error) << Error::text(renewed->error);
  auto tokenRequests = fake.requestsTo("token");
  ASSERT_EQ(2u, tokenRequests.size());
  // The second renewal presents the rotated token, and the fake takes it.
  EXPECT_EQ(rotated, member(tokenRequests[1]->get("form"), "refresh_token"));
  EXPECT_EQ("200", member(tokenRequests[1], "status"));
  EXPECT_EQ("connected", statusText());
}

TEST_F(NetatmoCommTest, LateTokenAnswerEndsTheOutageAndThePollItEndedRunsAgain)
{
  useTestClock();
  authenticate();
  Received received;
  recordData(received);
  ASSERT_TRUE(fake.expireAccessTokens());
  ASSERT_TRUE(fake.fault("token", "late"));
  comm->restartPollCycle();
  // The renewal has reached the fake, and its answer is settled but held back.
  ASSERT_TRUE(tokenRequestCarriedOut());
  // 20 s plus one 30 ms step: just past the renewal's deadline.
  loop.advanceTestClock(20 * Second + 30 * MilliSecond);
  ASSERT_EQ("offline", statusText());
  ASSERT_TRUE(received.arrays.empty());

  // 25 s after the request the answer comes: the poll that the deadline ended runs at once, not 600 s later
  loop.advanceTestClock(5 * Second);
  ASSERT_TRUE(fake.release());
  // Both arrays: the poll that the deadline ended runs again at once after the late answer.
  ASSERT_TRUE(pumpUntil([&]() { return received.arrays.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"NAMain", "NHC"}), received.arrays);
  EXPECT_EQ("connected", statusText());
  // The first stations request was refused; the second went through with the late token.
  EXPECT_EQ(2u, fake.requestsTo("stations").size());
  EXPECT_EQ(1u, fake.requestsTo("token").size());
}

TEST_F(NetatmoCommTest, LateTokenAnswerRunsAgainTheCoachQueryItEnded)
{
  useTestClock();
  authenticate();
  Received received;
  recordData(received);
  // the stations answer; the coach query meets a refused token, and the renewal answers late
  ASSERT_TRUE(fake.fault("coaches", "status", 403, R"({"error":{"code":3,"message":"Access token expired"}})"));
  ASSERT_TRUE(fake.fault("token", "late"));
  comm->restartPollCycle();
  ASSERT_TRUE(tokenRequestCarriedOut());
  loop.advanceTestClock(20 * Second + 30 * MilliSecond);
  ASSERT_EQ("offline", statusText());
  // Stations delivered; coaches wait on the renewal.
  ASSERT_EQ((std::vector<std::string>{"NAMain"}), received.arrays);

  ASSERT_TRUE(fake.release());
  ASSERT_TRUE(pumpUntil([&]() { return received.arrays.size() == 2; }));
  // Nothing beyond the coaches array within 500 ms: only the coach query runs again, not the whole
  // poll.
  EXPECT_FALSE(runLoopUntil(loop, [&]() { return received.arrays.size() > 2; }, 500 * MilliSecond));
  EXPECT_EQ((std::vector<std::string>{"NAMain", "NHC"}), received.arrays);
  EXPECT_EQ(1u, fake.requestsTo("stations").size());
  // Stations once, coaches twice: the refused request and the one sent again.
  EXPECT_EQ(2u, fake.requestsTo("coaches").size());
}

TEST_F(NetatmoCommTest, PollThatFailedIsNotRunTwiceWhenTheNextPollRecovers)
{
  useTestClock();
  authenticate();
  Received received;
  recordData(received);
  ASSERT_TRUE(fake.expireAccessTokens());
  // the first poll's renewal gets no answer: its deadline ends the poll, its limit the request
  ASSERT_TRUE(fake.fault("token", "stall"));
  comm->restartPollCycle();
  ASSERT_TRUE(pumpUntil([&]() { return fake.requestsTo("token").size() == 1; }));
  // 61 s: past the 20 s deadline and past the 60 s limit of the token request.
  loop.advanceTestClock(61 * Second);
  // The token request has been given up.
  ASSERT_FALSE(comm->isTokenRequestOutstanding());
  ASSERT_EQ("offline", statusText());

  // the next poll renews in time: it is the poll that runs, once, not the failed one besides it
  loop.advanceTestClock(540 * Second);
  ASSERT_TRUE(pumpUntil([&]() { return received.arrays.size() == 2; }));
  EXPECT_FALSE(runLoopUntil(loop, [&]() { return received.arrays.size() > 2; }, 500 * MilliSecond));
  EXPECT_EQ((std::vector<std::string>{"NAMain", "NHC"}), received.arrays);
  // Three stations requests: the failed poll's one, then the next poll's refused one and its
  // resend after the renewal. Coaches are asked once.
  EXPECT_EQ(3u, fake.requestsTo("stations").size());
  EXPECT_EQ(1u, fake.requestsTo("coaches").size());
  EXPECT_EQ("connected", statusText());
}

/// A poll that failed because the token endpoint answered its renewal with an error: the query was
/// lost to the renewal only when that answer came after the renewal's deadline, and only then does the
/// next renewal that works run it again.
struct FailedRenewalCase
{
  const char* name;
  bool afterTheDeadline;
};
void PrintTo(const FailedRenewalCase& c, std::ostream* os) { *os << c.name; }
class NetatmoCommFailedRenewalTest : public NetatmoCommTest, public ::testing::WithParamInterface<FailedRenewalCase> {};

TEST_P(NetatmoCommFailedRenewalTest, NextRenewalRunsAgainOnlyWhatTheDeadlineCost)
{
  const bool late = GetParam().afterTheDeadline;
  useTestClock();
  authenticate();
  Received received;
  recordData(received);
  ASSERT_TRUE(fake.expireAccessTokens());
  // "late-status" answers 503 only once released; "status" answers at once.
  ASSERT_TRUE(fake.fault("token", late ? "late-status" : "status", 503, "down for maintenance"));
  comm->restartPollCycle();
  ASSERT_TRUE(pumpUntil([&]() { return fake.requestsTo("token").size() == 1; }));
  // Released at 25 s, past the renewal's 20 s deadline.
  if (late) {
    loop.advanceTestClock(25 * Second);
    ASSERT_TRUE(fake.release());
  }
  // First the fake settles its answer, then the client's outstanding flag goes down: the 503 has
  // been handled.
  ASSERT_TRUE(tokenRequestCarriedOut());
  ASSERT_TRUE(pumpUntil([&]() { return !comm->isTokenRequestOutstanding(); }));
  ASSERT_EQ("offline", statusText());
  ASSERT_TRUE(received.arrays.empty());

  // another query renews the token
  ResultPtr result = pumpedQuery(NetatmoComm::getHomeCoachsData);
  ASSERT_EQ(nullptr, result->error) << Error::text(result->error);
  // Ten rounds of 10 ms real and 30 ms virtual time give a rerun the chance to show; in the
  // in-time case there must be none.
  for (int i = 0; i < 10; i++) {
    runLoopUntil(loop, [] { return false; }, 10 * MilliSecond);
    loop.advanceTestClock(30 * MilliSecond);
  }
  // Late: the ended poll runs again once the query's renewal has worked.
  if (late) {
    ASSERT_TRUE(pumpUntil([&]() { return received.arrays.size() == 2; }));
  }
  EXPECT_EQ(late ? (std::vector<std::string>{"NAMain", "NHC"}) : std::vector<std::string>(), received.arrays);
  // One stations request in the in-time case, two when the poll runs again.
  EXPECT_EQ(late ? 2u : 1u, fake.requestsTo("stations").size());
  // The failed renewal plus the coach query's renewal.
  EXPECT_EQ(2u, fake.requestsTo("token").size());
}

INSTANTIATE_TEST_SUITE_P(Answers, NetatmoCommFailedRenewalTest, ::testing::Values(
  FailedRenewalCase{"InTime", false},
  FailedRenewalCase{"AfterTheDeadline", true}),
  [](const ::testing::TestParamInfo<FailedRenewalCase>& info) { return std::string(info.param.name); });

TEST_F(NetatmoCommTest, LateRefusalCountsAsARefusalInTime)
{
  useTestClock();
  LogCapture log;
  authenticate();
  // the service no longer knows the account's tokens; it refuses the renewal and answers late
  ASSERT_TRUE(fake.setAccount(WeatherCloudFake::clientId, WeatherCloudFake::clientSecret, "other-access", "other-refresh"));
  ASSERT_TRUE(fake.fault("token", "late"));
  ResultPtr first = startQuery(NetatmoComm::getStationsData);
  ASSERT_TRUE(tokenRequestCarriedOut());
  // The fake refused with 400 before the reply went out.
  ASSERT_EQ("400", member(fake.requestsTo("token")[0], "status"));
  expectOutageAtDeadline(first, 20 * Second);
  const std::string stored = storedAccount();
  ASSERT_TRUE(fake.release());
  ASSERT_TRUE(pumpUntil([&]() { return log.has(LOG_NOTICE_LVL, "NetatmoComm: token answer after the deadline"); }));
  // A refusal that arrives late still counts: the status is disconnected and the row unchanged.
  EXPECT_EQ("disconnected", statusText());
  EXPECT_EQ(stored, storedAccount());
  // it was the first of three refusals: two more in time, and the next renewal gives the account up
  for (int i = 0; i < 2; i++) {
    ResultPtr result = pumpedQuery();
    EXPECT_EQ(refusedText("invalid_grant"), Error::text(result->error).substr(0, refusedText("invalid_grant").size()))
      << i;
  }
  // That late refusal plus two in time make three, so the fourth renewal gives up and clears the
  // row.
  EXPECT_STREQ("Max retries exceeded for refresh token", pumpedQuery()->error->messageText());
  EXPECT_EQ("||||", storedAccount());
}

TEST_F(NetatmoCommTest, TokenRequestEndsAtItsLimitAndTheNextRenewalGoesOut)
{
  useTestClock();
  LogCapture log;
  authenticate();
  ASSERT_TRUE(fake.expireAccessTokens());
  ASSERT_TRUE(fake.fault("token", "stall"));
  ResultPtr first = startQuery(NetatmoComm::getStationsData);
  ASSERT_TRUE(pumpUntil([&]() { return fake.requestsTo("token").size() == 1; }));
  int told = 0;
  // Registered while the request is outstanding, so it is not called yet.
  comm->whenTokenRequestEnded([&]() { told++; });
  expectOutageAtDeadline(first, 20 * Second);

  // however long the answer takes in coming, it holds every query back only until 60 s after the start
  loop.advanceTestClock(39 * Second);
  // At 59 s the request is still outstanding.
  EXPECT_TRUE(comm->isTokenRequestOutstanding());
  EXPECT_EQ(0, told);
  // A query asked now ends at once, since the open request holds every query back.
  ResultPtr heldBack = startQuery(NetatmoComm::getHomeCoachsData);
  ASSERT_EQ(1, heldBack->calls);
  EXPECT_TRUE(Error::isError(heldBack->error, NetatmoCommError::domain(), NetatmoCommError::tokenEndpointDown))
    << Error::text(heldBack->error);
  // At 60 s the request is ended and the waiter is told once.
  loop.advanceTestClock(1 * Second);
  EXPECT_FALSE(comm->isTokenRequestOutstanding());
  EXPECT_EQ(1, told);
  // Reaching the limit is logged as a warning.
  EXPECT_TRUE(log.has(LOG_WARNING_LVL, "NetatmoComm: token request ended: no whole answer within 60 seconds"))
    << log.text();
  EXPECT_EQ("offline", statusText());

  ResultPtr next = pumpedQuery();
  EXPECT_EQ(nullptr, next->error) << Error::text(next->error);
  // With the limit passed, a new renewal goes out.
  EXPECT_EQ(2u, fake.requestsTo("token").size());
  EXPECT_EQ("connected", statusText());
}

TEST_F(NetatmoCommTest, WhoWaitsForTheTokenRequestsEndFindsTheRotatedTokenStored)
{
  useTestClock();
  authenticate();
  int told = 0;
  comm->whenTokenRequestEnded([&]() { told++; });
  EXPECT_EQ(1, told);   // none outstanding: at once

  ASSERT_TRUE(fake.expireAccessTokens());
  ASSERT_TRUE(fake.fault("token", "late"));
  startQuery(NetatmoComm::getStationsData);
  ASSERT_TRUE(tokenRequestCarriedOut());
  std::string storedWhenTold;
  // Registered while the late renewal is out, so this waiter must wait.
  comm->whenTokenRequestEnded([&]() {
    told++;
    storedWhenTold = storedAccount();
  });
  // Not told yet: the reply is still held.
  EXPECT_EQ(1, told);
  ASSERT_TRUE(fake.release());
  ASSERT_TRUE(pumpUntil([&]() { return told == 2; }));
  // The row already held the rotated token when the waiter ran, so storing comes before telling.
  EXPECT_NE(std::string::npos, storedWhenTold.find("|" + fake.currentRefreshToken() + "|")) << storedWhenTold;
}

TEST_F(NetatmoCommTest, RenewalWithoutCallerAnsweredInTimeIsNoLateAnswer)
{
  useTestClock();
  LogCapture log;
  authenticate();
  ASSERT_TRUE(fake.expireAccessTokens());
  // A renewal started with no callback and no query waiting on it.
  comm->refreshAccessToken(nullptr);
  ASSERT_TRUE(comm->isTokenRequestOutstanding());
  ASSERT_TRUE(pumpUntil([&]() { return !comm->isTokenRequestOutstanding(); }));
  // Answered in time, it is not logged as a late answer.
  EXPECT_EQ(0, log.count("after the deadline")) << log.text();
  EXPECT_EQ("connected", statusText());
  EXPECT_NE(std::string::npos, storedAccount().find("|" + fake.currentRefreshToken() + "|")) << storedAccount();
}

TEST_F(NetatmoCommTest, DisconnectDuringARenewalDropsItsAnswer)
{
  useTestClock();
  authenticate();
  ASSERT_TRUE(fake.expireAccessTokens());
  ASSERT_TRUE(fake.fault("token", "late"));
  ResultPtr waiting = startQuery(NetatmoComm::getStationsData);
  ASSERT_TRUE(tokenRequestCarriedOut());
  // disconnect while a query waits on the renewal.
  ASSERT_EQ(nullptr, comm->disconnect());
  ASSERT_EQ(1, waiting->calls);   // at once, not at the renewal's deadline
  EXPECT_TRUE(Error::notOK(waiting->error));
  EXPECT_FALSE(comm->isTokenRequestOutstanding());
  // the old account's tokens would come now: they must not fill the cleared account
  ASSERT_TRUE(fake.release());
  // For 500 ms after release the client never takes the old account's tokens.
  EXPECT_FALSE(runLoopUntil(loop, [&]() { return comm->hasAccessToken(); }, 500 * MilliSecond));
  EXPECT_EQ("disconnected", statusText());
  EXPECT_EQ("||||", storedAccount());
}

/// After a renewal that was answered in time, a request that runs across the 20 s mark: neither
/// another query's request nor the next renewal's may end there.
struct LaterRequestCase
{
  const char* name;
  bool renewsAgain;
};
void PrintTo(const LaterRequestCase& c, std::ostream* os) { *os << c.name; }
class NetatmoCommLaterRequestTest : public NetatmoCommTest, public ::testing::WithParamInterface<LaterRequestCase> {};

TEST_P(NetatmoCommLaterRequestTest, RenewalAnsweredInTimeLeavesItAlone)
{
  // renewsAgain makes the later request a second renewal; otherwise it is a stalled coach request.
  const bool renewsAgain = GetParam().renewsAgain;
  useTestClock();
  authenticate();
  ASSERT_TRUE(fake.expireAccessTokens());
  ResultPtr renewed = startQuery(NetatmoComm::getStationsData);
  ASSERT_TRUE(pumpUntil([&]() { return renewed->calls > 0; }));
  ASSERT_EQ(nullptr, renewed->error) << Error::text(renewed->error);
  ASSERT_EQ(1u, fake.requestsTo("token").size());

  // 15 s after the first renewal started; its 20 s mark still lies ahead.
  loop.advanceTestClock(15 * Second);
  if (renewsAgain) {
    ASSERT_TRUE(fake.expireAccessTokens());
    ASSERT_TRUE(fake.fault("token", "late"));
  }
  else {
    ASSERT_TRUE(fake.fault("coaches", "stall"));
  }
  // Started at 15 s, so by 21 s it has run across the 20 s mark.
  ResultPtr later = startQuery(NetatmoComm::getHomeCoachsData);
  const char* waitingAt = renewsAgain ? "token" : "coaches";
  const size_t seen = renewsAgain ? 2u : 1u;
  ASSERT_TRUE(pumpUntil([&]() { return fake.requestsTo(waitingAt).size() == seen; }));
  // To 21 s: past the first renewal's 20 s mark, but only 6 s into this request.
  loop.advanceTestClock(6 * Second);
  // Neither the query nor the renewal ended at that mark.
  EXPECT_EQ(0, later->calls) << Error::text(later->error);
  ASSERT_TRUE(fake.release());
  ASSERT_TRUE(pumpUntil([&]() { return later->calls > 0; }));
  EXPECT_EQ(nullptr, later->error) << Error::text(later->error);
  EXPECT_EQ("NHC", firstType(getBodyDevicesOf(later->text)));
  EXPECT_EQ("connected", statusText());
}

INSTANTIATE_TEST_SUITE_P(Requests, NetatmoCommLaterRequestTest, ::testing::Values(
  LaterRequestCase{"AnotherQuery", false},
  LaterRequestCase{"NextRenewal", true}),
  [](const ::testing::TestParamInfo<LaterRequestCase>& info) { return std::string(info.param.name); });

TEST_F(NetatmoCommTest, RenewalOfAReplacedAccountIsDropped)
{
  useTestClock();
  authenticate();
  ASSERT_TRUE(fake.expireAccessTokens());
  ASSERT_TRUE(fake.fault("token", "late"));
  ResultPtr waiting = startQuery(NetatmoComm::getStationsData);
  ASSERT_TRUE(pumpUntil([&]() { return fake.requestsTo("token").size() == 1; }));
  // the user hands over another account while the old one's token request is outstanding
  const AccountData other{"other-access", "other-refresh", "", "other-client", "other-secret"};
  ASSERT_TRUE(fake.setAccount(other.clientId, other.clientSecret, other.accessToken, other.refreshToken));
  // Replacing the account ends the query waiting on the old renewal at once.
  ASSERT_EQ(nullptr, comm->setAccountData(other));
  ASSERT_EQ(1, waiting->calls);   // at once, not at the renewal's deadline
  EXPECT_TRUE(Error::notOK(waiting->error));
  // the old account's answer would come now: it is not taken, and the transport is free
  ASSERT_TRUE(fake.release());
  ResultPtr next = startQuery(NetatmoComm::getStationsData);
  ASSERT_TRUE(pumpUntil([&]() { return next->calls > 0; }));
  EXPECT_EQ(nullptr, next->error) << Error::text(next->error);
  // The new account's access token is used, and the row holds its own tokens.
  EXPECT_EQ("other-access", member(fake.requestsTo("stations").back()->get("query"), "access_token"));
  EXPECT_EQ("other-access|other-refresh||other-client|other-secret", storedAccount());
  // No renewal for the new account; the old account's request was the only one.
  EXPECT_EQ(1u, fake.requestsTo("token").size());
}

TEST_F(NetatmoCommTest, ClientGoneDuringARefreshCallsNothing)
{
  authenticate();
  ASSERT_TRUE(fake.expireAccessTokens());
  // On the real clock here; the renewal gets no answer until release.
  ASSERT_TRUE(fake.fault("token", "stall"));
  ResultPtr first = startQuery(NetatmoComm::getStationsData);
  ResultPtr second = startQuery(NetatmoComm::getHomeCoachsData);
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return fake.requestsTo("token").size() == 1; }, answerLimit));
  // Client destroyed with both queries still open.
  comm.reset();
  ASSERT_TRUE(fake.release());
  // Runs the loop for 200 ms after release; neither callback may run in that time.
  runLoopUntil(loop, []() { return false; }, 200 * MilliSecond);
  EXPECT_EQ(0, first->calls);
  EXPECT_EQ(0, second->calls);
}

TEST_F(NetatmoCommTest, QueuedQueryWhoseTokenWasClearedIsRefused)
{
  authenticate();
  // The stations request gets no answer until release, so the coach query queues behind it.
  ASSERT_TRUE(fake.fault("stations", "stall"));
  ResultPtr first = startQuery(NetatmoComm::getStationsData);
  ResultPtr second = startQuery(NetatmoComm::getHomeCoachsData);
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return fake.requestsTo("stations").size() == 1; }, answerLimit));
  // disconnect while stations is in flight and coaches queued.
  ASSERT_EQ(nullptr, comm->disconnect());
  ASSERT_TRUE(fake.release());
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return second->calls > 0; }, answerLimit));
  // The request already in flight completes normally.
  EXPECT_EQ(nullptr, first->error) << Error::text(first->error);
  ASSERT_TRUE(second->error);
  // The queued query is refused before going out, with a 403 in the base error domain.
  EXPECT_TRUE(second->error->inDomain(Error::domain()));
  EXPECT_EQ(403, second->error->codeValue());
  EXPECT_EQ("disconnected", statusText());
  EXPECT_TRUE(fake.requestsTo("coaches").empty());
}

// MARK: polling

TEST_F(NetatmoCommTest, PollCycleFeedsStationsThenCoachesEvery600Seconds)
{
  useTestClock();
  authenticate();
  Received one;
  Received two;
  recordData(one);
  // Both registered callbacks receive the same arrays.
  recordData(two);
  comm->restartPollCycle();
  ASSERT_TRUE(pumpUntil([&]() { return one.arrays.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"NAMain", "NHC"}), one.arrays);
  EXPECT_EQ(one.arrays, two.arrays);
  // At 590 s no new poll has run yet.
  loop.advanceTestClock(600 * Second - 10 * Second);
  EXPECT_EQ(1u, fake.requestsTo("stations").size());
  // At 600 s the next poll runs.
  loop.advanceTestClock(10 * Second);
  ASSERT_TRUE(pumpUntil([&]() { return one.arrays.size() == 4; }));
  EXPECT_EQ((std::vector<std::string>{"NAMain", "NHC", "NAMain", "NHC"}), one.arrays);
  EXPECT_EQ(2u, fake.requestsTo("coaches").size());
}

TEST_F(NetatmoCommTest, FailingStationsQuerySkipsTheCoachesOfThatCycle)
{
  useTestClock();
  authenticate();
  Received received;
  recordData(received);
  // Stations answer a 500 once.
  ASSERT_TRUE(fake.fault("stations", "status", 500, R"({"error":{"code":500,"message":"oops"}})"));
  comm->restartPollCycle();
  // The 500 answer still leaves the account connected; the case waits for that.
  ASSERT_TRUE(pumpUntil([&]() { return comm->getAccountStatus() == statusConnected; }));
  // Five queue steps, time enough for coaches to have followed.
  for (int i = 0; i < 5; i++) loop.advanceTestClock(30 * MilliSecond);
  EXPECT_TRUE(received.arrays.empty());
  EXPECT_TRUE(fake.requestsTo("coaches").empty());
  // The next cycle, 600 s on, runs both queries.
  loop.advanceTestClock(600 * Second);
  ASSERT_TRUE(pumpUntil([&]() { return received.arrays.size() == 2; }));
}

struct OddAnswerCase
{
  const char* name;
  const char* kind;
  const char* body;
  // Expected record types, in the order the data callbacks received them.
  std::vector<std::string> arrays;
};
void PrintTo(const OddAnswerCase& c, std::ostream* os) { *os << c.name; }
class NetatmoCommOddAnswerTest : public NetatmoCommTest, public ::testing::WithParamInterface<OddAnswerCase> {};

TEST_P(NetatmoCommOddAnswerTest, CoachesFollowWhateverTheStationsAnswerHolds)
{
  useTestClock();
  authenticate();
  Received received;
  recordData(received);
  // Status 200 with the case's body; a null body becomes an empty string.
  ASSERT_TRUE(fake.fault("stations", GetParam().kind, 200, GetParam().body ? GetParam().body : ""));
  comm->restartPollCycle();
  // Waits until coaches were asked and their array was emitted last.
  ASSERT_TRUE(pumpUntil([&]() { return fake.requestsTo("coaches").size() == 1 && !received.arrays.empty() &&
    received.arrays.back() == "NHC"; }));
  EXPECT_EQ(GetParam().arrays, received.arrays);
}

// WithoutBody hands the stations callback a null devices array ("null") before "NHC". NotJson
// gives no stations callback at all.
INSTANTIATE_TEST_SUITE_P(Answers, NetatmoCommOddAnswerTest, ::testing::Values(
  OddAnswerCase{"WithoutBody", "status", R"({"status":"ok"})", {"null", "NHC"}},
  OddAnswerCase{"NotJson", "nonjson", nullptr, {"NHC"}},
  // a comment, which the parser would take, can hide values from the count that bounds an answer
  OddAnswerCase{"NoPlainJson", "status", R"({"body":{"devices":[/*"*/{"_id":"x","type":"NAMain"}]}})", {"NHC"}}),
  [](const ::testing::TestParamInfo<OddAnswerCase>& info) { return std::string(info.param.name); });

TEST_F(NetatmoCommTest, WithoutAccountTheCycleRunsOnAndEmitsNothing)
{
  useTestClock();
  Received received;
  // The client has no account.
  recordData(received);
  comm->restartPollCycle();
  // Two cycles pass without any request or callback.
  loop.advanceTestClock(1200 * Second);
  EXPECT_TRUE(received.arrays.empty());
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ("disconnected", statusText());
  // still running: an account handed over meanwhile is polled at the next turn
  ASSERT_EQ(nullptr, comm->setAccountData(fakeAccount()));
  // The turn after the account arrived polls it.
  loop.advanceTestClock(600 * Second);
  ASSERT_TRUE(pumpUntil([&]() { return received.arrays.size() == 2; }));
}

TEST_F(NetatmoCommTest, DisconnectCancelsThePendingPoll)
{
  useTestClock();
  authenticate();
  Received received;
  recordData(received);
  comm->restartPollCycle();
  ASSERT_TRUE(pumpUntil([&]() { return received.arrays.size() == 2; }));
  ASSERT_EQ(nullptr, comm->disconnect());
  ASSERT_EQ(nullptr, comm->setAccountData(fakeAccount()));   // polling stays off until the next restart
  // Three cycles' worth of time without a restart bring no new stations request.
  loop.advanceTestClock(1800 * Second);
  EXPECT_EQ(1u, fake.requestsTo("stations").size());
  // Only a restart resumes the cycle.
  comm->restartPollCycle();
  ASSERT_TRUE(pumpUntil([&]() { return received.arrays.size() == 4; }));
}

TEST_F(NetatmoCommTest, RestartReplacesThePendingPoll)
{
  useTestClock();
  authenticate();
  Received received;
  recordData(received);
  comm->restartPollCycle();
  ASSERT_TRUE(pumpUntil([&]() { return received.arrays.size() == 2; }));
  // 300 s into the cycle.
  loop.advanceTestClock(300 * Second);
  // A restart polls at once and counts the next turn from now, at 900 s.
  comm->restartPollCycle();
  ASSERT_TRUE(pumpUntil([&]() { return received.arrays.size() == 4; }));
  loop.advanceTestClock(599 * Second);   // the first timer would have fired by now
  // At 899 s there are only two stations requests, so the first timer, due at 600 s, did not fire.
  EXPECT_EQ(2u, fake.requestsTo("stations").size());
}

TEST_F(NetatmoCommTest, PollStartedWhileAnotherOnesQueryWaitsTakesItsPlace)
{
  useTestClock();
  authenticate();
  Received received;
  recordData(received);
  // a query renews the token, and the answer takes its time: the poll's query waits behind it
  ASSERT_TRUE(fake.expireAccessTokens());
  ASSERT_TRUE(fake.fault("token", "stall"));
  ResultPtr renewing = startQuery(NetatmoComm::getHomeCoachsData);
  ASSERT_TRUE(pumpUntil([&]() { return fake.requestsTo("token").size() == 1; }));
  // A poll whose stations query waits behind the renewal.
  comm->restartPollCycle();
  loop.advanceTestClock(5 * Second);
  // A second restart 5 s later takes the waiting poll's place.
  comm->restartPollCycle();
  ASSERT_TRUE(fake.release());
  ASSERT_TRUE(pumpUntil([&]() { return received.arrays.size() == 2; }));
  // Only one stations request within 300 ms.
  EXPECT_FALSE(runLoopUntil(loop, [&]() { return fake.requestsTo("stations").size() > 1; }, 300 * MilliSecond));
  EXPECT_EQ(1u, fake.requestsTo("stations").size());
  EXPECT_EQ((std::vector<std::string>{"NAMain", "NHC"}), received.arrays);
  EXPECT_EQ(nullptr, renewing->error) << Error::text(renewing->error);
}

TEST_F(NetatmoCommTest, CycleStartedTwiceKeepsOneTimerThatGoesWithTheClient)
{
  useTestClock();
  // Started twice, without an account.
  comm->pollCycle();
  comm->pollCycle();
  comm.reset();
  // a timer of the first start, left pending, would poll through a destroyed client now
  loop.advanceTestClock(1200 * Second);
  // No timer is left due after the client is gone.
  EXPECT_EQ(0, loop.runDueTimers(Second));
}

TEST_F(NetatmoCommTest, DisconnectedCallbackIsNoLongerCalled)
{
  useTestClock();
  authenticate();
  Received kept;
  Received dropped;
  recordData(kept);
  boost::signals2::connection connection =
    comm->registerCallback([&dropped](JsonObjectPtr devices) { dropped.arrays.push_back(firstType(devices)); });
  // Disconnected before the poll runs, so only kept receives arrays.
  connection.disconnect();
  comm->restartPollCycle();
  ASSERT_TRUE(pumpUntil([&]() { return kept.arrays.size() == 2; }));
  EXPECT_TRUE(dropped.arrays.empty());
}

// MARK: under the service's own name

/// The client with its default settings, in a namespace where the fake answers as the service
/// (weather_cloud_env.sh): run there by the same test, which starts itself inside.
TEST(NetatmoCommDefaultHost, ReachesTheServiceByItsOwnName)
{
  // Set only inside the namespace, by the environment script.
  const char* controlPort = getenv("RUK_WEATHER_CLOUD_CONTROL_PORT");
  if (!controlPort) {
    char self[PATH_MAX] = {};
    // Path of this binary. The buffer is zeroed and one byte kept back, since readlink does not
    // terminate what it writes.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // Reruns this binary under the script, filtered to this one case.
    const std::string command = std::string("'") + RUK_TEST_SUPPORT_DIR + "/weather_cloud_env.sh' -- '" + self +
      "' --gtest_filter=NetatmoCommDefaultHost.ReachesTheServiceByItsOwnName";
    // system returns a wait status, which WIFEXITED and WEXITSTATUS decode.
    const int rc = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << command;
    EXPECT_EQ(0, WEXITSTATUS(rc)) << "inside the namespace (2: it could not be set up): " << command;
    return;
  }
  WeatherCloudFake fake;
  // Attaches by its control port to the fake already running in the namespace.
  fake.attach(static_cast<uint16_t>(atoi(controlPort)));
  ScopedTempDir dir{"netatmo_comm_host_test"};
  {
    KvParamStore store;
    ASSERT_FALSE(store.openAndMigrate(dir.pathOf("KvParams.sqlite3").c_str(), 3, 3, false));
    NetatmoComm comm(store, rowId);
    ASSERT_EQ(nullptr, comm.setAccountData(AccountData{WeatherCloudFake::accessToken, WeatherCloudFake::refreshToken, "",
      WeatherCloudFake::clientId, WeatherCloudFake::clientSecret}));
    // The tokens expire, so the query also reaches the token endpoint under the default host.
    ASSERT_TRUE(fake.expireAccessTokens()) << fake.error();
    auto result = std::make_shared<Result>();
    comm.apiQuery(NetatmoComm::getStationsData, [result](const std::string& text, ErrorPtr error) {
      result->calls++;
      result->text = text;
      result->error = error;
    });
    ASSERT_TRUE(runLoopUntil(MainLoop::forCurrentThread(), [&]() { return result->calls > 0; }, answerLimit));
    EXPECT_EQ(nullptr, result->error) << Error::text(result->error);
    EXPECT_EQ("NAMain", firstType(getBodyDevicesOf(result->text)));
    EXPECT_EQ(1u, fake.requestsTo("token").size());
    // The second stations request, sent after the renewal, carries the service's own host name in
    // its Host header.
    EXPECT_EQ("api.netatmo.com", member(fake.requestsTo("stations").at(1)->get("headers"), "Host"));
  }
}

} // namespace
