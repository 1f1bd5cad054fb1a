#include "rukutils/ssdp_search.hpp"

#include "fake_ssdp_responder.hpp"
#include "log_capture.hpp"
#include "netns_entry.hpp"
#include "netns_fixture.hpp"
#include "rukutils/logger.hpp"
#include "test_loop.hpp"

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

constexpr MicroSeconds patience = 5 * Second;   // upper bound only; answers come at once

const char* const deviceAddress = "10.213.0.1";
const char* const otherUuid = "0c1f2e3d-4b5a-6978-8796-a5b4c3d2e1f0";
const char* const deviceUuid = "4d696e69-444c-164e-9d41-b827eb1d2a3c";

struct Answer
{
  std::string usn = std::string("uuid:") + deviceUuid + "::upnp:rootdevice";
  std::string st = "upnp:rootdevice";
  std::string location = "http://10.213.0.1:49152/rootDesc.xml";
  std::string server = "Linux/6.1 UPnP/1.0 TestDevice/1.0";
  std::string cacheControl = "max-age = 1800";
  std::string lineEnd = "\r\n";

  std::string text() const
  {
    std::string t = "HTTP/1.1 200 OK" + lineEnd;
    if (!cacheControl.empty()) t += "CACHE-CONTROL: " + cacheControl + lineEnd;
    t += "EXT:" + lineEnd;
    if (!location.empty()) t += "LOCATION: " + location + lineEnd;
    if (!server.empty()) t += "SERVER: " + server + lineEnd;
    if (!st.empty()) t += "ST: " + st + lineEnd;
    if (!usn.empty()) t += "USN: " + usn + lineEnd;
    return t + lineEnd;
  }
};

/// What the search callback was given, with the answer's fields as they were at that moment.
struct Report
{
  ErrorPtr error;
  std::string location;
  std::string uuid;
  std::string server;
  int maxAge;
};

/// Every search runs in a network namespace of its own, with one interface that carries the SSDP group
/// and a fake device on it; the test thread enters it for the whole test, so no multicast reaches the
/// machine's own network.
class SsdpSearchTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (geteuid() != 0) {
      GTEST_FAIL() << "SSDP tests create a network namespace and must run as root; uid is " << geteuid();
    }
    ASSERT_TRUE(ns.ready()) << ns.error();
    ASSERT_NE(ns.addInterface("ssdp0", "02:00:00:00:53:01", std::string(deviceAddress) + "/24"), 0) << ns.error();
    ASSERT_TRUE(ns.ip({ "link", "set", "lo", "up" })) << ns.error();
    ASSERT_TRUE(ns.ip({ "route", "add", "224.0.0.0/4", "dev", "ssdp0" })) << ns.error();
    inside.reset(new NetnsEntry(ns.name()));
    ASSERT_TRUE(inside->entered()) << inside->error();
    device.reset(new FakeSsdpResponder(*loop, deviceAddress));
    ASSERT_TRUE(device->ready()) << device->error();
  }

  void TearDown() override
  {
    search.reset();
    device.reset();
    inside.reset();
  }

  SsdpSearchCallback recorder()
  {
    return [this](SsdpSearchPtr s, ErrorPtr err) {
      reports.push_back(Report{ err, s->locationUrl(), s->uuid(), s->server(), s->maxAge() });
    };
  }

  bool runUntil(std::function<bool()> done) { return runLoopUntil(*loop, std::move(done), patience); }

  /// Waits until the device got the search and its answers had time to arrive.
  void exchange(size_t expectedReports)
  {
    ASSERT_TRUE(runUntil([&] { return !device->searches.empty(); })) << log.text();
    // answers are already queued at the search socket when the device has seen the search; a few more
    // cycles deliver all of them
    runUntil([&] { return reports.size() >= expectedReports; });
    runLoopUntil(*loop, [] { return false; }, 50 * MilliSecond);
  }

  size_t answersWithoutError() const
  {
    size_t n = 0;
    for (const Report& r : reports) n += Error::notOK(r.error) ? 0 : 1;
    return n;
  }

  LogCapture log;
  ScopedTestClock clock;
  MainLoopPtr loop{new MainLoop};
  NetnsFixture ns;
  std::unique_ptr<NetnsEntry> inside;
  std::unique_ptr<FakeSsdpResponder> device;
  SsdpSearchPtr search{new SsdpSearch(*loop)};
  std::vector<Report> reports;
};

} // namespace


TEST_F(SsdpSearchTest, RootDeviceSearchReportsEachAnswerThenTimesOut)
{
  Answer first;
  Answer second;
  second.usn = std::string("uuid:") + otherUuid + "::upnp:rootdevice";
  second.location = "http://10.213.0.1:8080/desc.xml";
  second.server = "RTOS/2 UPnP/1.1 Other/3";
  second.cacheControl = "max-age = 60";
  Answer noServer;
  noServer.server.clear();
  device->answers = { first.text(), noServer.text(), second.text() };

  search->startSearch(recorder());
  exchange(2);
  ASSERT_EQ(device->searches.size(), 1u);
  EXPECT_EQ(device->searches[0], "M-SEARCH * HTTP/1.1\nHOST: 239.255.255.250:1900\nMAN: \"ssdp:discover\"\nMX: 3\n"
                                 "ST: upnp:rootdevice\n");
  ASSERT_EQ(reports.size(), 2u) << log.text();
  EXPECT_TRUE(Error::succeeded(reports[0].error));
  EXPECT_EQ(reports[0].location, first.location);
  EXPECT_EQ(reports[0].uuid, deviceUuid);
  EXPECT_EQ(reports[0].server, first.server);
  EXPECT_EQ(reports[0].maxAge, 1800);
  EXPECT_TRUE(Error::succeeded(reports[1].error));
  EXPECT_EQ(reports[1].location, second.location);
  EXPECT_EQ(reports[1].uuid, otherUuid);
  EXPECT_EQ(reports[1].server, second.server);
  EXPECT_EQ(reports[1].maxAge, 60);
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "Received invalid SEARCH response (or unrelated SSDP packet) -> ignored"));

  loop->advanceTestClock(4500 * MilliSecond - 1);
  EXPECT_EQ(reports.size(), 2u);
  loop->advanceTestClock(1);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(Error::isError(reports[2].error, SsdpError::domain(), SsdpError::timeout));
  EXPECT_EQ(reports[2].error->message(), "SSDP search timed out with no (more) results");
  EXPECT_FALSE(search->connected());
  loop->advanceTestClock(10 * Second);
  EXPECT_EQ(reports.size(), 3u);
}

TEST_F(SsdpSearchTest, UuidSearchEndsWithItsDevice)
{
  Answer match;
  match.st = std::string("uuid:") + deviceUuid;
  match.usn = std::string("uuid:") + deviceUuid;
  device->answers = { match.text(), match.text() };

  search->startSearch(recorder(), deviceUuid);
  exchange(1);
  ASSERT_EQ(device->searches.size(), 1u);
  EXPECT_NE(device->searches[0].find(std::string("\nST: uuid:") + deviceUuid + "\n"), std::string::npos);
  ASSERT_EQ(reports.size(), 1u) << log.text();
  EXPECT_TRUE(Error::succeeded(reports[0].error));
  EXPECT_EQ(reports[0].uuid, deviceUuid);
  EXPECT_FALSE(search->connected());
  loop->advanceTestClock(10 * Second);
  EXPECT_EQ(reports.size(), 1u) << "no timeout after the device was found";
}

TEST_F(SsdpSearchTest, VerifiedUuidSearchIgnoresOtherTargets)
{
  Answer other;
  other.st = std::string("uuid:") + otherUuid;
  other.usn = std::string("uuid:") + otherUuid;
  other.location = "http://10.213.0.1:1/other.xml";
  Answer match;
  match.st = std::string("uuid:") + deviceUuid;
  match.usn = std::string("uuid:") + deviceUuid;
  device->answers = { other.text(), match.text() };

  search->startSearch(recorder(), deviceUuid, true);
  exchange(1);
  ASSERT_EQ(reports.size(), 1u) << log.text();
  EXPECT_EQ(reports[0].uuid, deviceUuid);
  EXPECT_TRUE(log.has(LOG_INFO_LVL, std::string("Received notify from ") + other.location + ", but wrong ST (uuid:" +
                                      otherUuid + ", expected: uuid:" + deviceUuid + ") -> ignored")) << log.text();
}

TEST_F(SsdpSearchTest, UnverifiedUuidSearchTakesFirstAnswer)
{
  Answer other;
  other.st = std::string("uuid:") + otherUuid;
  other.usn = std::string("uuid:") + otherUuid;
  Answer match;
  match.st = std::string("uuid:") + deviceUuid;
  match.usn = std::string("uuid:") + deviceUuid;
  device->answers = { other.text(), match.text() };

  search->startSearch(recorder(), deviceUuid);
  exchange(1);
  ASSERT_EQ(reports.size(), 1u) << log.text();
  EXPECT_EQ(reports[0].uuid, otherUuid);
}

TEST_F(SsdpSearchTest, StoppedSearchReportsNothingMore)
{
  device->answers = { Answer().text() };
  search->startSearch(recorder());
  search->stopSearch();
  runLoopUntil(*loop, [] { return false; }, 100 * MilliSecond);
  loop->advanceTestClock(10 * Second);
  EXPECT_TRUE(reports.empty()) << log.text();
}

TEST_F(SsdpSearchTest, NewSearchReplacesRunningOne)
{
  device->answers = { Answer().text() };
  search->startSearch(recorder());
  exchange(1);
  loop->advanceTestClock(3 * Second);
  reports.clear();
  search->startSearch(recorder());
  exchange(1);
  EXPECT_EQ(device->searches.size(), 2u);
  EXPECT_EQ(answersWithoutError(), 1u);
  // the first search's time does not end the second one
  loop->advanceTestClock(2 * Second);
  EXPECT_EQ(reports.size(), 1u);
  loop->advanceTestClock(2500 * MilliSecond);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(Error::isError(reports[1].error, SsdpError::domain(), SsdpError::timeout));
}

TEST_F(SsdpSearchTest, DestroyedSearchLeavesNoTimer)
{
  search->startSearch(recorder());
  ASSERT_TRUE(runUntil([&] { return !device->searches.empty(); }));
  search.reset();
  loop->advanceTestClock(10 * Second);
  EXPECT_TRUE(reports.empty());
}


// MARK: - reading answers

namespace {

struct AnswerCase
{
  const char* label;
  std::function<void(Answer&)> change;
  bool valid;
  int maxAge;                  // after the answer; the search starts with 0
  const char* uuid;            // when valid
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.label; }

class SsdpAnswerTest : public SsdpSearchTest, public ::testing::WithParamInterface<AnswerCase> {};

} // namespace

TEST_P(SsdpAnswerTest, ReadsAnswer)
{
  const AnswerCase& c = GetParam();
  Answer answer;
  c.change(answer);
  device->answers = { answer.text() };
  search->startSearch(recorder());
  exchange(c.valid ? 1 : 0);
  if (!c.valid) {
    EXPECT_TRUE(reports.empty()) << log.text();
    EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "Received invalid SEARCH response (or unrelated SSDP packet) -> ignored"));
    return;
  }
  ASSERT_EQ(reports.size(), 1u) << log.text();
  EXPECT_TRUE(Error::succeeded(reports[0].error));
  EXPECT_EQ(reports[0].maxAge, c.maxAge);
  EXPECT_EQ(reports[0].uuid, c.uuid);
}

INSTANTIATE_TEST_SUITE_P(Answers, SsdpAnswerTest, ::testing::Values(
  AnswerCase{"MaxAgeWithBlanks", [](Answer&) {}, true, 1800, deviceUuid},
  AnswerCase{"MaxAgeBehindOtherDirective", [](Answer& a) { a.cacheControl = "no-cache=\"Ext\", max-age = 900"; },
    true, 900, deviceUuid},
  AnswerCase{"MaxAgeWithoutBlanksIsNotRead", [](Answer& a) { a.cacheControl = "max-age=1800"; }, true, 0, deviceUuid},
  AnswerCase{"NoCacheControl", [](Answer& a) { a.cacheControl.clear(); }, true, 0, deviceUuid},
  AnswerCase{"LineFeedsOnly", [](Answer& a) { a.lineEnd = "\n"; }, true, 1800, deviceUuid},
  AnswerCase{"UsnWithoutSuffix", [](Answer& a) { a.usn = "uuid:abc-1"; }, true, 1800, "abc-1"},
  AnswerCase{"MissingServer", [](Answer& a) { a.server.clear(); }, false, 0, ""},
  AnswerCase{"MissingLocation", [](Answer& a) { a.location.clear(); }, false, 0, ""},
  AnswerCase{"MissingSearchTarget", [](Answer& a) { a.st.clear(); }, false, 0, ""},
  AnswerCase{"UsnWithoutUuid", [](Answer& a) { a.usn = "urn:schemas-upnp-org:device:Basic:1"; }, false, 0, ""},
  AnswerCase{"MixedCaseHeaderName", [](Answer& a) {
    a.location.clear();
    a.server += "\r\nLocation: http://10.213.0.1/x.xml";
  }, false, 0, ""}));
