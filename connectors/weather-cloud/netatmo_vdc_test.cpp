#include "netatmo_vdc.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "netatmo_device.hpp"
#include "rukutils/sqlite3pp.hpp"
#include "scoped_ca_trust.hpp"
#include "sqlite_cli.hpp"
#include "vdc_host_test_support.hpp"
#include "weather_cloud_fake.hpp"

using namespace ruk;

namespace {

// the fixture account: a station with an outdoor and two additional indoor modules, three coaches
constexpr size_t fixtureDevices = 7;
const char* const outdoorModuleId = "12:34:56:36:fc:de";

const char* const goodAuthData = R"({"authData":"{\"access_token\":\"initial-access|token\",)"
  R"(\"refresh_token\":\"initial-refresh|token\",\"client_id\":\"test-client-id\",)"
  R"(\"client_secret\":\"test-client-secret\"}"})";

/// The cloud vDC of a host on a temporary directory, talking to the fake cloud over HTTPS.
class NetatmoVdcTest : public HostFixture
{
protected:
  void SetUp() override
  {
    HostFixture::SetUp();
    ASSERT_TRUE(fake.start()) << fake.error();
    trust.emplace(fake.caFile());
    host->prepareForVdcs(false);
    ASSERT_TRUE(host->paramStore().isAvailable());
    vdc = new NetatmoVdc(1, host.get());
    vdc->addVdcToVdcHost();
    vdc->initialize(StatusCallback(), false);
    ASSERT_NE(nullptr, vdc->getComm());
    vdc->getComm()->setApiHost(fake.apiHost());
  }

  void TearDown() override
  {
    vdc->getComm()->cancelPollTimer();
    vdc.reset();
    trust.reset();
    // the poll restarts scheduled by the scans are due by then and find no vDC any more
    loop.advanceTestClock(31 * Second);
    HostFixture::TearDown();
  }

  /// Runs the loop for real (HTTP answers) and the test clock in small steps until the condition holds.
  bool pumpUntil(const std::function<bool()>& done) { return runLoopAndTestClockUntil(loop, done); }

  ErrorPtr call(const std::string& method, const char* params = "{}")
  {
    return vdc->handleMethod(VdcApiRequestPtr(), method, jsonParams(params));
  }

  NetatmoDevice* deviceWithId(const std::string& id)
  {
    for (const DevicePtr& device : vdc->getDevices()) {
      NetatmoDevice* weatherDevice = dynamic_cast<NetatmoDevice*>(device.get());
      if (weatherDevice && weatherDevice->getDeviceId() == id) return weatherDevice;
    }
    return nullptr;
  }

  std::string accountStatus()
  {
    return connectionStatusText(vdc->getComm()->getAccountStatus());
  }

  void setAccount()
  {
    ASSERT_TRUE(Error::succeeded(vdc->getComm()->setAccountData(AccountData{WeatherCloudFake::accessToken,
      WeatherCloudFake::refreshToken, "", WeatherCloudFake::clientId, WeatherCloudFake::clientSecret})));
  }

  /// Moves the test clock on to that time.
  void advanceTo(MicroSeconds when)
  {
    const MicroSeconds now = MainLoop::now();
    if (when > now) loop.advanceTestClock(when - now);
  }

  /// Lets whatever is under way end: the loop for real and the test clock on by 1.2 s, in small steps.
  void settle()
  {
    for (int i = 0; i < 40; i++) {
      runLoopUntil(loop, [] { return false; }, 10 * MilliSecond);
      loop.advanceTestClock(30 * MilliSecond);
    }
  }

  /// The requests to the endpoint that came after the n-th one (from 1) to the token endpoint.
  size_t requestsAfterToken(size_t n, const std::string& endpoint)
  {
    size_t tokens = 0;
    size_t count = 0;
    for (const JsonObjectPtr& request : fake.requests()) {
      const std::string name = request->get("endpoint")->stringValue();
      if (name == "token") tokens++;
      else if (tokens >= n && name == endpoint) count++;
    }
    return count;
  }

  bool tokenAnswered(size_t n, const char* status)
  {
    auto token = fake.requestsTo("token");
    JsonObjectPtr answered = token.size() >= n ? token[n - 1]->get("status") : nullptr;
    return answered && answered->stringValue() == status;
  }

  /// The request lines of the log for the endpoint's path, each written when the query goes out.
  int queriesLogged(const LogCapture& log, const char* path)
  {
    return log.count(LOG_DEBUG_LVL, "- Http Request to 'https://" + fake.apiHost() + path + "'");
  }

  /// A scan of the vDC's own, as it starts it (the completion is the caller's); true once it ended.
  bool scan(RescanFlags flags, ErrorPtr* result = nullptr, MicroSeconds* ended = nullptr)
  {
    bool done = false;
    vdc->collectDevices([&](ErrorPtr error) {
      done = true;
      if (result) *result = error;
      if (ended) *ended = MainLoop::now();
    }, flags);
    return pumpUntil([&] { return done; });
  }

  WeatherCloudFake fake;
  boost::intrusive_ptr<NetatmoVdc> vdc;
  std::optional<ScopedCaTrust> trust;   // the fake's CA alone, while the case runs
};

TEST_F(NetatmoVdcTest, AuthenticateStoresTheAccountAndAddsEveryDevice)
{
  ErrorPtr answer = call("authenticate", goodAuthData);
  ASSERT_TRUE(Error::succeeded(answer)) << Error::text(answer);
  ASSERT_TRUE(pumpUntil([&] { return vdc->numDevices() == fixtureDevices && !vdc->getEnumerator()->isRunning(); }))
    << vdc->numDevices();
  EXPECT_EQ("connected", accountStatus());
  EXPECT_EQ("john@doe.com", vdc->getComm()->getUserEmail());
  // the outdoor module of the account's only (so oldest) station measures for the whole building
  NetatmoDevice* outdoor = deviceWithId(outdoorModuleId);
  ASSERT_NE(nullptr, outdoor);
  EXPECT_EQ(2, outdoor->getUsageHint());
  EXPECT_EQ(1, deviceWithId("12:34:56:37:11:ca")->getUsageHint());
  // 30 s after the scan the poll cycle feeds the devices
  loop.advanceTestClock(30 * Second);
  EXPECT_TRUE(pumpUntil([&] { return fake.requestsTo("stations").size() >= 2 && fake.requestsTo("coaches").size() >= 2; }));
}

TEST_F(NetatmoVdcTest, FailingCoachQueryAddsNoDevice)
{
  ASSERT_TRUE(Error::succeeded(vdc->getComm()->setAccountData(AccountData{WeatherCloudFake::accessToken,
    WeatherCloudFake::refreshToken, "", WeatherCloudFake::clientId, WeatherCloudFake::clientSecret})));
  ASSERT_TRUE(fake.fault("coaches", "status", 500));
  int calls = 0;
  ErrorPtr result;
  vdc->scanForDevices([&](ErrorPtr error) { calls++; result = error; }, rescanNormal);
  ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(Error::notOK(result));
  EXPECT_EQ(0u, vdc->numDevices());
  // the enumerator made the station's devices, the vDC never saw them
  EXPECT_EQ(4u, vdc->getEnumerator()->getDevices().size());
}

TEST_F(NetatmoVdcTest, DisconnectDuringEnumerationAddsNothing)
{
  ASSERT_TRUE(fake.fault("coaches", "stall"));
  ASSERT_TRUE(Error::succeeded(call("authenticate", goodAuthData)));
  ASSERT_TRUE(pumpUntil([&] { return fake.requestsTo("coaches").size() == 1; }));
  ASSERT_TRUE(Error::succeeded(call("disconnect")));
  EXPECT_EQ("disconnected", accountStatus());
  ASSERT_TRUE(fake.release());
  runLoopUntil(loop, [] { return false; }, 500 * MilliSecond);
  loop.advanceTestClock(Second);
  runLoopUntil(loop, [] { return false; }, 200 * MilliSecond);
  EXPECT_EQ(0u, vdc->numDevices());
  EXPECT_EQ("", vdc->getComm()->getUserEmail());
}

TEST_F(NetatmoVdcTest, ScanEndedByALateTokenAnswerRunsAgainOnceItComes)
{
  ASSERT_TRUE(Error::succeeded(vdc->getComm()->setAccountData(AccountData{WeatherCloudFake::accessToken,
    WeatherCloudFake::refreshToken, "", WeatherCloudFake::clientId, WeatherCloudFake::clientSecret})));
  ASSERT_TRUE(fake.expireAccessTokens());
  ASSERT_TRUE(fake.fault("token", "late"));
  int calls = 0;
  ErrorPtr result;
  vdc->collectDevices([&](ErrorPtr error) { calls++; result = error; }, rescanNormal);
  ASSERT_TRUE(pumpUntil([&] { return fake.requestsTo("token").size() == 1; }));
  loop.advanceTestClock(20 * Second + 30 * MilliSecond);
  ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
  EXPECT_TRUE(Error::notOK(result));
  EXPECT_EQ("offline", accountStatus());
  EXPECT_EQ(0u, vdc->numDevices());

  // the answer comes after all: the scan runs again at once, not at the next recollect half an hour on
  ASSERT_TRUE(fake.release());
  ASSERT_TRUE(pumpUntil([&] { return vdc->numDevices() == fixtureDevices && !vdc->getEnumerator()->isRunning(); }))
    << vdc->numDevices();
  EXPECT_EQ("connected", accountStatus());
  EXPECT_EQ(1, calls);
  EXPECT_EQ(1u, fake.requestsTo("token").size());
}

TEST_F(NetatmoVdcTest, RecoveryThatRunsAFailedScanAgainAsksForTheStationsOnce)
{
  NetatmoComm& comm = *vdc->getComm();
  ASSERT_TRUE(Error::succeeded(comm.setAccountData(AccountData{WeatherCloudFake::accessToken,
    WeatherCloudFake::refreshToken, "", WeatherCloudFake::clientId, WeatherCloudFake::clientSecret})));
  ASSERT_TRUE(fake.expireAccessTokens());
  ASSERT_TRUE(fake.fault("token", "late"));
  int calls = 0;
  vdc->collectDevices([&](ErrorPtr) { calls++; }, rescanNormal);
  ASSERT_TRUE(pumpUntil([&] { return fake.requestsTo("token").size() == 1; }));
  loop.advanceTestClock(20 * Second + 30 * MilliSecond);
  ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
  // the failed scan's poll restart comes while the token request is still outstanding: held back too
  loop.advanceTestClock(30 * Second);
  ASSERT_TRUE(comm.isTokenRequestOutstanding());
  ASSERT_EQ(1u, fake.requestsTo("stations").size());   // the scan's, refused for the expired token

  ASSERT_TRUE(fake.release());
  ASSERT_TRUE(pumpUntil([&] { return vdc->numDevices() == fixtureDevices && !vdc->getEnumerator()->isRunning(); }))
    << vdc->numDevices();
  // the scan that runs again asks for the stations; the held-back poll does not besides it
  for (int i = 0; i < 40; i++) {
    runLoopUntil(loop, [] { return false; }, 10 * MilliSecond);
    loop.advanceTestClock(30 * MilliSecond);
  }
  EXPECT_EQ(2u, fake.requestsTo("stations").size());
  EXPECT_EQ("connected", accountStatus());
  // the poll cycle is restarted by the scan that ran again
  loop.advanceTestClock(30 * Second);
  EXPECT_TRUE(pumpUntil([&] { return fake.requestsTo("stations").size() == 3; }));
}

TEST_F(NetatmoVdcTest, ScanThatSucceededAfterAFailureDoesNotRunAgainAtARecovery)
{
  NetatmoComm& comm = *vdc->getComm();
  ASSERT_TRUE(Error::succeeded(comm.setAccountData(AccountData{WeatherCloudFake::accessToken,
    WeatherCloudFake::refreshToken, "", WeatherCloudFake::clientId, WeatherCloudFake::clientSecret})));
  ASSERT_TRUE(fake.fault("coaches", "status", 500));
  for (bool fails : {true, false}) {
    int calls = 0;
    ErrorPtr result;
    vdc->scanForDevices([&](ErrorPtr error) { calls++; result = error; }, rescanNormal);
    ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
    ASSERT_EQ(fails, Error::notOK(result)) << Error::text(result);
  }
  ASSERT_EQ(fixtureDevices, vdc->numDevices());
  const NetatmoDeviceEnumerator* lastScan = vdc->getEnumerator();
  const DevicePtr first = vdc->getDevices().front();

  // later a query is lost to a token renewal that answers late: the account recovers
  ASSERT_TRUE(fake.expireAccessTokens());
  ASSERT_TRUE(fake.fault("token", "late"));
  int calls = 0;
  comm.apiQuery(NetatmoComm::getStationsData, [&](const std::string&, ErrorPtr) { calls++; });
  ASSERT_TRUE(pumpUntil([&] { return fake.requestsTo("token").size() == 1; }));
  loop.advanceTestClock(20 * Second + 30 * MilliSecond);
  ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
  ASSERT_EQ("offline", accountStatus());
  ASSERT_TRUE(fake.release());
  ASSERT_TRUE(pumpUntil([&] { return accountStatus() == "connected"; }));
  for (int i = 0; i < 40; i++) {
    runLoopUntil(loop, [] { return false; }, 10 * MilliSecond);
    loop.advanceTestClock(30 * MilliSecond);
  }
  // the scan that failed was made good by the one after it: nothing runs again
  EXPECT_EQ(lastScan, vdc->getEnumerator());
  EXPECT_EQ(first, vdc->getDevices().front());
  EXPECT_EQ(3u, fake.requestsTo("stations").size());
}

/// A full scan that the service failed: the devices are back as soon as the account answers again, at
/// the poll 30 s later, whose stations answer the scan takes instead of asking again.
struct FailedScanCase
{
  const char* name;
  const char* endpoint;
  const char* kind;
  int status;
  const char* body;
};
void PrintTo(const FailedScanCase& c, std::ostream* os) { *os << c.name; }
class NetatmoVdcFailedScanTest : public NetatmoVdcTest, public ::testing::WithParamInterface<FailedScanCase> {};

TEST_P(NetatmoVdcFailedScanTest, DevicesAreBackAtTheNextQueryThatWorks)
{
  const FailedScanCase& c = GetParam();
  setAccount();
  ASSERT_TRUE(fake.fault(c.endpoint, c.kind, c.status, c.body ? c.body : ""));
  ErrorPtr result;
  MicroSeconds failed = 0;
  ASSERT_TRUE(scan(rescanNormal, &result, &failed));
  ASSERT_TRUE(Error::notOK(result));
  ASSERT_EQ(0u, vdc->numDevices());
  const size_t stations = fake.requestsTo("stations").size();
  const size_t coaches = fake.requestsTo("coaches").size();

  // the poll 30 s after the scan gets an answer: the scan runs again with it and asks for the coaches only
  advanceTo(failed + 31 * Second);
  ASSERT_TRUE(pumpUntil([&] { return vdc->numDevices() == fixtureDevices && !vdc->getEnumerator()->isRunning(); }))
    << vdc->numDevices();
  const MicroSeconds rescanned = MainLoop::now();
  settle();
  EXPECT_EQ(stations + 1, fake.requestsTo("stations").size());
  EXPECT_EQ(coaches + 1, fake.requestsTo("coaches").size());
  EXPECT_EQ("connected", accountStatus());
  // and 30 s after it the poll feeds the devices
  advanceTo(rescanned + 31 * Second);
  EXPECT_TRUE(pumpUntil([&] {
    return fake.requestsTo("stations").size() == stations + 2 && fake.requestsTo("coaches").size() == coaches + 2;
  }));
}

INSTANTIATE_TEST_SUITE_P(Failures, NetatmoVdcFailedScanTest, ::testing::Values(
  FailedScanCase{"CoachesUsageLimit", "coaches", "status", 429,
    R"x({"error":{"code":26,"message":"Maximum api usage reached (26)"}})x"},
  FailedScanCase{"StationsUsageLimit", "stations", "status", 403,
    R"({"error":{"code":26,"message":"User usage reached"}})"},
  FailedScanCase{"CoachesOutage", "coaches", "drop", 0, nullptr},
  FailedScanCase{"StationsOutage", "stations", "status", 503, "down for maintenance"}),
  [](const ::testing::TestParamInfo<FailedScanCase>& info) { return std::string(info.param.name); });

TEST_F(NetatmoVdcTest, ScanThatFailsAgainInAPollsPlaceWaitsForTheNextTurnOfTheCycle)
{
  setAccount();
  ASSERT_TRUE(fake.fault("coaches", "status", 429, R"({"error":{"code":26,"message":"User usage reached"}})", -1));
  ErrorPtr result;
  MicroSeconds failed = 0;
  ASSERT_TRUE(scan(rescanNormal, &result, &failed));
  ASSERT_TRUE(Error::notOK(result));
  advanceTo(failed + 31 * Second);
  ASSERT_TRUE(pumpUntil([&] { return fake.requestsTo("coaches").size() == 2 && !vdc->getEnumerator()->isRunning(); }));
  ASSERT_EQ(2u, fake.requestsTo("stations").size());
  ASSERT_EQ(0u, vdc->numDevices());

  // not every 30 s while the limit lasts: at the cycle's next turn, 600 s after the poll
  LogCapture log;
  advanceTo(failed + 600 * Second);
  EXPECT_EQ(0, queriesLogged(log, "/api/getstationsdata")) << log.text();
  advanceTo(failed + 631 * Second);
  EXPECT_EQ(1, queriesLogged(log, "/api/getstationsdata")) << log.text();
  ASSERT_TRUE(pumpUntil([&] { return fake.requestsTo("coaches").size() == 3 && !vdc->getEnumerator()->isRunning(); }));
  EXPECT_EQ(3u, fake.requestsTo("stations").size());
}

/// A token renewal that passed its deadline and then failed (a 503 at 25 or 55 s): the next renewal
/// that works brings the account back, and what was lost runs again with one query to each endpoint.
enum class RenewalStarter { scan, poll, pollQueuedBehindARescan };
struct LostRenewalCase
{
  const char* name;
  RenewalStarter starter;
  int answerAt;          // seconds after the token request
};
void PrintTo(const LostRenewalCase& c, std::ostream* os) { *os << c.name; }
class NetatmoVdcLostRenewalTest : public NetatmoVdcTest, public ::testing::WithParamInterface<LostRenewalCase> {};

TEST_P(NetatmoVdcLostRenewalTest, NextRenewalAsksEachEndpointOnce)
{
  const LostRenewalCase& c = GetParam();
  NetatmoComm& comm = *vdc->getComm();
  setAccount();
  if (c.starter != RenewalStarter::scan) {
    ASSERT_TRUE(scan(rescanNormal));
    ASSERT_EQ(fixtureDevices, vdc->numDevices());
  }
  ASSERT_TRUE(fake.expireAccessTokens());
  ASSERT_TRUE(fake.fault("token", "late-status", 503, "down for maintenance"));
  bool scanned = false;
  if (c.starter == RenewalStarter::scan) vdc->collectDevices([&](ErrorPtr) { scanned = true; }, rescanNormal);
  else comm.restartPollCycle();
  ASSERT_TRUE(pumpUntil([&] { return fake.requestsTo("token").size() == 1; }));
  const MicroSeconds asked = MainLoop::now();
  loop.advanceTestClock(20 * Second + 30 * MilliSecond);
  if (c.starter == RenewalStarter::scan) {
    ASSERT_TRUE(pumpUntil([&] { return scanned; }));
  }
  if (c.starter != RenewalStarter::scan && c.answerAt > 30) {
    // the vDC's rescan comes while the token request is still outstanding: it fails too
    advanceTo(asked + 30 * Second);
    ASSERT_TRUE(scan(rescanIncremental));
  }
  advanceTo(asked + c.answerAt * Second);
  ASSERT_TRUE(fake.release());
  ASSERT_TRUE(pumpUntil([&] { return tokenAnswered(1, "503") && !comm.isTokenRequestOutstanding(); }));
  ASSERT_EQ("offline", accountStatus());

  // the next renewal that works
  switch (c.starter) {
    case RenewalStarter::scan:
      // by the poll 30 s after the failed scan, or by the cycle's next turn when that was held back
      advanceTo(asked + (c.answerAt < 50 ? 51 : 651) * Second);
      break;
    case RenewalStarter::poll:
      if (c.answerAt < 30) {
        // by the vDC's rescan
        advanceTo(asked + 30 * Second);
        vdc->collectDevices(StatusCallback(), rescanIncremental);
      }
      else {
        // by the poll 30 s after the rescan that failed
        advanceTo(asked + 61 * Second);
      }
      break;
    case RenewalStarter::pollQueuedBehindARescan:
      // by the vDC's rescan, while a poll waits behind it
      ASSERT_TRUE(fake.fault("token", "stall"));
      advanceTo(asked + 30 * Second);
      vdc->collectDevices(StatusCallback(), rescanIncremental);
      ASSERT_TRUE(pumpUntil([&] { return fake.requestsTo("token").size() == 2; }));
      comm.restartPollCycle();
      ASSERT_TRUE(fake.release());
      break;
  }
  ASSERT_TRUE(pumpUntil([&] {
    return tokenAnswered(2, "200") && requestsAfterToken(2, "coaches") > 0 && !vdc->getEnumerator()->isRunning() &&
      vdc->numDevices() == fixtureDevices;
  })) << vdc->numDevices();
  settle();
  EXPECT_EQ(1u, requestsAfterToken(2, "stations"));
  EXPECT_EQ(1u, requestsAfterToken(2, "coaches"));
  EXPECT_EQ(2u, fake.requestsTo("token").size());
  EXPECT_EQ("connected", accountStatus());
}

INSTANTIATE_TEST_SUITE_P(Renewals, NetatmoVdcLostRenewalTest, ::testing::Values(
  LostRenewalCase{"ScanThen503At25s", RenewalStarter::scan, 25},
  LostRenewalCase{"ScanThen503At55s", RenewalStarter::scan, 55},
  LostRenewalCase{"PollThen503At25s", RenewalStarter::poll, 25},
  LostRenewalCase{"PollThen503At55s", RenewalStarter::poll, 55},
  LostRenewalCase{"PollQueuedBehindTheRescansRenewal", RenewalStarter::pollQueuedBehindARescan, 25}),
  [](const ::testing::TestParamInfo<LostRenewalCase>& info) { return std::string(info.param.name); });

TEST_F(NetatmoVdcTest, PollAfterTheHalfHourlyRescanIsTheCyclesOwn)
{
  setAccount();
  MicroSeconds scanned = 0;
  ASSERT_TRUE(scan(rescanNormal, nullptr, &scanned));
  ASSERT_EQ(fixtureDevices, vdc->numDevices());
  auto polledTimes = [&](size_t n) {
    return pumpUntil([&] { return fake.requestsTo("stations").size() == n && fake.requestsTo("coaches").size() == n; });
  };
  for (int poll = 0; poll < 3; poll++) {
    advanceTo(scanned + (30 + 600 * poll + 1) * Second);
    ASSERT_TRUE(polledTimes(2 + poll)) << poll;
  }
  // the vDC's own rescan, 30 minutes after the scan, ends just before the cycle's next turn
  advanceTo(scanned + 1800 * Second);
  ASSERT_TRUE(pumpUntil([&] { return fake.requestsTo("coaches").size() == 5 && !vdc->getEnumerator()->isRunning(); }));
  const MicroSeconds rescanned = MainLoop::now();
  LogCapture log;
  advanceTo(std::max(scanned + 1831 * Second, rescanned + 31 * Second));
  // that turn's poll has fed the devices the rescan added: the rescan's own restart polls no more
  EXPECT_EQ(1, queriesLogged(log, "/api/getstationsdata")) << log.text();
  ASSERT_TRUE(polledTimes(6));
  EXPECT_TRUE(log.has(LOG_INFO_LVL, "NetatmoVdc: polled since the scan ended: the poll cycle goes on as it is"))
    << log.text();
  // and the cycle goes on in its rhythm
  advanceTo(scanned + 2431 * Second);
  EXPECT_TRUE(polledTimes(7));
}

TEST_F(NetatmoVdcTest, AuthenticateShortlyAfterTheStartUpScanIsFollowedByOnePoll)
{
  // the start-up scan, without an account
  ErrorPtr result;
  MicroSeconds started = 0;
  ASSERT_TRUE(scan(rescanNormal, &result, &started));
  ASSERT_TRUE(Error::notOK(result));
  loop.advanceTestClock(1400 * MilliSecond);
  ASSERT_TRUE(Error::succeeded(call("authenticate", goodAuthData)));
  ASSERT_TRUE(pumpUntil([&] { return vdc->numDevices() == fixtureDevices && !vdc->getEnumerator()->isRunning(); }));
  const MicroSeconds authenticated = MainLoop::now();
  LogCapture log;
  advanceTo(started + 31 * Second);
  ASSERT_TRUE(pumpUntil([&] { return fake.requestsTo("coaches").size() == 2; }));
  advanceTo(authenticated + 31 * Second);
  settle();
  EXPECT_EQ(1, queriesLogged(log, "/api/getstationsdata")) << log.text();
  EXPECT_EQ(2u, fake.requestsTo("stations").size());
}

TEST_F(NetatmoVdcTest, IncrementalScanKeepsTheDevicesNormalScanRenewsThem)
{
  ASSERT_TRUE(Error::succeeded(call("authenticate", goodAuthData)));
  ASSERT_TRUE(pumpUntil([&] { return vdc->numDevices() == fixtureDevices && !vdc->getEnumerator()->isRunning(); }));
  DevicePtr first = vdc->getDevices().front();
  for (RescanFlags flags : {rescanIncremental, rescanNormal}) {
    int calls = 0;
    vdc->scanForDevices([&](ErrorPtr) { calls++; }, flags);
    ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
    EXPECT_EQ(fixtureDevices, vdc->numDevices()) << int(flags);
    const bool kept = std::find(vdc->getDevices().begin(), vdc->getDevices().end(), first) != vdc->getDevices().end();
    EXPECT_EQ(flags == rescanIncremental, kept) << int(flags);
  }
}

TEST_F(NetatmoVdcTest, AuthenticateAnswersTheStoresErrorAndKeepsTheAccount)
{
  ASSERT_TRUE(Error::succeeded(call("authenticate", goodAuthData)));
  ASSERT_TRUE(pumpUntil([&] { return !vdc->getEnumerator()->isRunning(); }));
  // the account's table is gone behind the daemon's back: the new credentials cannot be kept
  sqliteCli(storePath(), "DROP TABLE CommSettings;");
  ErrorPtr answer = call("authenticate", R"({"authData":"{\"access_token\":\"a2\",\"refresh_token\":\"r2\",)"
    R"(\"client_id\":\"c2\",\"client_secret\":\"s2\"}"})");
  ASSERT_TRUE(Error::notOK(answer));
  EXPECT_NE(std::string::npos, answer->description().find("Cannot store the account")) << answer->description();
  EXPECT_EQ(std::string::npos, answer->description().find("s2"));
  EXPECT_EQ(fixtureDevices, vdc->numDevices());
  // the client still works with the account it had
  int calls = 0;
  vdc->getComm()->apiQuery(NetatmoComm::getStationsData, [&](const std::string&, ErrorPtr error) {
    calls++;
    EXPECT_TRUE(Error::succeeded(error)) << Error::text(error);
  });
  EXPECT_TRUE(pumpUntil([&] { return calls > 0; }));
}

TEST_F(NetatmoVdcTest, RotatedRefreshTokenThatCannotBeStoredIsStoredByTheHostsSave)
{
  NetatmoComm& comm = *vdc->getComm();
  ASSERT_TRUE(Error::succeeded(comm.setAccountData(AccountData{WeatherCloudFake::accessToken,
    WeatherCloudFake::refreshToken, "", WeatherCloudFake::clientId, WeatherCloudFake::clientSecret})));
  const std::string storedSql = "SELECT refreshToken FROM CommSettings;";
  sqlite3pp::database other(storePath().c_str());
  ASSERT_EQ(SQLITE_OK, other.execute("BEGIN IMMEDIATE"));   // the store refuses every write meanwhile
  ASSERT_TRUE(fake.expireAccessTokens());
  int calls = 0;
  comm.apiQuery(NetatmoComm::getStationsData, [&](const std::string&, ErrorPtr error) {
    calls++;
    EXPECT_TRUE(Error::succeeded(error)) << Error::text(error);
  });
  ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
  const std::string rotated = fake.currentRefreshToken();
  ASSERT_NE(WeatherCloudFake::refreshToken, rotated);
  EXPECT_EQ(WeatherCloudFake::refreshToken, sqliteCli(storePath(), storedSql));

  ASSERT_EQ(SQLITE_OK, other.execute("ROLLBACK"));
  // what the daemon's clean stop does before it exits (and its periodic task now and then)
  host->saveAll();
  EXPECT_EQ(rotated, sqliteCli(storePath(), storedSql));
}

TEST_F(NetatmoVdcTest, DisconnectThatCannotBeStoredSaysSoAndIsStoredLater)
{
  ASSERT_TRUE(Error::succeeded(call("authenticate", goodAuthData)));
  ASSERT_TRUE(pumpUntil([&] { return vdc->numDevices() == fixtureDevices && !vdc->getEnumerator()->isRunning(); }));
  const std::string storedSql = "SELECT accessToken, refreshToken, clientId, clientSecret FROM CommSettings;";
  const std::string stored = sqliteCli(storePath(), storedSql);
  sqlite3pp::database other(storePath().c_str());
  ASSERT_EQ(SQLITE_OK, other.execute("BEGIN IMMEDIATE"));
  ErrorPtr answer = call("disconnect");
  ASSERT_TRUE(Error::notOK(answer));
  EXPECT_NE(std::string::npos, answer->description().find("Cannot store the cleared account")) << answer->description();
  // the account is gone all the same: no polling, no devices, no token
  EXPECT_EQ("disconnected", accountStatus());
  EXPECT_FALSE(vdc->getComm()->hasAccessToken());
  EXPECT_EQ(0u, vdc->numDevices());
  EXPECT_EQ(stored, sqliteCli(storePath(), storedSql));

  ASSERT_EQ(SQLITE_OK, other.execute("ROLLBACK"));
  host->saveAll();
  EXPECT_EQ("|||", sqliteCli(storePath(), storedSql));
}

} // namespace
