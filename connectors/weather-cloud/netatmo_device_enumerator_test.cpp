#include "netatmo_device_enumerator.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "netatmo_device.hpp"
#include "netatmo_record_index.hpp"
#include "netatmo_vdc.hpp"
#include "vdc_host_test_support.hpp"

using namespace ruk;

namespace {

/// One created device as "id:type:station:usage".
std::vector<std::string> described(const std::list<DevicePtr>& devices)
{
  std::vector<std::string> result;
  for (const DevicePtr& device : devices) {
    NetatmoDevice* d = dynamic_cast<NetatmoDevice*>(device.get());
    result.push_back(d->getDeviceId() + ":" + d->getDeviceType() + ":" + d->getMainStationId() + ":" +
      std::to_string(d->getUsageHint()));
  }
  return result;
}

struct StationsCase
{
  const char* name;
  std::string stations;                   // the "devices" array of the stations answer
  std::vector<std::string> expected;      // described() of the created devices
};

std::ostream& operator<<(std::ostream& out, const StationsCase& c) { return out << c.name; }

// the longest "_id" that names a device, and one byte more
const std::string longestId(NetatmoRecordIndex::maxIdBytes, 'x');
const std::string longerId = longestId + "y";
const std::string longestModuleId = std::string(NetatmoRecordIndex::maxIdBytes - 1, 'x') + "m";

/// The enumerator's reading of answers, without the cloud: the vDC's client is made but asks nothing.
class NetatmoDeviceEnumeratorTest : public HostFixture, public ::testing::WithParamInterface<StationsCase>
{
protected:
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

  void TearDown() override
  {
    enumerator.reset();
    vdc.reset();
    HostFixture::TearDown();
  }

  boost::intrusive_ptr<NetatmoVdc> vdc;
  std::unique_ptr<NetatmoDeviceEnumerator> enumerator;
};

TEST_P(NetatmoDeviceEnumeratorTest, StationsAnswerMakesDevices)
{
  enumerator->takeStationsAnswer(R"({"body":{"devices":)" + GetParam().stations + "}}");
  EXPECT_EQ(GetParam().expected, described(enumerator->getDevices()));
}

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
  StationsCase{"WithoutDatesOnlyAModuleOfNoStationIsMain",
    R"([{"type":"NAMain","modules":[{"_id":"x1","type":"NAModule1"}]},
        {"_id":"B","type":"NAMain","modules":[{"_id":"b1","type":"NAModule1"}]}])",
    {":NAMain::1", "x1:NAModule1::2", "B:NAMain::1", "b1:NAModule1:B:0"}},
  StationsCase{"StationWithoutIdKeepsThePreviousStation",
    R"([{"_id":"A","type":"NAMain","date_setup":5},{"type":"NAMain","modules":[{"_id":"y1","type":"NAModule1"}]}])",
    {"A:NAMain::1", ":NAMain::1", "y1:NAModule1:A:2"}},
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
      R"({"_id":"B","type":"NAMain","date_setup":3,"modules":[{"_id":"b1","type":"NAModule1"}]}])",
    {"B:NAMain::1", "b1:NAModule1:B:2"}},
  StationsCase{"ModulesWhoseIdNamesNoDeviceAreLeftOut",
    R"([{"_id":"A","type":"NAMain","modules":[{"_id":")" + longerId + R"(","type":"NAModule1"},)"
      R"({"_id":["a"],"type":"NAModule4"},{"_id":"i","type":"NAModule4"}]}])",
    {"A:NAMain::1", "i:NAModule4:A:1"}},
  StationsCase{"NullEndsTheList",
    R"([{"_id":"A","type":"NAMain"},null,{"_id":"B","type":"NAMain"}])",
    {"A:NAMain::1"}}));

TEST_F(NetatmoDeviceEnumeratorTest, UserEmailOnlyWhenTheAnswerHasOne)
{
  enumerator->takeStationsAnswer(R"({"body":{"user":{"mail":"a@example.org"},"devices":[]}})");
  EXPECT_EQ("a@example.org", vdc->getComm()->getUserEmail());
  enumerator->takeStationsAnswer(R"({"body":{"user":{"lang":"de"}}})");
  enumerator->takeStationsAnswer("<html>not json</html>");
  EXPECT_EQ("a@example.org", vdc->getComm()->getUserEmail());
  enumerator->takeHomeCoachAnswer(R"({"body":{"devices":[{"_id":"c","type":"NHC"},{"_id":"d","type":"NAMain"}]}})");
  EXPECT_EQ((std::vector<std::string>{"c:NHC::1", "d:NAMain::1"}), described(enumerator->getDevices()));
}

TEST_F(NetatmoDeviceEnumeratorTest, RecordsLeftOutForTheirIdAreLoggedOncePerAnswer)
{
  LogCapture log;
  const char* const warning = "of the account's answer left out";
  enumerator->takeStationsAnswer(R"({"body":{"devices":[{"_id":"A","type":"NAMain","modules":[{"_id":"a1"}]}]}})");
  EXPECT_EQ(0, log.count(LOG_WARNING_LVL, warning)) << log.text();
  enumerator->takeStationsAnswer(R"({"body":{"devices":[{"_id":")" + longerId + R"(","type":"NAMain",)"
    R"("modules":[{"_id":"m1","type":"NAModule1"}]},{"_id":"B","type":"NAMain","modules":[{"_id":{},"type":"NAModule4"}]}]}})");
  enumerator->takeHomeCoachAnswer(R"({"body":{"devices":[{"_id":")" + longerId + R"(","type":"NHC"},{"_id":"c","type":"NHC"}]}})");
  EXPECT_EQ((std::vector<std::string>{"A:NAMain::1", "B:NAMain::1", "c:NHC::1"}), described(enumerator->getDevices()));
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "2 record(s) of the account's answer left out")) << log.text();
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "1 record(s) of the account's answer left out")) << log.text();
  // the log line tells the length, not the text
  EXPECT_EQ(std::string::npos, log.text().find(longerId));
}

TEST_F(NetatmoDeviceEnumeratorTest, OneScanCreatesAtMostItsShareOfDevices)
{
  LogCapture log;
  std::string records;
  for (size_t i = 0; i < NetatmoDeviceEnumerator::maxDevices + 10; i++) {
    records += (i ? ",{\"_id\":\"c" : "{\"_id\":\"c") + std::to_string(i) + "\",\"type\":\"NHC\"}";
  }
  enumerator->takeHomeCoachAnswer("{\"body\":{\"devices\":[" + records + "]}}");
  enumerator->takeStationsAnswer(R"({"body":{"devices":[{"_id":"s","type":"NAMain"}]}})");
  ASSERT_EQ(NetatmoDeviceEnumerator::maxDevices, enumerator->getDevices().size());
  EXPECT_EQ("c0:NHC::1", described(enumerator->getDevices()).front());
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "list more than 256 devices: the rest are left out")) << log.text();
}

} // namespace
