/*
 * Tests the DNS-SD discovery manager against a live Avahi daemon, with the fixture base
 * DiscoveryTest supplying manager(), a test clock on the main loop, log line counting and
 * browsing. Name cases check serviceNameFor's cut to one DNS label on UTF-8 character boundaries.
 * Publication cases build a VdcHost with makeHost, advertise it, wait for the established state
 * and then browse until the daemon reports the service with its port, address and text records.
 * Timing cases advance the test clock to check the 8-second start delay, the 30-second retries and
 * the 120-second restart after the daemon is killed.
 */
#include "rukvdc/vdc_common/dnssd/discovery_manager.hpp"

#include <algorithm>

#include <sys/socket.h>

#include "discovery_manager_test.hpp"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_server.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// One serviceNameFor case: the label names the test instance, the text goes in and expected is the
// exact result.
struct NameCase
{
  const char* label;
  std::string text;
  std::string expected;
};

// Lets googletest print only the label when a case fails, rather than the whole struct with its
// long strings.
void PrintTo(const NameCase& nameCase, std::ostream* os)
{
  *os << nameCase.label;
}

class ServiceNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ServiceNameTest, FitsOneDnsLabel)
{
  // Each case also checks the 63-byte bound on its own, so a wrong expectation still cannot hide
  // an overlong name.
  const std::string name = DiscoveryManager::serviceNameFor(GetParam().text);
  EXPECT_EQ(GetParam().expected, name);
  EXPECT_LE(name.size(), 63u);
}

// The boundary cases are worked in bytes: 63 ASCII bytes are kept as they are, and 70 bytes are
// cut to 63. With 60 bytes before a three-byte character, the character ends exactly at byte 63
// and is kept. With 61 bytes before it, it would end at byte 64, so the whole character goes and
// the name is 61 bytes long.
INSTANTIATE_TEST_SUITE_P(Names, ServiceNameTest, ::testing::Values(
  NameCase{ "ShortKept", "kV host #1", "kV host #1" },
  NameCase{ "ExactlyOneLabelKept", std::string(63, 'a'), std::string(63, 'a') },
  NameCase{ "LongCutAt63", std::string(70, 'b'), std::string(63, 'b') },
  // "\xc3\xa9" (e acute) would occupy bytes 62 and 63
  NameCase{ "TwoByteCharacterAcrossTheLimitLeftOut", std::string(62, 'c') + "\xc3\xa9xyz", std::string(62, 'c') },
  // "\xe2\x82\xac" (euro sign) would occupy bytes 61 to 63
  NameCase{ "ThreeByteCharacterAcrossTheLimitLeftOut", std::string(61, 'd') + "\xe2\x82\xac" + "tail",
    std::string(61, 'd') },
  NameCase{ "CharacterEndingAtTheLimitKept", std::string(60, 'e') + "\xe2\x82\xac" + "tail",
    std::string(60, 'e') + "\xe2\x82\xac" }),
  [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

} // namespace

} // namespace ruk

namespace ruk {

namespace {

const char* const testUid = "a1b2c3d4e5f60718293a4b5c6d7e8f9000";

class DiscoveryManagerTest : public DiscoveryTest
{
protected:
  /// A host with a fixed kVUID whose connectivity test looks at the loopback (the namespace has no
  /// other interface), and an API server configured for `service` unless that is null.
  static VdcHostPtr makeHost(const char* service, const std::string& descriptionTemplate = "")
  {
    // Each call makes a new host, so cases do not share description, identity or server.
    VdcHostPtr host(new VdcHost);
    host->setIdMode(KvUidPtr(new KvUid(testUid)), "");
    host->setNetworkInterfaceForConnectivity("lo");
    host->setDescriptionTemplate(descriptionTemplate);
    // A null service leaves the host without a vDC API server, and the manager then publishes no
    // "_kv-vdc._tcp" service.
    if (service) {
      VdcApiServerPtr server(new VdcPbufApiServer);
      // The service string is handed to configure as given, so it may be a number or a service
      // name, as in PublishedPortTest.
      server->configure(nullptr, service, SOCK_STREAM, PF_INET);
      host->setVdcApiServer(server);
    }
    return host;
  }

  bool waitEstablished()
  {
    // Waits with pumpUntil's default limit, which is shorter than or equal to nothing stated here;
    // only browsing uses browseLimit.
    return pumpUntil([] { return manager().publishState() == DiscoveryManager::established; });
  }

  /// Browses until the daemon has the named service: announcements take a moment to reach its cache, and
  /// longer on a busy machine. False when it did not appear within 20 s.
  bool browseFor(const std::string& serviceType, const std::string& name, BrowsedService& found)
  {
    // Returns as soon as one browse sees the name, and copies that entry out for port, address and
    // text record checks.
    return pumpUntil([&] {
      for (const BrowsedService& service : browseServices(serviceType)) {
        if (service.name != name) continue;
        found = service;
        return true;
      }
      return false;
    }, browseLimit);
  }

  /// Browses until no service of the type is left: withdrawn services stay in the daemon's cache for a
  /// second, longer on a busy machine. False when some remained after 20 s.
  bool browseUntilNone(const std::string& serviceType)
  {
    return pumpUntil([&] { return browseServices(serviceType).empty(); }, browseLimit);
  }

  // Shared by both browse helpers; it covers announcements and withdrawals on a slow machine.
  static constexpr MicroSeconds browseLimit = 20 * Second;
};


// ---- publication

class PublicationTest : public DiscoveryManagerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PublicationTest, PublishesTheHostOnceTheClientRuns)
{
  // Runs once without and once with the "noauto" text record.
  const bool noAuto = GetParam();
  VdcHostPtr host = makeHost("8340");
  // the default description template, made unique per case with the device id
  host->setDeviceId(noAuto ? "with-noauto" : "plain");
  // After start, advertise only requests publication; nothing reaches the daemon until the client
  // starts 8 seconds later.
  ASSERT_TRUE(Error::succeeded(manager().start("testhost")));
  manager().advertise(host, noAuto, 0, 0);
  EXPECT_EQ(DiscoveryManager::publishing, manager().publishState());
  // This stops 10 ms short of the 8-second start delay, so the client must not have started yet;
  // the next 10 ms reach the delay exactly.
  loop.advanceTestClock(8 * Second - 10 * MilliSecond);
  EXPECT_EQ(0u, countLines(LOG_NOTICE_LVL, "avahi: starting client"));
  loop.advanceTestClock(10 * MilliSecond);
  EXPECT_EQ(1u, countLines(LOG_NOTICE_LVL, "avahi: starting client"));
  ASSERT_TRUE(waitEstablished()) << logText();

  // The published name is derived from the host's description in the same way the manager derives
  // it, so it holds for any description the default template yields.
  const std::string expectedName = DiscoveryManager::serviceNameFor(host->publishedDescription());
  EXPECT_EQ(expectedName, manager().publishedName());
  EXPECT_EQ(1u, countLines(LOG_NOTICE_LVL, "discovery: successfully published services as '" + expectedName + "'."));
  BrowsedService service;
  ASSERT_TRUE(browseFor("_kv-vdc._tcp", expectedName, service));
  EXPECT_EQ(8340, service.port);
  // Only the loopback is up in the test namespace, so the daemon can only resolve the service to
  // 127.0.0.1.
  EXPECT_EQ("127.0.0.1", service.address);
  const std::string uidRecord = "kVUID=" + host->getKvUid().getString();
  EXPECT_EQ("kVUID=A1B2C3D4E5F60718293A4B5C6D7E8F9000", uidRecord);
  std::vector<std::string> expectedTxt = { uidRecord };
  if (noAuto) expectedTxt.push_back("noauto");
  // avahi-browse lists the records in reverse order
  std::sort(expectedTxt.begin(), expectedTxt.end());
  std::sort(service.txtRecords.begin(), service.txtRecords.end());
  EXPECT_EQ(expectedTxt, service.txtRecords);
}

// The name generator turns the bool into a readable instance name, since googletest would
// otherwise number the instances.
INSTANTIATE_TEST_SUITE_P(NoAuto, PublicationTest, ::testing::Bool(),
  [](const ::testing::TestParamInfo<bool>& info) { return std::string(info.param ? "WithNoAuto" : "Plain"); });


// A vDC API server service string and the port the published service must then carry.
struct PortCase
{
  const char* label;
  const char* service;
  int port;
};

void PrintTo(const PortCase& portCase, std::ostream* os)
{
  *os << portCase.label;
}

class PublishedPortTest : public DiscoveryManagerTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PublishedPortTest, IsTheApiServersPort)
{
  startClient();
  const std::string name = std::string("port test ") + GetParam().label;
  // The description template doubles as the service name browsed for, keeping the two cases apart
  // in the daemon.
  manager().advertise(makeHost(GetParam().service, name), false, 0, 0);
  ASSERT_TRUE(waitEstablished()) << logText();
  BrowsedService service;
  ASSERT_TRUE(browseFor("_kv-vdc._tcp", name, service));
  EXPECT_EQ(GetParam().port, service.port);
}

// A service name is resolved to its port before publication, so "http" must come out as 80.
INSTANTIATE_TEST_SUITE_P(Services, PublishedPortTest, ::testing::Values(
  PortCase{ "Number", "8340", 8340 },
  PortCase{ "ServiceName", "http", 80 }),
  [](const ::testing::TestParamInfo<PortCase>& info) { return std::string(info.param.label); });


// An API server whose port resolves to 0 is treated as having no known port.
TEST_F(DiscoveryManagerTest, ApiServerPortUnknownIsNotPublished)
{
  startClient();
  // The web port still publishes the host, so the state reaches established even though the API
  // service is left out.
  manager().advertise(makeHost("0", "port zero"), false, 8080, 0);
  ASSERT_TRUE(waitEstablished()) << logText();
  EXPECT_EQ(1u, countLines(LOG_ERR_LVL, "avahi: port of the vDC API server unknown ('0') - _kv-vdc._tcp not published"));
  BrowsedService web;
  EXPECT_TRUE(browseFor("_http._tcp", "port zero", web));
  // The error log alone does not prove absence, so the browse confirms the daemon has no
  // "_kv-vdc._tcp" service.
  EXPECT_TRUE(browseUntilNone("_kv-vdc._tcp"));
}


// Without an API server, the web and SSH ports alone are published, under the description as name.
TEST_F(DiscoveryManagerTest, PublishesWebAndSshPortsWithoutApiServer)
{
  startClient();
  VdcHostPtr host = makeHost(nullptr, "web and ssh");
  manager().advertise(host, false, 8080, 2222);
  ASSERT_TRUE(waitEstablished()) << logText();
  BrowsedService web;
  ASSERT_TRUE(browseFor("_http._tcp", "web and ssh", web));
  EXPECT_EQ(8080, web.port);
  // The text records go only with the vDC service, so the HTTP service carries none.
  EXPECT_TRUE(web.txtRecords.empty());
  BrowsedService ssh;
  ASSERT_TRUE(browseFor("_ssh._tcp", "web and ssh", ssh));
  EXPECT_EQ(2222, ssh.port);
  EXPECT_TRUE(browseUntilNone("_kv-vdc._tcp"));
  // the debug browser at log level 7 saw the web service
  EXPECT_TRUE(pumpUntil([&] {
    return countLines(LOG_DEBUG_LVL, "avahi: new http service 'web and ssh' in domain 'local' discovered") > 0;
  })) << logText();
}


TEST_F(DiscoveryManagerTest, PublishesNothingWithoutApiServerAndPorts)
{
  // With no API server and both ports 0, advertise has nothing to publish and falls back to
  // notAdvertising at once.
  startClient();
  const char* const nothing = "avahi: no services to publish - disabled advertising";
  // The count is taken relative to what is already logged, so the check holds whatever earlier
  // lines contain.
  const size_t before = countLines(LOG_WARNING_LVL, nothing);
  manager().advertise(makeHost(nullptr), false, 0, 0);
  EXPECT_EQ(DiscoveryManager::notAdvertising, manager().publishState());
  EXPECT_EQ(before + 1, countLines(LOG_WARNING_LVL, nothing));
  EXPECT_TRUE(browseUntilNone("_kv-vdc._tcp"));
  EXPECT_TRUE(browseUntilNone("_http._tcp"));
}


// refreshAdvertising withdraws the published services first and then publishes again under the new
// description.
TEST_F(DiscoveryManagerTest, RefreshPublishesAChangedDescription)
{
  startClient();
  VdcHostPtr host = makeHost("8340", "before");
  manager().advertise(host, false, 0, 0);
  ASSERT_TRUE(waitEstablished()) << logText();
  // Only the template changes; the host object stays the same one the manager holds.
  host->setDescriptionTemplate("after");
  manager().refreshAdvertising();
  // The withdrawal is logged synchronously inside refreshAdvertising, before the loop runs again.
  EXPECT_EQ(1u, countLines(LOG_NOTICE_LVL, "discovery: unpublished vDC service."));
  ASSERT_TRUE(waitEstablished()) << logText();
  BrowsedService service;
  EXPECT_TRUE(browseFor("_kv-vdc._tcp", "after", service));
}


// Finishing the loop's run has to reach stop, which withdraws the services and frees the client.
TEST_F(DiscoveryManagerTest, LoopEndUnpublishes)
{
  startClient();
  manager().advertise(makeHost("8340", "short lived"), false, 0, 0);
  ASSERT_TRUE(waitEstablished()) << logText();
  BrowsedService service;
  ASSERT_TRUE(browseFor("_kv-vdc._tcp", "short lived", service));
  loop.finishRun();
  EXPECT_FALSE(manager().serviceRunning());
  EXPECT_EQ(1u, countLines(LOG_NOTICE_LVL, "discovery: unpublished vDC service."));
  EXPECT_TRUE(browseUntilNone("_kv-vdc._tcp"));
}


// ---- name collisions

struct CollisionCase
{
  const char* label;
  std::string description;
};

void PrintTo(const CollisionCase& collisionCase, std::ostream* os)
{
  *os << collisionCase.label;
}

// Another publisher holds the name first, so our entry group collides and the manager takes an
// alternative name.
class CollisionTest : public DiscoveryManagerTest, public ::testing::WithParamInterface<CollisionCase> {};

TEST_P(CollisionTest, MovesToAnAlternativeName)
{
  const std::string takenName = DiscoveryManager::serviceNameFor(GetParam().description);
  // The other publisher runs while this test lasts and publishes the same name on port 1234.
  BackgroundProcess otherPublisher({ "avahi-publish", "-s", takenName, "_kv-vdc._tcp", "1234" });
  BrowsedService other;
  // Waiting until the daemon knows the other service makes sure the collision happens rather than
  // a race.
  ASSERT_TRUE(browseFor("_kv-vdc._tcp", takenName, other));

  startClient();
  manager().advertise(makeHost("8340", GetParam().description), false, 0, 0);
  ASSERT_TRUE(waitEstablished()) << logText();
  EXPECT_EQ(1u, countLines(LOG_CRIT_LVL, "avahi: service name collision, '" + takenName + "' is apparently not unique"));
  const std::string newName = manager().publishedName();
  EXPECT_NE(takenName, newName);
  EXPECT_LE(newName.size(), 63u);
  // Avahi's first alternative ends in " #2"; for the 70-byte case it must still fit 63 bytes, so
  // the base part is shorter.
  EXPECT_EQ(" #2", newName.substr(newName.size() - 3));

  BrowsedService ours;
  ASSERT_TRUE(browseFor("_kv-vdc._tcp", newName, ours));
  EXPECT_EQ(8340, ours.port);
  // The other publisher's service is left in place on its own port.
  ASSERT_TRUE(browseFor("_kv-vdc._tcp", takenName, other));
  EXPECT_EQ(1234, other.port);
}

INSTANTIATE_TEST_SUITE_P(Names, CollisionTest, ::testing::Values(
  CollisionCase{ "Short", "collision test" },
  CollisionCase{ "FullLabel", std::string(70, 'x') }),
  [](const ::testing::TestParamInfo<CollisionCase>& info) { return std::string(info.param.label); });


// ---- start, retries and restarts on the test clock

TEST_F(DiscoveryManagerTest, HostWithoutNetworkDelaysTheClientIn30SecondSteps)
{
  VdcHostPtr host = makeHost("8340", "late network");
  host->setNetworkInterfaceForConnectivity("rukdown0");
  ASSERT_TRUE(Error::succeeded(manager().start("testhost")));
  manager().advertise(host, false, 0, 0);
  const char* const noAddress = "discovery: device has no IP address -> retry later";
  // At 8 seconds the first attempt fails; at 38 seconds less 10 ms no retry yet, and at 38 seconds
  // the second one follows.
  loop.advanceTestClock(8 * Second);
  EXPECT_EQ(1u, countLines(LOG_WARNING_LVL, noAddress));
  loop.advanceTestClock(30 * Second - 10 * MilliSecond);
  EXPECT_EQ(1u, countLines(LOG_WARNING_LVL, noAddress));
  loop.advanceTestClock(10 * MilliSecond);
  EXPECT_EQ(2u, countLines(LOG_WARNING_LVL, noAddress));
  EXPECT_FALSE(manager().serviceRunning());

  // Switching to the loopback gives the next attempt, at 68 seconds, an address, and the client
  // then starts for the first time.
  host->setNetworkInterfaceForConnectivity("lo");
  loop.advanceTestClock(30 * Second);
  EXPECT_EQ(1u, countLines(LOG_NOTICE_LVL, "avahi: starting client"));
  ASSERT_TRUE(waitEstablished()) << logText();
  BrowsedService service;
  EXPECT_TRUE(browseFor("_kv-vdc._tcp", "late network", service));
}


// With the daemon stopped, the client cannot start, and each failed attempt is retried after 30
// seconds.
TEST_F(DiscoveryManagerTest, MissingDaemonIsRetriedEvery30Seconds)
{
  ASSERT_TRUE(avahiDaemonControl("daemon-stop"));
  ASSERT_TRUE(Error::succeeded(manager().start("testhost")));
  manager().advertise(makeHost("8340", "daemon comes late"), false, 0, 0);
  const char* const notAvailable = "avahi: daemon or network not available to publish services now -> retry later";
  loop.advanceTestClock(8 * Second);
  EXPECT_EQ(1u, countLines(LOG_WARNING_LVL, notAvailable));
  loop.advanceTestClock(30 * Second - 10 * MilliSecond);
  EXPECT_EQ(1u, countLines(LOG_WARNING_LVL, notAvailable));
  loop.advanceTestClock(10 * MilliSecond);
  EXPECT_EQ(2u, countLines(LOG_WARNING_LVL, notAvailable));

  // The third attempt finds the daemon running, so no further warning is logged and publication
  // completes.
  ASSERT_TRUE(avahiDaemonControl("daemon-start"));
  loop.advanceTestClock(30 * Second);
  EXPECT_EQ(2u, countLines(LOG_WARNING_LVL, notAvailable));
  ASSERT_TRUE(waitEstablished()) << logText();
  BrowsedService service;
  EXPECT_TRUE(browseFor("_kv-vdc._tcp", "daemon comes late", service));
}


// Killing a running daemon fails the client; the manager frees it, falls back to requested and
// plans a restart in 120 seconds.
TEST_F(DiscoveryManagerTest, DaemonRestartPublishesAgainAfter120Seconds)
{
  startClient();
  manager().advertise(makeHost("8340", "survivor"), false, 0, 0);
  ASSERT_TRUE(waitEstablished()) << logText();

  ASSERT_TRUE(avahiDaemonControl("daemon-kill"));
  ASSERT_TRUE(pumpUntil([&] {
    return countLines(LOG_WARNING_LVL, "discovery: stopped avahi service - restarting in 120 Seconds") > 0;
  })) << logText();
  EXPECT_EQ(1u, countLines(LOG_ERR_LVL, "avahi: service failure: "));
  EXPECT_FALSE(manager().serviceRunning());
  EXPECT_EQ(DiscoveryManager::requested, manager().publishState());

  ASSERT_TRUE(avahiDaemonControl("daemon-start"));
  // At 110 seconds on the test clock the client is still the first one, and 10 seconds later the
  // restart starts a second one.
  loop.advanceTestClock(110 * Second);
  EXPECT_EQ(1u, countLines(LOG_NOTICE_LVL, "avahi: starting client"));
  loop.advanceTestClock(10 * Second);
  EXPECT_EQ(2u, countLines(LOG_NOTICE_LVL, "avahi: starting client"));
  ASSERT_TRUE(waitEstablished()) << logText();
  BrowsedService service;
  EXPECT_TRUE(browseFor("_kv-vdc._tcp", "survivor", service));
}

} // namespace

} // namespace ruk
