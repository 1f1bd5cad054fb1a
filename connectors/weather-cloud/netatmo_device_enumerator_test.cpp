/*
 * Tests the enumerator in two ways. EnumeratorFixture cases hand stations and home-coach answers
 * straight to takeStationsAnswer and takeHomeCoachAnswer, then compare getDevices() through
 * described(), the client's stored e-mail address and the captured log; that vDC's client asks
 * nothing. NetatmoDeviceEnumeratorScanTest runs whole collectDevices scans against a local fake
 * cloud over HTTPS, trusting only the fake's CA while a case runs. A vkVM session answers the
 * announcements, and a ListenerCountingComm counts how many devices still listen to the client's
 * answers. This shows whether a device the vDC refused was let go.
 */
#include "netatmo_device_enumerator.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "netatmo_comm.hpp"
#include "netatmo_device.hpp"
#include "netatmo_record_index.hpp"
#include "netatmo_vdc.hpp"
#include "scoped_ca_trust.hpp"
#include "vdc_host_test_support.hpp"
#include "weather_cloud_fake.hpp"

using namespace ruk;

namespace {

/// One created device as "id:type:station:usage".
std::vector<std::string> described(const std::list<DevicePtr>& devices)
{
  std::vector<std::string> result;
  for (const DevicePtr& device : devices) {
    NetatmoDevice* d = dynamic_cast<NetatmoDevice*>(device.get());
    // A station's main-station id is empty, hence forms like "A:NAMain::1". A module carries its
    // station's id, as in "b1:NAModule1:B:2". The last field is the usage hint: 2 marks the
    // outdoor module of the oldest station, and the cases expect 1 for stations, coaches and
    // NAModule4 and 0 for the other outdoor modules.
    result.push_back(d->getDeviceId() + ":" + d->getDeviceType() + ":" + d->getMainStationId() + ":" +
      std::to_string(d->getUsageHint()));
  }
  return result;
}

// One parametrised reading of a stations answer; the test wraps the array into
// {"body":{"devices":...}} before handing it over.
struct StationsCase
{
  const char* name;
  std::string stations;                   // the "devices" array of the stations answer
  std::vector<std::string> expected;      // described() of the created devices
};

// gtest prints a failing case by its name instead of its whole strings.
std::ostream& operator<<(std::ostream& out, const StationsCase& c) { return out << c.name; }

// the longest "_id" that names a device, 64 bytes, and one of 65 (written out so that a change of the
// bound shows), each ending in a character of two bytes
const std::string longestId = std::string(62, 'x') + "\xc3\xa9";
// 63 bytes plus the two-byte character make 65, one byte past the bound, so no device may carry
// this id.
const std::string longerId = std::string(63, 'x') + "\xc3\xa9";
// 61 bytes, "m" and the two-byte character again make 64, different from longestId so the module
// is not confused with its station.
const std::string longestModuleId = std::string(61, 'x') + "m\xc3\xa9";
// json-c reads every integer past 64 bits as the same clamped value
const char* const hugeNumber = "12345678901234567890123456789012345678901234567890123456789012345";

/// The enumerator's reading of answers, without the cloud: the vDC's client is made but asks nothing.
class EnumeratorFixture : public HostFixture
{
protected:
  // prepareForVdcs must run before the vDC is made and added. The enumerator gets the vDC's own
  // client, so the e-mail address takeStationsAnswer stores is the one getComm() reads back.
  void SetUp() override
  {
    HostFixture::SetUp();
    host->prepareForVdcs(false);
    ASSERT_TRUE(host->paramStore().isAvailable());
    vdc = new NetatmoVdc(1, host.get());
    vdc->addVdcToVdcHost();
    vdc->initialize(StatusCallback(), false);
    enumerator.reset(new NetatmoDeviceEnumerator(vdc.get(), *vdc->getComm()));
  }

  // The enumerator goes first: it keeps a raw pointer to the vDC and a reference to the vDC's
  // client.
  void TearDown() override
  {
    enumerator.reset();
    vdc.reset();
    HostFixture::TearDown();
  }

  boost::intrusive_ptr<NetatmoVdc> vdc;
  std::unique_ptr<NetatmoDeviceEnumerator> enumerator;
};

// The TEST_F cases below reuse this parametrised fixture without calling GetParam.
class NetatmoDeviceEnumeratorTest : public EnumeratorFixture, public ::testing::WithParamInterface<StationsCase> {};

TEST_P(NetatmoDeviceEnumeratorTest, StationsAnswerMakesDevices)
{
  enumerator->takeStationsAnswer(R"({"body":{"devices":)" + GetParam().stations + "}}");
  EXPECT_EQ(GetParam().expected, described(enumerator->getDevices()));
}

// First case: B's date_setup 100 is below A's 200, so b1 gets 2 and a1 gets 0, while b2, an
// NAModule4, keeps 1. Second: with equal dates the first station, A, keeps the mark. Later cases
// expect no 2 at all when dates are missing, and expect skips for a station without "_id" (with
// its module y1), for an NAModule2, for a module without "type" and for all records after a null
// element.
INSTANTIATE_TEST_SUITE_P(Cases, NetatmoDeviceEnumeratorTest, ::testing::Values(
  StationsCase{"OlderStationsOutdoorModuleIsTheMainOne",
    R"([{"_id":"A","type":"NAMain","date_setup":200,"modules":[{"_id":"a1","type":"NAModule1"}]},
        {"_id":"B","type":"NAMain","date_setup":100,"modules":[{"_id":"b1","type":"NAModule1"},{"_id":"b2","type":"NAModule4"}]}])",
    {"A:NAMain::1", "a1:NAModule1:A:0", "B:NAMain::1", "b1:NAModule1:B:2", "b2:NAModule4:B:1"}},
  StationsCase{"EquallyOldStationsTheFirstWins",
    R"([{"_id":"A","type":"NAMain","date_setup":100,"modules":[{"_id":"a1","type":"NAModule1"}]},
        {"_id":"B","type":"NAMain","date_setup":100,"modules":[{"_id":"b1","type":"NAModule1"}]}])",
    {"A:NAMain::1", "a1:NAModule1:A:2", "B:NAMain::1", "b1:NAModule1:B:0"}},
  StationsCase{"DatesBeyond32BitsCompareAsTheyAre",
    R"([{"_id":"A","type":"NAMain","date_setup":4294967396,"modules":[{"_id":"a1","type":"NAModule1"}]},
        {"_id":"B","type":"NAMain","date_setup":2147483648,"modules":[{"_id":"b1","type":"NAModule1"}]}])",
    {"A:NAMain::1", "a1:NAModule1:A:0", "B:NAMain::1", "b1:NAModule1:B:0"}},
  StationsCase{"WithoutDatesNoOutdoorModuleIsMain",
    R"([{"_id":"A","type":"NAMain","modules":[{"_id":"a1","type":"NAModule1"}]},
        {"_id":"B","type":"NAMain","modules":[{"_id":"b1","type":"NAModule1"}]}])",
    {"A:NAMain::1", "a1:NAModule1:A:0", "B:NAMain::1", "b1:NAModule1:B:0"}},
  StationsCase{"StationWithoutIdIsLeftOutWithItsModules",
    R"([{"_id":"A","type":"NAMain","date_setup":5},{"type":"NAMain","modules":[{"_id":"y1","type":"NAModule1"}]}])",
    {"A:NAMain::1"}},
  StationsCase{"UnknownModulesAreSkipped",
    R"([{"_id":"A","type":"NAMain","modules":[{"_id":"w","type":"NAModule2"},{"_id":"r"},{"_id":"i","type":"NAModule4"}]}])",
    {"A:NAMain::1", "i:NAModule4:A:1"}},
  StationsCase{"IdsOfTheLongestLengthNameDevices",
    R"([{"_id":")" + longestId + R"(","type":"NAMain","date_setup":1,"modules":[{"_id":")" + longestModuleId +
      R"(","type":"NAModule1"}]}])",
    {longestId + ":NAMain::1", longestModuleId + ":NAModule1:" + longestId + ":2"}},
  StationsCase{"StationWhoseIdNamesNoDeviceIsLeftOutWithItsModules",
    R"([{"_id":")" + longerId + R"(","type":"NAMain","date_setup":1,"modules":[{"_id":"a1","type":"NAModule1"}]},)"
      R"({"_id":{"a":1},"type":"NAMain","date_setup":2,"modules":[{"_id":"c1","type":"NAModule1"}]},)"
      R"({"_id":"","type":"NAMain","date_setup":2,"modules":[{"_id":"d1","type":"NAModule1"}]},)"
      R"({"_id":null,"type":"NAMain","date_setup":2,"modules":[{"_id":"e1","type":"NAModule1"}]},)"
      R"({"_id":7,"type":"NAMain","date_setup":2,"modules":[{"_id":"f1","type":"NAModule1"}]},)"
      R"({"_id":)" + hugeNumber + R"(,"type":"NAMain","date_setup":2,"modules":[{"_id":"g1","type":"NAModule1"}]},)"
      R"({"_id":true,"type":"NAMain","date_setup":2,"modules":[{"_id":"h1","type":"NAModule1"}]},)"
      R"({"_id":"B","type":"NAMain","date_setup":3,"modules":[{"_id":"b1","type":"NAModule1"}]}])",
    {"B:NAMain::1", "b1:NAModule1:B:2"}},
  StationsCase{"ModulesWhoseIdNamesNoDeviceAreLeftOut",
    R"([{"_id":"A","type":"NAMain","modules":[{"_id":")" + longerId + R"(","type":"NAModule1"},)"
      R"({"_id":["a"],"type":"NAModule4"},{"_id":"","type":"NAModule4"},{"_id":null,"type":"NAModule4"},)"
      R"({"_id":4.5,"type":"NAModule4"},{"type":"NAModule4"},{"_id":"i","type":"NAModule4"}]}])",
    {"A:NAMain::1", "i:NAModule4:A:1"}},
  StationsCase{"NullEndsTheList",
    R"([{"_id":"A","type":"NAMain"},null,{"_id":"B","type":"NAMain"}])",
    {"A:NAMain::1"}}));

TEST_F(NetatmoDeviceEnumeratorTest, UserEmailOnlyWhenTheAnswerHasOne)
{
  // An answer carrying "user.mail" stores that address in the client.
  enumerator->takeStationsAnswer(R"({"body":{"user":{"mail":"a@example.org"},"devices":[]}})");
  EXPECT_EQ("a@example.org", vdc->getComm()->getUserEmail());
  // An answer whose user has no "mail", and text that is no JSON, both leave the stored address as
  // it was.
  enumerator->takeStationsAnswer(R"({"body":{"user":{"lang":"de"}}})");
  enumerator->takeStationsAnswer("<html>not json</html>");
  EXPECT_EQ("a@example.org", vdc->getComm()->getUserEmail());
  // The home-coach answer makes a device of each record with a valid id, the NAMain record "d"
  // included.
  enumerator->takeHomeCoachAnswer(R"({"body":{"devices":[{"_id":"c","type":"NHC"},{"_id":"d","type":"NAMain"}]}})");
  EXPECT_EQ((std::vector<std::string>{"c:NHC::1", "d:NAMain::1"}), described(enumerator->getDevices()));
}

TEST_F(NetatmoDeviceEnumeratorTest, UserEmailIsAStringKeptUpToItsBound)
{
  // the bound is 256 bytes, written out here so that a change of it shows
  const std::string a254(254, 'a');
  struct MailCase
  {
    const char* behaviour;
    std::string json;       // the value of "mail"
    std::string kept;
  };
  const MailCase cases[] = {
    {"256 bytes ending in a character of two whole", "\"" + a254 + "\\u00e9\"", a254 + "\xc3\xa9"},
    {"257 bytes cut to 256", "\"" + a254 + "@xy\"", a254 + "@x"},
    {"a character of two across the bound goes whole", "\"" + a254 + "@\\u00e9\"", a254 + "@"},
    {"a number is no address", "1.5", ""},
    {"an object is no address", R"({"a":"b@example.org"})", ""},
    {"an array is no address", R"(["b@example.org"])", ""},
    {"true is no address", "true", ""},
  };
  for (const MailCase& mailCase : cases) {
    // Reset before each case, so an empty result shows that the answer cleared the address rather
    // than merely leaving an earlier value.
    vdc->getComm()->setUserEmail("before@example.org");
    enumerator->takeStationsAnswer(R"({"body":{"user":{"mail":)" + mailCase.json + R"(},"devices":[]}})");
    EXPECT_EQ(mailCase.kept, vdc->getComm()->getUserEmail()) << mailCase.behaviour;
  }
  // null reads as no address at all: the stored one stays
  vdc->getComm()->setUserEmail("before@example.org");
  enumerator->takeStationsAnswer(R"({"body":{"user":{"mail":null},"devices":[]}})");
  EXPECT_EQ("before@example.org", vdc->getComm()->getUserEmail());
}

TEST_F(NetatmoDeviceEnumeratorTest, RecordsLeftOutForTheirIdAreNamedOncePerAnswer)
{
  // First answer: module a1 has a valid id and no "type", and it brings no warning.
  LogCapture log;
  const char* const warning = "of the stations answer left out";
  enumerator->takeStationsAnswer(R"({"body":{"devices":[{"_id":"A","type":"NAMain","modules":[{"_id":"a1"}]}]}})");
  EXPECT_EQ(0, log.count(LOG_WARNING_LVL, warning)) << log.text();
  // what names no device, a non-record and a module never presented (a rain gauge) are not named
  enumerator->takeStationsAnswer(R"({"body":{"devices":[{"_id":")" + longerId + R"(","type":"NAMain",)"
    R"("modules":[{"_id":"m1","type":"NAModule1"}]},0,{"_id":"B","type":"NAMain","modules":[{"_id":{},"type":"NAModule4"},)"
    R"({"_id":"b2","type":"NAModule1"},{"_id":)" + hugeNumber + R"(,"type":"NAModule4"},{"type":"NAModule3"}]}]}})");
  enumerator->takeHomeCoachAnswer(R"({"body":{"devices":[{"_id":"c","type":"NHC"},{"_id":"","type":"NHC"}]}})");
  EXPECT_EQ((std::vector<std::string>{"A:NAMain::1", "B:NAMain::1", "b2:NAModule1:B:0", "c:NHC::1"}),
    described(enumerator->getDevices()));
  // Lines from levelLines() begin with the level digit, 4 for a warning. There is one line per
  // answer read, and the home-coach answer's line has no "a station with its modules" part.
  const std::vector<std::string> expected = {
    "4 NetatmoDeviceEnumerator: 3 record(s) of the stations answer left out, a station with its modules: only a "
    "string of 1 to 64 bytes as \"_id\" names a device: station devices[0] (a longer string), module "
    "devices[2].modules[0] (an object), module devices[2].modules[2] (a number)",
    "4 NetatmoDeviceEnumerator: 1 record(s) of the home-coach answer left out: only a "
    "string of 1 to 64 bytes as \"_id\" names a device: coach devices[1] (an empty string)"};
  std::vector<std::string> warnings;
  for (const std::string& line : log.levelLines()) {
    if (line.find(" record(s) of the ") != std::string::npos) warnings.push_back(line);
  }
  EXPECT_EQ(expected, warnings) << log.text();
  // the line names the record, not its id
  EXPECT_EQ(std::string::npos, log.text().find(longerId));
  EXPECT_EQ(std::string::npos, log.text().find("12345678901234567890"));
}

TEST_F(NetatmoDeviceEnumeratorTest, OneWarningNamesTheFirstEightRecordsLeftOut)
{
  LogCapture log;
  std::string records;
  // 20 coaches, each with an empty "_id": none becomes a device.
  for (int i = 0; i < 20; i++) records += std::string(i ? "," : "") + R"({"_id":"","type":"NHC"})";
  enumerator->takeHomeCoachAnswer(R"({"body":{"devices":[)" + records + "]}}");
  EXPECT_TRUE(enumerator->getDevices().empty());
  const std::vector<std::string> warnings = log.matching("record(s) of the home-coach answer left out");
  ASSERT_EQ(1u, warnings.size()) << log.text();
  EXPECT_NE(std::string::npos, warnings[0].find("20 record(s)")) << warnings[0];
  // maxPlacesLogged is 8, so places devices[0] to devices[7] are named and the remaining 20 − 8 =
  // 12 are only counted.
  EXPECT_NE(std::string::npos, warnings[0].find("coach devices[7] (an empty string), and 12 more")) << warnings[0];
  EXPECT_EQ(std::string::npos, warnings[0].find("devices[8]")) << warnings[0];
}

/// What the warning says of the records left out of one answer: where each stands and what its "_id" is.
struct LeftOutCase
{
  const char* name;
  bool stations;            // the stations answer; otherwise the home-coach answer
  std::string devices;      // its "devices" array
  std::string warning;      // the warning's text from the count on
};
void PrintTo(const LeftOutCase& c, std::ostream* os) { *os << c.name; }
class NetatmoDeviceEnumeratorLeftOutTest : public EnumeratorFixture,
  public ::testing::WithParamInterface<LeftOutCase> {};

// The coach array of count records whose "_id" is the empty string.
std::string coachesWithEmptyIds(int count)
{
  std::string records;
  for (int i = 0; i < count; i++) records += std::string(i ? "," : "") + R"({"_id":"","type":"NHC"})";
  return "[" + records + "]";
}

// The place list the warning is expected to write for those records, joined by ", " as the
// enumerator joins them.
std::string placesOfEmptyIds(int count)
{
  std::string places;
  for (int i = 0; i < count; i++) places += (i ? ", coach devices[" : "coach devices[") + std::to_string(i) +
    "] (an empty string)";
  return places;
}

// The fixed rule text between the count part and the list of places.
const char* const idRule = ": only a string of 1 to 64 bytes as \"_id\" names a device: ";

TEST_P(NetatmoDeviceEnumeratorLeftOutTest, WarningNamesEachRecordByItsPlace)
{
  const LeftOutCase& c = GetParam();
  LogCapture log;
  const std::string answer = R"({"body":{"devices":)" + c.devices + "}}";
  if (c.stations) enumerator->takeStationsAnswer(answer);
  else enumerator->takeHomeCoachAnswer(answer);
  const std::vector<std::string> warnings = log.matching(" record(s) of the ");
  // Exactly one warning per answer, whatever the number of records left out.
  ASSERT_EQ(1u, warnings.size()) << log.text();
  EXPECT_EQ("NetatmoDeviceEnumerator: " + c.warning, warnings[0]);
}

// The last two cases sit on the bound of maxPlacesLogged: eight records are all named, and a ninth
// adds ", and 1 more". The name generator turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(Records, NetatmoDeviceEnumeratorLeftOutTest, ::testing::Values(
  LeftOutCase{"ModuleOfTheFirstStation", true,
    R"([{"_id":"A","type":"NAMain","modules":[{"_id":"a1","type":"NAModule1"},{"_id":5,"type":"NAModule4"}]}])",
    std::string("1 record(s) of the stations answer left out, a station with its modules") + idRule +
      "module devices[0].modules[1] (a number)"},
  LeftOutCase{"WithoutId", false, R"([{"_id":"c1","type":"NHC"},{"type":"NHC"}])",
    std::string("1 record(s) of the home-coach answer left out") + idRule + "coach devices[1] (no \"_id\")"},
  LeftOutCase{"NullId", false, R"([{"_id":null,"type":"NHC"}])",
    std::string("1 record(s) of the home-coach answer left out") + idRule + "coach devices[0] (null)"},
  LeftOutCase{"EightAreAllNamed", false, coachesWithEmptyIds(8),
    std::string("8 record(s) of the home-coach answer left out") + idRule + placesOfEmptyIds(8)},
  LeftOutCase{"TheNinthIsCounted", false, coachesWithEmptyIds(9),
    std::string("9 record(s) of the home-coach answer left out") + idRule + placesOfEmptyIds(8) + ", and 1 more"}),
  [](const ::testing::TestParamInfo<LeftOutCase>& info) { return std::string(info.param.name); });

TEST_F(NetatmoDeviceEnumeratorTest, OneScanCreatesAtMostItsShareOfDevices)
{
  LogCapture log;
  std::string records;
  // maxDevices + 10 = 266 coaches with valid distinct ids.
  for (size_t i = 0; i < NetatmoDeviceEnumerator::maxDevices + 10; i++) {
    records += (i ? ",{\"_id\":\"c" : "{\"_id\":\"c") + std::to_string(i) + "\",\"type\":\"NHC\"}";
  }
  enumerator->takeHomeCoachAnswer("{\"body\":{\"devices\":[" + records + "]}}");
  // The bound holds for the scan, not per answer: with 256 devices already made, station "s" is
  // not created either.
  enumerator->takeStationsAnswer(R"({"body":{"devices":[{"_id":"s","type":"NAMain"}]}})");
  ASSERT_EQ(NetatmoDeviceEnumerator::maxDevices, enumerator->getDevices().size());
  EXPECT_EQ("c0:NHC::1", described(enumerator->getDevices()).front());
  // Two answers went past the bound but only one warning appears: the devicesLeftOut flag keeps it
  // to one per enumerator.
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "list more than 256 devices: the rest are left out")) << log.text();
}

// ---- whole scans against the fake cloud

/// The vDC's cloud client, counting the devices that listen to its answers.
class ListenerCountingComm : public NetatmoComm
{
public:
  using NetatmoComm::NetatmoComm;

  // Every connection handed out is kept, so listeners() can count those still connected. A device
  // that was let go shows up as a connection no longer connected.
  boost::signals2::connection registerCallback(NetatmoDataCallback callback) override
  {
    boost::signals2::connection connection = NetatmoComm::registerCallback(std::move(callback));
    connections.push_back(connection);
    return connection;
  }

  size_t listeners() const
  {
    return static_cast<size_t>(std::count_if(connections.begin(), connections.end(),
      [](const boost::signals2::connection& c) { return c.connected(); }));
  }

private:
  std::vector<boost::signals2::connection> connections;
};

/// Scans of the fixture account (a station with three modules the vDC presents, three coaches) into
/// a vDC whose devices a vkVM has seen announced.
class NetatmoDeviceEnumeratorScanTest : public HostFixture
{
protected:
  // One station with its three modules and three coaches.
  static constexpr size_t fixtureDevices = 7;

  // The fake must run, and its CA be trusted, before the client is pointed at its host. The client
  // gets the fake's tokens and client credentials, so its requests are accepted without a login.
  void SetUp() override
  {
    HostFixture::SetUp();
    ASSERT_TRUE(fake.start()) << fake.error();
    trust.emplace(fake.caFile());
    host->prepareForVdcs(false);
    ASSERT_TRUE(host->paramStore().isAvailable());
    vdc = new NetatmoVdc(1, host.get());
    vdc->addVdcToVdcHost();
    comm.reset(new ListenerCountingComm(host->paramStore(), "enumerator-test"));
    comm->setApiHost(fake.apiHost());
    ASSERT_TRUE(Error::succeeded(comm->setAccountData(AccountData{WeatherCloudFake::accessToken,
      WeatherCloudFake::refreshToken, "", WeatherCloudFake::clientId, WeatherCloudFake::clientSecret})));
  }

  // Clearing the sent messages drops the answer handlers that hold the vDC before the session
  // closes. Then the enumerator goes before the vDC and the client, since it holds both.
  void TearDown() override
  {
    if (vkvm) {
      // the answer handlers of the announcements hold the vDC
      vkvm->sent.clear();
      host->connectionClosed(vkvm, ErrorPtr());
    }
    enumerator.reset();
    vdc.reset();
    comm.reset();
    trust.reset();
    HostFixture::TearDown();
  }

  /// Runs the loop for real (HTTP answers) and the test clock in small steps until the condition holds.
  bool pumpUntil(const std::function<bool()>& done) { return runLoopAndTestClockUntil(loop, done); }

  /// A scan as the vDC runs it: a new enumerator replaces the last one and collects.
  ErrorPtr scan()
  {
    // One enumerator per scan, as the header requires: an enumerator is not reused once it has
    // finished.
    enumerator.reset(new NetatmoDeviceEnumerator(vdc.get(), *comm));
    bool done = false;
    ErrorPtr result;
    // The callback writes into locals of this frame; pumpUntil returns only once done is set or
    // the wait gives up.
    enumerator->collectDevices([&](ErrorPtr error) { done = true; result = error; });
    EXPECT_TRUE(pumpUntil([&] { return done; }));
    // what the host still holds of a refused device is let go in the next loop cycle
    loop.advanceTestClock(MilliSecond);
    return result;
  }

  /// Answers every announcement until the vDC's devices are all announced.
  bool announceAll(VkvmConnection& vkvm)
  {
    // Kept across pump rounds, so each announcement is answered once even though the condition is
    // checked many times.
    size_t answered = 0;
    return pumpUntil([&] {
      for (; answered < vkvm.sent.size(); answered++) {
        // Matches every method name that starts with "announce".
        if (vkvm.sent[answered].method.compare(0, 8, "announce") == 0) vkvm.answer(answered);
      }
      return std::all_of(vdc->getDevices().begin(), vdc->getDevices().end(),
        [](const DevicePtr& device) { return device->isAnnounced(); });
    });
  }

  WeatherCloudFake fake;
  boost::intrusive_ptr<NetatmoVdc> vdc;
  std::unique_ptr<ListenerCountingComm> comm;
  std::unique_ptr<NetatmoDeviceEnumerator> enumerator;
  VkvmConnectionPtr vkvm;
  std::optional<ScopedCaTrust> trust;   // the fake's CA alone, while the case runs
};

TEST_F(NetatmoDeviceEnumeratorScanTest, DevicesAlreadyPresentAreReleasedAndNeverPolled)
{
  ASSERT_TRUE(Error::succeeded(scan()));
  ASSERT_EQ(fixtureDevices, vdc->numDevices());
  // Each device made and taken is listening to the client.
  EXPECT_EQ(fixtureDevices, comm->listeners());
  vkvm = startSession();
  ASSERT_TRUE(announceAll(*vkvm));

  // the vDC's recollection: every device the answers list is there already but a new coach
  ASSERT_TRUE(fake.fault("coaches", "status", 200, R"({"status":"ok","body":{"devices":[)"
    R"({"_id":"12:34:56:26:69:0c","type":"NHC"},{"_id":"12:34:56:25:cf:a8","type":"NHC"},)"
    R"({"_id":"12:34:56:26:65:14","type":"NHC"},{"_id":"70:ee:50:00:00:01","type":"NHC"}]}})"));
  ASSERT_TRUE(Error::succeeded(scan()));
  EXPECT_EQ(fixtureDevices + 1, vdc->numDevices());
  // Every device the vDC refused was dropped from the enumerator's list: only the new coach, the
  // vDC's last device, remains.
  EXPECT_EQ(std::list<DevicePtr>{vdc->getDevices().back()}, enumerator->getDevices());
  // 7 + 1 listeners: the released duplicates no longer listen.
  EXPECT_EQ(fixtureDevices + 1, comm->listeners());
  ASSERT_TRUE(announceAll(*vkvm));

  LogCapture log;
  const size_t sentBefore = vkvm->sent.size();
  comm->pollStationsData();
  // Three coach requests: one per scan and one for this poll.
  ASSERT_TRUE(pumpUntil([&] { return fake.requestsTo("coaches").size() == 3; }));
  loop.advanceTestClock(MilliSecond);
  // The poll must not cause a "pushNotification suppressed" line, and it must reach the vkVM
  // through the vDC's own devices.
  EXPECT_EQ(0, log.count("pushNotification suppressed")) << log.text();
  // the poll reached the vDC's devices: the station's temperature went out to the vkVM
  EXPECT_GT(vkvm->sent.size(), sentBefore);
}

} // namespace
