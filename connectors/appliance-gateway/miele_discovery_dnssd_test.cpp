/*
 * Runs the gateway enumerator against a real DNS-SD browse. avahi-publish announces the fake
 * gateway's service, and the callback's calls, device list and error are collected in an
 * Enumeration for the assertions. The tests cover four behaviours: the 15-second retry while no
 * DNS-SD client runs, the retry stopping when the enumerator is destroyed, how interface paths
 * from text records are accepted or rejected, and a reappearing service starting another pass.
 * Time-based checks move the test clock; discovery checks pump the loop until a condition holds or
 * 20 seconds pass.
 */
#include "miele_device_enumerator.hpp"

#include <memory>
#include <string>
#include <vector>

#include "discovery_manager_test.hpp"
#include "fake_gateway.hpp"

namespace ruk {

namespace {

// The DNS-SD service type that every publish call announces.
const char* const gatewayService = "_mieleathome._tcp";

// The enumerator's callback overwrites devices and error on each call, so only the last pass is
// kept, while calls counts every pass.
struct Enumeration
{
  int calls = 0;
  MieleDeviceList devices;
  ErrorPtr error;
};

/// Gateway discovery through the environment's avahi-daemon, with the fake gateway behind it on the
/// loopback of the environment's network namespace.
class MieleDiscoveryTest : public DiscoveryTest
{
protected:
  void SetUp() override
  {
    DiscoveryTest::SetUp();
    // If the base fixture failed, nothing is started.
    if (HasFatalFailure()) return;
    // a discovered gateway is reached on the HTTP port; the environment's own network namespace has it free
    ASSERT_TRUE(gateway.start({ "--port", "80" })) << "the fake gateway (tests/support/fake_gateway.py) did not start";
  }

  // The enumerator is destroyed before the base fixture tears down, so it does not outlive the
  // fixture's loop and client.
  void TearDown() override
  {
    enumerator.reset();
    DiscoveryTest::TearDown();
  }

  void startEnumerator()
  {
    // An empty first argument makes the enumerator start discovery, as the log check in the first
    // test shows.
    enumerator.reset(new MieleDeviceEnumerator("", [this](MieleDeviceList devices, ErrorPtr error) {
      result.calls++;
      result.devices = std::move(devices);
      result.error = error;
    }));
    enumerator->start();
  }

  /// avahi-publish of the gateway's service under that name, with these text records.
  std::unique_ptr<BackgroundProcess> publish(const std::string& name, const std::vector<std::string>& records)
  {
    // The announced port is the fake gateway's, and each record string such as "path=/Rest/" is
    // appended as a separate argument after it.
    std::vector<std::string> argv = { "avahi-publish", "-s", name, gatewayService, std::to_string(gateway.port()) };
    argv.insert(argv.end(), records.begin(), records.end());
    auto publisher = std::make_unique<BackgroundProcess>(argv);
    EXPECT_TRUE(publisher->running()) << "avahi-publish did not start";
    return publisher;
  }

  FakeGateway gateway;
  std::unique_ptr<MieleDeviceEnumerator> enumerator;
  Enumeration result;
};


// The first attempt fails at once; the second must come at exactly 15 s, not at 14.9 s, and the
// third 15 s after that.
TEST_F(MieleDiscoveryTest, RetriesEveryFifteenSecondsWithoutDnssdClient)
{
  startEnumerator();
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, "Miele gateway IP not set in database, starting avahi discovery"));
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "Service not present, try again"));
  loop.advanceTestClock(14900 * MilliSecond);
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "Service not present, try again"));
  loop.advanceTestClock(100 * MilliSecond);
  EXPECT_EQ(2, log.count(LOG_DEBUG_LVL, "Service not present, try again"));
  loop.advanceTestClock(15 * Second);
  EXPECT_EQ(3, log.count(LOG_DEBUG_LVL, "Service not present, try again"));

  // once the client runs, the next retry browses
  startClient();
  loop.advanceTestClock(15 * Second);
  // With the client running, the retry browses instead of logging again, so the count stays at 3.
  EXPECT_EQ(3, log.count(LOG_DEBUG_LVL, "Service not present, try again")) << logText();
  auto publisher = publish("XGW3000 Late", { "path=/Rest/" });
  ASSERT_TRUE(pumpUntil([&] { return result.calls > 0; }, 20 * Second)) << logText();
  // The fake gateway lists 8 appliances.
  EXPECT_EQ(8u, result.devices.size());
}


// Four more retries would fall within 60 s, but the count stays at the one from the start.
TEST_F(MieleDiscoveryTest, DestroyedEnumeratorStopsRetrying)
{
  startEnumerator();
  enumerator.reset();
  loop.advanceTestClock(60 * Second);
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "Service not present, try again"));
}


TEST_F(MieleDiscoveryTest, FindsTheGatewayAndListsItsAppliances)
{
  startClient();
  startEnumerator();
  auto publisher = publish("XGW3000 Kitchen", { "path=/Rest/", "version=2" });
  ASSERT_TRUE(pumpUntil([&] { return result.calls > 0; }, 20 * Second)) << logText();
  EXPECT_EQ(nullptr, result.error) << Error::text(result.error);
  ASSERT_EQ(8u, result.devices.size());
  EXPECT_EQ("http://127.0.0.1/Rest/devices/000149411111/state/", result.devices[0].second.stateUrl);
  EXPECT_EQ("XGW3000 fake gateway 1.0", enumerator->getGatewayInfo());
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "NAME: XGW3000 Kitchen"));
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "HOST ADDRESS: 127.0.0.1"));
  // The log separates each record's key from its value with a run of spaces.
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "RECORDS: path         /Rest/"));
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "RECORDS: version         2"));
}


// Five path records are rejected: one with "..", one without a leading slash, a missing one, one
// starting with "@", and one with a query. A service under another name is logged but not used.
// None of them may reach the gateway.
TEST_F(MieleDiscoveryTest, SkipsOtherServicesAndRecordsWithUnsafePaths)
{
  startClient();
  startEnumerator();
  std::vector<std::unique_ptr<BackgroundProcess>> publishers;
  publishers.push_back(publish("XGW3000 Parent", { "path=/Rest/../admin/" }));
  publishers.push_back(publish("XGW3000 Relative", { "path=Rest/" }));
  publishers.push_back(publish("XGW3000 NoPath", {}));
  publishers.push_back(publish("XGW3000 UserInfo", { "path=@evil.example/Rest/" }));
  publishers.push_back(publish("XGW3000 Query", { "path=/Rest/?a" }));
  publishers.push_back(publish("Other Gateway", { "path=/Rest/" }));
  ASSERT_TRUE(pumpUntil([&] {
    return log.count(LOG_WARNING_LVL, "is no safe interface path") == 5 && log.count("NAME: Other Gateway") == 1;
  }, 20 * Second)) << logText();
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "Miele gateway 'XGW3000 Parent' skipped: its path '/Rest/../admin/'"));
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "Miele gateway 'XGW3000 NoPath' skipped: its path ''"));
  EXPECT_EQ(0, result.calls);
  // The gateway has seen no request, so no rejected path was fetched.
  EXPECT_EQ(0, gateway.requests()->elementCount());

  publishers.push_back(publish("XGW3000 Good", { "path=/Rest/" }));
  ASSERT_TRUE(pumpUntil([&] { return result.calls > 0; }, 20 * Second)) << logText();
  EXPECT_EQ(8u, result.devices.size());
  JsonObjectPtr requests = gateway.requests();
  // The first request goes to the path taken from the accepted record.
  EXPECT_EQ("/Rest/", requests->elementAt(0)->get("path")->stringValue());
}


// A vanished service produces no callback; publishing the service again starts a second pass,
// after one appliance was deleted in between.
TEST_F(MieleDiscoveryTest, ALaterReportStartsAnotherPass)
{
  startClient();
  startEnumerator();
  auto publisher = publish("XGW3000 Hall", { "path=/Rest/" });
  ASSERT_TRUE(pumpUntil([&] { return result.calls == 1; }, 20 * Second)) << logText();
  publisher->stop();
  ASSERT_TRUE(pumpUntil([&] { return log.count("VANISHED service 'XGW3000 Hall'") > 0; }, 20 * Second)) << logText();
  EXPECT_EQ(1, result.calls);   // a vanished gateway is no news

  gateway.control("DELETE", "/appliances/000149444444");
  publisher = publish("XGW3000 Hall", { "path=/Rest/" });
  ASSERT_TRUE(pumpUntil([&] { return result.calls == 2; }, 20 * Second)) << logText();
  // the earlier pass's entries come again, followed by the new ones
  EXPECT_EQ(8u + 6u, result.devices.size());
}

} // namespace

} // namespace ruk
