#include "netatmo_vdc.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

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
