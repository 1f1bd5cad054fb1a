#include "netatmo_device.hpp"

#include <ctime>
#include <string>

#include <boost/signals2/signal.hpp>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "netatmo_add_indoor_device.hpp"
#include "netatmo_healthy_coach_device.hpp"
#include "netatmo_indoor_base_device.hpp"
#include "netatmo_outdoor_device.hpp"
#include "netatmo_vdc.hpp"
#include "rukutils/string_utils.hpp"
#include "vdc_host_test_support.hpp"

using namespace ruk;

namespace {

/// The cloud client as the devices see it: the test hands out the device lists.
class FakeComm : public INetatmoComm
{
public:
  boost::signals2::connection registerCallback(NetatmoDataCallback callback) override
  {
    return signal.connect(callback);
  }
  void deliver(const std::string& devicesJson) { signal(JsonObject::parseText(devicesJson.c_str())); }
  size_t connections() const { return signal.num_slots(); }

  boost::signals2::signal<void(JsonObjectPtr)> signal;
};

JsonObjectPtr record(const std::string& json)
{
  return JsonObject::parseText(json.c_str());
}

SensorBehaviour* sensorOf(Device& device, const std::string& id)
{
  for (const KvBehaviourPtr& behaviour : device.getSensors()) {
    if (behaviour->getApiId(3) == id) return dynamic_cast<SensorBehaviour*>(behaviour.get());
  }
  return nullptr;
}

std::string stateText(SingleDevice& device, const std::string& id)
{
  DeviceStatePtr state = device.getDeviceStates()->getState(id);
  if (!state) return "<no state>";
  if (!state->value()->hasCurrentValue()) return "<no value>";
  return state->value()->getStringValue();
}

/// A station "S" whose dashboard is given, with the modules given.
std::string stationsArray(const std::string& stationDashboard, const std::string& modules)
{
  return R"([{"_id":"S","type":"NAMain","dashboard_data":)" + stationDashboard + R"(,"modules":[)" + modules + "]}]";
}

class NetatmoDeviceTest : public HostFixture
{
protected:
  void SetUp() override
  {
    HostFixture::SetUp();
    host->prepareForVdcs(false);
    ASSERT_TRUE(host->paramStore().isAvailable());
    vdc = new NetatmoVdc(1, host.get());
    vdc->addVdcToVdcHost();
  }

  void TearDown() override
  {
    vdc.reset();
    HostFixture::TearDown();
  }

  template <class D, class... Args> boost::intrusive_ptr<D> configured(Args&&... args)
  {
    boost::intrusive_ptr<D> device(new D(vdc.get(), comm, std::forward<Args>(args)...));
    device->configureDevice();
    return device;
  }

  FakeComm comm;
  boost::intrusive_ptr<NetatmoVdc> vdc;
  LogCapture log;
};

TEST_F(NetatmoDeviceTest, DataBeforeConfigurationIsIgnoredAndLaterDataTaken)
{
  boost::intrusive_ptr<NetatmoIndoorBaseDevice> station(new NetatmoIndoorBaseDevice(vdc.get(), comm,
    record(R"({"_id":"S","type":"NAMain","module_name":"Living"})")));
  EXPECT_EQ("Living", station->getName());
  const std::string devices = R"([{"_id":"S","dashboard_data":{"Temperature":21.5,"CO2":600}}])";
  comm.deliver(devices);
  station->configureDevice();
  EXPECT_FALSE(sensorOf(*station, "SensorTemperature")->hasDefinedState());
  comm.deliver(devices);
  EXPECT_DOUBLE_EQ(21.5, sensorOf(*station, "SensorTemperature")->getCurrentValue());
  EXPECT_DOUBLE_EQ(600, sensorOf(*station, "SensorCO2")->getCurrentValue());
  station.reset();
  // the destroyed device left the signal
  EXPECT_EQ(0u, comm.connections());
  comm.deliver(devices);
}

TEST_F(NetatmoDeviceTest, EachClassHasItsBehavioursAndStatesInOrder)
{
  struct Expected
  {
    NetatmoDevicePtr device;
    std::vector<std::string> sensors;
    std::vector<std::string> states;
  };
  const Expected cases[] = {
    {configured<NetatmoIndoorBaseDevice>(record(R"({"_id":"a","type":"NAMain"})")),
      {"SensorCO2", "SensorNoise", "SensorTemperature", "SensorHumidity"}, {"StatusTempTrend"}},
    {configured<NetatmoOutdoorDevice>(record(R"({"_id":"b","type":"NAModule1"})"), "a"),
      {"SensorPressure", "SensorTemperature", "SensorHumidity"}, {"StatusBattery", "StatusPressureTrend", "StatusTempTrend"}},
    {configured<NetatmoAddIndoorDevice>(record(R"({"_id":"c","type":"NAModule4"})"), "a"),
      {"SensorCO2", "SensorTemperature", "SensorHumidity"}, {"StatusBattery", "StatusTempTrend"}},
    {configured<NetatmoHealthyCoachDevice>(record(R"({"_id":"d","type":"NHC"})")),
      {"SensorCO2", "SensorNoise", "SensorTemperature", "SensorHumidity"}, {"StatusHealthIndex", "StatusTempTrend"}},
  };
  for (const Expected& expected : cases) {
    std::vector<std::string> sensors;
    for (const KvBehaviourPtr& behaviour : expected.device->getSensors()) sensors.push_back(behaviour->getApiId(3));
    EXPECT_EQ(expected.sensors, sensors) << expected.device->modelName();
    std::vector<std::string> states;
    for (const DeviceStatePtr& state : expected.device->getDeviceStates()->getStates()) states.push_back(state->getId());
    EXPECT_EQ(expected.states, states) << expected.device->modelName();
    EXPECT_TRUE(expected.device->getDeviceProperties()->getProperty("SwVersion"));
    EXPECT_TRUE(expected.device->getDeviceProperties()->getProperty("MeasurementTimestamp"));
    EXPECT_EQ(0u, expected.device->oemModelGUID().find("gs1:(01)"));
    EXPECT_EQ(8u + 13u, expected.device->oemModelGUID().size());
  }
}

TEST_F(NetatmoDeviceTest, KvUidDependsOnlyOnTheCloudId)
{
  auto station = configured<NetatmoIndoorBaseDevice>(record(R"({"_id":"70:ee:50:00:00:01","type":"NAMain"})"));
  auto coach = configured<NetatmoHealthyCoachDevice>(record(R"({"_id":"70:ee:50:00:00:01","type":"NHC"})"));
  KvUid expected;
  expected.deriveFromName("netatmodevice::70:ee:50:00:00:01", KvUid("441A1FED-F449-4058-BEBA-13B1C4AB6A93"));
  EXPECT_EQ(expected.getString(), station->getKvUid().getString());
  EXPECT_EQ(expected.getString(), coach->getKvUid().getString());
  EXPECT_EQ("netatmoDeviceId:70:ee:50:00:00:01", station->hardwareGUID());
}

TEST_F(NetatmoDeviceTest, TrendPushesOnChangeOnlyAndIgnoresUnknownTexts)
{
  auto station = configured<NetatmoIndoorBaseDevice>(record(R"({"_id":"S","type":"NAMain"})"));
  comm.deliver(R"([{"_id":"S","dashboard_data":{"temp_trend":"up"}}])");
  EXPECT_EQ("rising", stateText(*station, "StatusTempTrend"));
  comm.deliver(R"([{"_id":"S","dashboard_data":{"temp_trend":"up"}}])");
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, "- stateChanged: StatusTempTrend changed from"));
  comm.deliver(R"([{"_id":"S","dashboard_data":{"temp_trend":"UP"}}])");
  EXPECT_EQ("rising", stateText(*station, "StatusTempTrend"));
  comm.deliver(R"([{"_id":"S","dashboard_data":{"temp_trend":"stable"}}])");
  EXPECT_EQ("steady", stateText(*station, "StatusTempTrend"));
  EXPECT_TRUE(log.has(LOG_INFO_LVL, "- stateChanged: StatusTempTrend changed from 'rising' to 'steady'")) << log.text();
}

TEST_F(NetatmoDeviceTest, PresenceEndsTwelveHoursAfterTheLastMeasurement)
{
  auto station = configured<NetatmoIndoorBaseDevice>(record(R"({"_id":"S","type":"NAMain"})"));
  EXPECT_TRUE(station->isPresent());
  const long long now = static_cast<long long>(time(nullptr));
  const long long cases[][2] = {{now - (11 * 3600 + 59 * 60), 1}, {now - 12 * 3600, 0}, {now + 3600, 1},
    {-9223372036854775807LL, 0}, {now, 1}};
  for (const auto& item : cases) {
    comm.deliver(formatString(R"([{"_id":"S","dashboard_data":{"time_utc":%lld}}])", item[0]));
    bool reported = !item[1];
    station->checkPresence([&](bool present) { reported = present; });
    EXPECT_EQ(item[1] != 0, reported) << item[0];
    EXPECT_EQ(item[0], station->getLastMeasurementTime());
  }
}

TEST_F(NetatmoDeviceTest, MeasurementTimestampCountsFromLocalMidnight)
{
  struct tm local = {};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 5;
  local.tm_mday = 1;
  local.tm_isdst = -1;
  const time_t midnight = mktime(&local);
  EXPECT_EQ(0, NetatmoDevice::secondsSinceLocalMidnight(midnight));
  EXPECT_EQ(86399, NetatmoDevice::secondsSinceLocalMidnight(midnight - 1));
  EXPECT_EQ(7 * 3600 + 30 * 60 + 15, NetatmoDevice::secondsSinceLocalMidnight(midnight + 7 * 3600 + 30 * 60 + 15));
  auto station = configured<NetatmoIndoorBaseDevice>(record(R"({"_id":"S","type":"NAMain","firmware":"180"})"));
  comm.deliver(formatString(R"([{"_id":"S","firmware":"181","dashboard_data":{"time_utc":%lld}}])",
    static_cast<long long>(midnight + 61)));
  EXPECT_EQ(61, station->getDeviceProperties()->getProperty("MeasurementTimestamp")->getInt32Value());
  EXPECT_EQ("181", station->getDeviceProperties()->getProperty("SwVersion")->getStringValue());
  EXPECT_EQ("180", station->modelVersion());
}

// (device class: 0 outdoor, 1 additional indoor; voltage; expected battery label)
class BatteryTest : public NetatmoDeviceTest, public ::testing::WithParamInterface<std::tuple<int, long long, const char*>>
{
};

TEST_P(BatteryTest, VoltageAgainstTheClassThresholds)
{
  const int kind = std::get<0>(GetParam());
  NetatmoDevicePtr module = kind == 0
    ? NetatmoDevicePtr(configured<NetatmoOutdoorDevice>(record(R"({"_id":"M","type":"NAModule1"})"), "S"))
    : NetatmoDevicePtr(configured<NetatmoAddIndoorDevice>(record(R"({"_id":"M","type":"NAModule4"})"), "S"));
  comm.deliver(stationsArray("{}", formatString(R"({"_id":"M","battery_vp":%lld})", std::get<1>(GetParam()))));
  EXPECT_EQ(std::get<2>(GetParam()), stateText(*module, "StatusBattery"));
}

INSTANTIATE_TEST_SUITE_P(Thresholds, BatteryTest, ::testing::Values(
  std::make_tuple(0, 4500LL, "StatusBattery_Adequate"), std::make_tuple(0, 4499LL, "StatusBattery_NearEmpty"),
  std::make_tuple(0, 4000LL, "StatusBattery_NearEmpty"), std::make_tuple(0, 3999LL, "StatusBattery_Empty"),
  std::make_tuple(0, -1LL, "StatusBattery_Adequate"),
  std::make_tuple(1, 4920LL, "StatusBattery_Adequate"), std::make_tuple(1, 4919LL, "StatusBattery_NearEmpty"),
  std::make_tuple(1, 4560LL, "StatusBattery_NearEmpty"), std::make_tuple(1, 4559LL, "StatusBattery_Empty")));

TEST_F(NetatmoDeviceTest, OutdoorModuleShowsTheStationsPressureEvenWithoutItsOwnRecord)
{
  auto outdoor = configured<NetatmoOutdoorDevice>(record(R"({"_id":"M","type":"NAModule1"})"), "S");
  comm.deliver(stationsArray(R"({"Pressure":1012.5,"pressure_trend":"down"})", R"({"_id":"other"})"));
  EXPECT_DOUBLE_EQ(1012.5, sensorOf(*outdoor, "SensorPressure")->getCurrentValue());
  EXPECT_EQ("sinking", stateText(*outdoor, "StatusPressureTrend"));
  EXPECT_EQ("<no value>", stateText(*outdoor, "StatusBattery"));
  EXPECT_FALSE(sensorOf(*outdoor, "SensorTemperature")->hasDefinedState());
  comm.deliver(stationsArray("{}", R"({"_id":"M","battery_vp":5000,"dashboard_data":{"Temperature":-3.5}})"));
  EXPECT_DOUBLE_EQ(-3.5, sensorOf(*outdoor, "SensorTemperature")->getCurrentValue());
  EXPECT_EQ("StatusBattery_Adequate", stateText(*outdoor, "StatusBattery"));
}

TEST_F(NetatmoDeviceTest, IndoorBaseNeverReadsPressure)
{
  auto station = configured<NetatmoIndoorBaseDevice>(record(R"({"_id":"S","type":"NAMain"})"));
  comm.deliver(stationsArray(R"({"Pressure":1012.5,"Noise":40})", ""));
  EXPECT_EQ(nullptr, sensorOf(*station, "SensorPressure"));
  EXPECT_DOUBLE_EQ(40, sensorOf(*station, "SensorNoise")->getCurrentValue());
}

TEST_F(NetatmoDeviceTest, CoachHealthIndexTakesOnlyKnownLevelsWithoutPush)
{
  auto coach = configured<NetatmoHealthyCoachDevice>(record(R"({"_id":"C","type":"NHC"})"));
  comm.deliver(R"([{"_id":"C","dashboard_data":{"health_idx":3}}])");
  EXPECT_EQ("poor", stateText(*coach, "StatusHealthIndex"));
  for (const char* other : {"7", "-1", "5", "259"}) {
    comm.deliver(std::string(R"([{"_id":"C","dashboard_data":{"health_idx":)") + other + "}}]");
    EXPECT_EQ("poor", stateText(*coach, "StatusHealthIndex")) << other;
  }
  EXPECT_EQ(0, log.count("StatusHealthIndex changed"));
}

TEST_F(NetatmoDeviceTest, DeviceClassesWithoutBatteryIgnoreVoltages)
{
  auto coach = configured<NetatmoHealthyCoachDevice>(record(R"({"_id":"C","type":"NHC"})"));
  coach->updateBatteryState(1);
  EXPECT_EQ("<no state>", stateText(*coach, "StatusBattery"));
}

} // namespace
