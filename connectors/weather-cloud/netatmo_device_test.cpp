/*
 * Tests the device classes against a FakeComm that hands a parsed device array synchronously to
 * every registered device through a boost signal. The cases cover configuration, behaviour and
 * state lists, kvUids, texts kept up to a byte bound, trend and health states, presence, battery
 * thresholds, and how a module finds its record under its station. The second half tests lookup by
 * "_id": NetatmoDevice::findJsonById and NetatmoRecordIndex. That index is built once per array
 * and keeps only ids that name a device. It also counts the elements it reads, so a test can show
 * that one poll reads each array once.
 */
#include "netatmo_device.hpp"

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>
#include <gtest/gtest.h>

#include "heap_meter.hpp"
#include "log_capture.hpp"
#include "netatmo_add_indoor_device.hpp"
#include "netatmo_healthy_coach_device.hpp"
#include "netatmo_indoor_base_device.hpp"
#include "netatmo_outdoor_device.hpp"
#include "netatmo_record_index.hpp"
#include "netatmo_vdc.hpp"
#include "rukutils/string_utils.hpp"
#include "vdc_host_test_support.hpp"

using namespace ruk;

namespace {

/// The cloud client as the devices see it: the test hands out the device lists.
class FakeComm : public INetatmoComm
{
public:
  // Handing back the signal's connection lets a destroyed device leave the signal, which
  // connections() then shows.
  boost::signals2::connection registerCallback(NetatmoDataCallback callback) override
  {
    return signal.connect(callback);
  }
  // The devices are called in connection order before deliver returns.
  void deliver(const std::string& devicesJson) { signal(JsonObject::parseText(devicesJson.c_str())); }
  size_t connections() const { return signal.num_slots(); }

  boost::signals2::signal<void(JsonObjectPtr)> signal;
};

JsonObjectPtr record(const std::string& json)
{
  return JsonObject::parseText(json.c_str());
}

// Null when the device has no sensor of that API id (version 3); IndoorBaseNeverReadsPressure
// relies on that.
SensorBehaviour* sensorOf(Device& device, const std::string& id)
{
  for (const KvBehaviourPtr& behaviour : device.getSensors()) {
    if (behaviour->getApiId(3) == id) return dynamic_cast<SensorBehaviour*>(behaviour.get());
  }
  return nullptr;
}

// Tells "no such state" from "a state without a value yet", which the battery and coach cases need
// apart.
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
  // The modules sit under station "S", where module devices configured with station "S" look for
  // them.
  return R"([{"_id":"S","type":"NAMain","dashboard_data":)" + stationDashboard + R"(,"modules":[)" + modules + "]}]";
}

class NetatmoDeviceTest : public HostFixture
{
protected:
  // Devices made by configured() listen to the test's FakeComm, not to this vDC's client.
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

  // configureDevice runs before the device is returned, because a device takes data only once it
  // is configured.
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
  // The name comes from "module_name" at construction, before any configuration.
  boost::intrusive_ptr<NetatmoIndoorBaseDevice> station(new NetatmoIndoorBaseDevice(vdc.get(), comm,
    record(R"({"_id":"S","type":"NAMain","module_name":"Living"})")));
  EXPECT_EQ("Living", station->getName());
  const std::string devices = R"([{"_id":"S","dashboard_data":{"Temperature":21.5,"CO2":600}}])";
  // Delivered before configureDevice: the sensors must stay without a value.
  comm.deliver(devices);
  station->configureDevice();
  EXPECT_FALSE(sensorOf(*station, "SensorTemperature")->hasDefinedState());
  comm.deliver(devices);
  EXPECT_DOUBLE_EQ(21.5, sensorOf(*station, "SensorTemperature")->getCurrentValue());
  EXPECT_DOUBLE_EQ(600, sensorOf(*station, "SensorCO2")->getCurrentValue());
  // Releasing the last reference destroys the device, which must disconnect; the delivery after
  // this may reach no one.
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
  // Each class's sensors and states must come in exactly this order. The outdoor and additional
  // indoor modules are given station "a".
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
    // The model GUID starts with the 8 characters "gs1:(01)" followed by 13 more, 21 in all.
    EXPECT_EQ(0u, expected.device->oemModelGUID().find("gs1:(01)"));
    EXPECT_EQ(8u + 13u, expected.device->oemModelGUID().size());
  }
}

TEST_F(NetatmoDeviceTest, KvUidDependsOnlyOnTheCloudId)
{
  // A station and a coach with the same cloud id must get the same kvUid: the device type does not
  // enter it.
  auto station = configured<NetatmoIndoorBaseDevice>(record(R"({"_id":"70:ee:50:00:00:01","type":"NAMain"})"));
  auto coach = configured<NetatmoHealthyCoachDevice>(record(R"({"_id":"70:ee:50:00:00:01","type":"NHC"})"));
  KvUid expected;
  // The expected kvUid is derived from "netatmodevice::" plus the cloud id, in the namespace given
  // here.
  expected.deriveFromName("netatmodevice::70:ee:50:00:00:01", KvUid("441A1FED-F449-4058-BEBA-13B1C4AB6A93"));
  EXPECT_EQ(expected.getString(), station->getKvUid().getString());
  EXPECT_EQ(expected.getString(), coach->getKvUid().getString());
  EXPECT_EQ("netatmoDeviceId:70:ee:50:00:00:01", station->hardwareGUID());
}

TEST_F(NetatmoDeviceTest, TextsOfTheRecordAreKeptUpToTheirBound)
{
  // the bound is 256 bytes, written out here so that a change of it shows
  const std::string a254(254, 'a');
  struct TextCase
  {
    const char* behaviour;
    std::string json;       // the value of "module_name" and "firmware"
    std::string kept;
  };
  const TextCase cases[] = {
    {"an ordinary text whole", R"("Wohnzimmer S\u00fcd")", "Wohnzimmer S\xc3\xbc" "d"},
    {"256 bytes ending in a character of two whole", "\"" + a254 + "\u00e9\"", a254 + "\xc3\xa9"},
    {"257 bytes cut to 256", "\"" + a254 + "xyz\"", a254 + "xy"},
    {"a character of two across the bound goes whole", "\"" + a254 + "x\u00e9\"", a254 + "x"},
    {"a character of three across the bound goes whole", "\"" + a254 + "\u20ac\"", a254},
    {"a number as its text", "137", "137"},
    {"an object is no text", R"({"a":1})", ""},
    {"an array is no text", R"(["a"])", ""},
  };
  for (const TextCase& textCase : cases) {
    auto station = configured<NetatmoIndoorBaseDevice>(record(R"({"_id":"S","type":"NAMain","module_name":)" +
      textCase.json + R"(,"firmware":)" + textCase.json + "}"));
    EXPECT_EQ(textCase.kept, station->getName()) << textCase.behaviour;
    EXPECT_EQ(textCase.kept, station->modelVersion()) << textCase.behaviour;
    // A poll's "firmware" updates the SwVersion property under the same bound, while modelVersion
    // keeps the construction-time text.
    comm.deliver(R"([{"_id":"S","firmware":)" + textCase.json + "}]");
    EXPECT_EQ(textCase.kept, station->getDeviceProperties()->getProperty("SwVersion")->getStringValue())
      << textCase.behaviour;
  }
}

TEST_F(NetatmoDeviceTest, TrendPushesOnChangeOnlyAndIgnoresUnknownTexts)
{
  auto station = configured<NetatmoIndoorBaseDevice>(record(R"({"_id":"S","type":"NAMain"})"));
  // "up" is shown as "rising" and "stable" as "steady".
  comm.deliver(R"([{"_id":"S","dashboard_data":{"temp_trend":"up"}}])");
  EXPECT_EQ("rising", stateText(*station, "StatusTempTrend"));
  comm.deliver(R"([{"_id":"S","dashboard_data":{"temp_trend":"up"}}])");
  // Only one change is logged, so the second identical "up" pushed nothing.
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, "- stateChanged: StatusTempTrend changed from"));
  // An unknown text such as "UP" leaves the last known trend in place.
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
  // Pairs of measurement time and expected presence. 11 h 59 min ago is still present and exactly
  // 12 h ago is not. A time an hour ahead counts as present, and the most negative value does not.
  const long long cases[][2] = {{now - (11 * 3600 + 59 * 60), 1}, {now - 12 * 3600, 0}, {now + 3600, 1},
    {-9223372036854775807LL, 0}, {now, 1}};
  for (const auto& item : cases) {
    comm.deliver(formatString(R"([{"_id":"S","dashboard_data":{"time_utc":%lld}}])", item[0]));
    // Preset to the opposite of the expectation, so a callback that never runs fails the check.
    bool reported = !item[1];
    station->checkPresence([&](bool present) { reported = present; });
    EXPECT_EQ(item[1] != 0, reported) << item[0];
    // The raw "time_utc" is stored even when it makes the device absent.
    EXPECT_EQ(item[0], station->getLastMeasurementTime());
  }
}

TEST_F(NetatmoDeviceTest, MeasurementTimestampCountsFromLocalMidnight)
{
  struct tm local = {};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 5;
  local.tm_mday = 1;
  // tm_isdst -1 lets mktime decide whether daylight saving applies to that local midnight.
  local.tm_isdst = -1;
  const time_t midnight = mktime(&local);
  EXPECT_EQ(0, NetatmoDevice::secondsSinceLocalMidnight(midnight));
  // One second before midnight belongs to the previous day: 86399.
  EXPECT_EQ(86399, NetatmoDevice::secondsSinceLocalMidnight(midnight - 1));
  EXPECT_EQ(7 * 3600 + 30 * 60 + 15, NetatmoDevice::secondsSinceLocalMidnight(midnight + 7 * 3600 + 30 * 60 + 15));
  auto station = configured<NetatmoIndoorBaseDevice>(record(R"({"_id":"S","type":"NAMain","firmware":"180"})"));
  comm.deliver(formatString(R"([{"_id":"S","firmware":"181","dashboard_data":{"time_utc":%lld}}])",
    static_cast<long long>(midnight + 61)));
  // 61 seconds after local midnight gives a MeasurementTimestamp of 61.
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
  // The same module id "M" under station "S" for both classes; only the thresholds differ.
  NetatmoDevicePtr module = kind == 0
    ? NetatmoDevicePtr(configured<NetatmoOutdoorDevice>(record(R"({"_id":"M","type":"NAModule1"})"), "S"))
    : NetatmoDevicePtr(configured<NetatmoAddIndoorDevice>(record(R"({"_id":"M","type":"NAModule4"})"), "S"));
  comm.deliver(stationsArray("{}", formatString(R"({"_id":"M","battery_vp":%lld})", std::get<1>(GetParam()))));
  EXPECT_EQ(std::get<2>(GetParam()), stateText(*module, "StatusBattery"));
}

// Outdoor modules: 4500 and above is adequate, 4000 to 4499 is near empty, and below 4000 is
// empty; -1 is expected as adequate. Additional indoor modules: 4920 and above is adequate, 4560
// to 4919 is near empty, and below is empty.
INSTANTIATE_TEST_SUITE_P(Thresholds, BatteryTest, ::testing::Values(
  std::make_tuple(0, 4500LL, "StatusBattery_Adequate"), std::make_tuple(0, 4499LL, "StatusBattery_NearEmpty"),
  std::make_tuple(0, 4000LL, "StatusBattery_NearEmpty"), std::make_tuple(0, 3999LL, "StatusBattery_Empty"),
  std::make_tuple(0, -1LL, "StatusBattery_Adequate"),
  std::make_tuple(1, 4920LL, "StatusBattery_Adequate"), std::make_tuple(1, 4919LL, "StatusBattery_NearEmpty"),
  std::make_tuple(1, 4560LL, "StatusBattery_NearEmpty"), std::make_tuple(1, 4559LL, "StatusBattery_Empty")));

TEST_F(NetatmoDeviceTest, OutdoorModuleShowsTheStationsPressureEvenWithoutItsOwnRecord)
{
  auto outdoor = configured<NetatmoOutdoorDevice>(record(R"({"_id":"M","type":"NAModule1"})"), "S");
  // The station's own dashboard supplies pressure and its trend even though no module record has
  // id "M". "down" is shown as "sinking".
  comm.deliver(stationsArray(R"({"Pressure":1012.5,"pressure_trend":"down"})", R"({"_id":"other"})"));
  EXPECT_DOUBLE_EQ(1012.5, sensorOf(*outdoor, "SensorPressure")->getCurrentValue());
  EXPECT_EQ("sinking", stateText(*outdoor, "StatusPressureTrend"));
  EXPECT_EQ("<no value>", stateText(*outdoor, "StatusBattery"));
  EXPECT_FALSE(sensorOf(*outdoor, "SensorTemperature")->hasDefinedState());
  // Once its own record arrives, the module's temperature and battery are taken from it.
  comm.deliver(stationsArray("{}", R"({"_id":"M","battery_vp":5000,"dashboard_data":{"Temperature":-3.5}})"));
  EXPECT_DOUBLE_EQ(-3.5, sensorOf(*outdoor, "SensorTemperature")->getCurrentValue());
  EXPECT_EQ("StatusBattery_Adequate", stateText(*outdoor, "StatusBattery"));
}

TEST_F(NetatmoDeviceTest, IndoorBaseNeverReadsPressure)
{
  auto station = configured<NetatmoIndoorBaseDevice>(record(R"({"_id":"S","type":"NAMain"})"));
  comm.deliver(stationsArray(R"({"Pressure":1012.5,"Noise":40})", ""));
  // The base station has no pressure sensor at all, though its dashboard carries "Pressure".
  EXPECT_EQ(nullptr, sensorOf(*station, "SensorPressure"));
  EXPECT_DOUBLE_EQ(40, sensorOf(*station, "SensorNoise")->getCurrentValue());
}

TEST_F(NetatmoDeviceTest, CoachHealthIndexTakesOnlyKnownLevelsWithoutPush)
{
  auto coach = configured<NetatmoHealthyCoachDevice>(record(R"({"_id":"C","type":"NHC"})"));
  // Level 3 is shown as "poor".
  comm.deliver(R"([{"_id":"C","dashboard_data":{"health_idx":3}}])");
  EXPECT_EQ("poor", stateText(*coach, "StatusHealthIndex"));
  // Other values, 5 and 259 among them, leave the state unchanged.
  for (const char* other : {"7", "-1", "5", "259"}) {
    comm.deliver(std::string(R"([{"_id":"C","dashboard_data":{"health_idx":)") + other + "}}]");
    EXPECT_EQ("poor", stateText(*coach, "StatusHealthIndex")) << other;
  }
  // No change was logged at all, not even for the first level taken.
  EXPECT_EQ(0, log.count("StatusHealthIndex changed"));
}

TEST_F(NetatmoDeviceTest, ModuleRecordIsTakenFromTheFirstRecordOfItsStation)
{
  auto first = configured<NetatmoOutdoorDevice>(record(R"({"_id":"M","type":"NAModule1"})"), "S1");
  auto second = configured<NetatmoOutdoorDevice>(record(R"({"_id":"M","type":"NAModule1"})"), "S2");
  auto stray = configured<NetatmoOutdoorDevice>(record(R"({"_id":"M","type":"NAModule1"})"), "S3");
  // A module's record is looked up only in the first record of its own station. S1 gives n 1. For
  // S2, X is passed over, so n 2 is taken and its duplicate n 3 is not, and the second S2 record
  // (n 4) is never read. S3 has no modules, and the top-level "M" (n 5) does not count.
  JsonObjectPtr devices = record(R"([{"_id":"S1","modules":[{"_id":"M","n":1}]},)"
    R"({"_id":"S2","modules":[{"_id":"X"},{"_id":"M","n":2},{"_id":"M","n":3}]},{"_id":"S2","modules":[{"_id":"M","n":4}]},)"
    R"({"_id":"S3"},{"_id":"M","n":5}])");
  EXPECT_EQ(1, first->findDeviceJson(devices)->get("n")->int32Value());
  EXPECT_EQ(2, second->findDeviceJson(devices)->get("n")->int32Value());
  EXPECT_EQ(nullptr, stray->findDeviceJson(devices));
}

// A poll of stations with their modules behind many other records: every device finds its own record,
// looking alternately in the devices array and in its station's modules, while each array of the
// answer is read once for all devices together, and each new answer once again.
TEST_F(NetatmoDeviceTest, OnePollReadsEachArrayOnceForAllDevices)
{
  // The expected count per poll is the 3000 filler records and, per station, its record, its other
  // modules and its own module. That is 3000 + 23 × 2 + (1 + 3000 + 1) = 6048, whereas 48 devices
  // each scanning on their own would read many times as much.
  constexpr int stations = 24;
  constexpr int otherRecords = 3000;
  std::vector<NetatmoDevicePtr> devices;
  std::string records;
  for (int i = 0; i < otherRecords; i++) records += "{},";
  size_t arrayElements = otherRecords;
  for (int i = 0; i < stations; i++) {
    const std::string station = formatString("S%d", i);
    const std::string module = formatString("M%d", i);
    devices.push_back(configured<NetatmoIndoorBaseDevice>(record(R"({"type":"NAMain","_id":")" + station + "\"}")));
    devices.push_back(
      configured<NetatmoOutdoorDevice>(record(R"({"type":"NAModule1","_id":")" + module + "\"}"), station));
    // the last station carries a long list of modules of other kinds before the device's own
    std::string modules;
    const int otherModules = i == stations - 1 ? otherRecords : 0;
    for (int m = 0; m < otherModules; m++) modules += R"({"_id":"other"},)";
    arrayElements += 1 + static_cast<size_t>(otherModules) + 1;
    records += formatString(R"({"_id":"%s","dashboard_data":{"Temperature":%d},"modules":[%s{"_id":"%s",)"
      R"("dashboard_data":{"Temperature":%d}}]},)", station.c_str(), i, modules.c_str(), module.c_str(), -i);
  }
  // Drops the comma after the last station record.
  records.pop_back();
  // The second poll parses a new answer, so its arrays are indexed and read once more.
  for (int poll = 0; poll < 2; poll++) {
    const uint64_t readBefore = NetatmoRecordIndex::elementsRead();
    comm.deliver("[" + records + "]");
    EXPECT_EQ(arrayElements, NetatmoRecordIndex::elementsRead() - readBefore) << "poll " << poll;
  }
  for (int i = 0; i < stations; i++) {
    EXPECT_DOUBLE_EQ(i, sensorOf(*devices[2 * i], "SensorTemperature")->getCurrentValue()) << i;
    EXPECT_DOUBLE_EQ(-i, sensorOf(*devices[2 * i + 1], "SensorTemperature")->getCurrentValue()) << i;
  }
}

TEST_F(NetatmoDeviceTest, DeviceClassesWithoutBatteryIgnoreVoltages)
{
  auto coach = configured<NetatmoHealthyCoachDevice>(record(R"({"_id":"C","type":"NHC"})"));
  // A coach has no battery, so a voltage creates no StatusBattery state.
  coach->updateBatteryState(1);
  EXPECT_EQ("<no state>", stateText(*coach, "StatusBattery"));
}

// ---- looking records up

struct FindCase
{
  const char* behaviour;
  std::string array;
  std::string id;
  // -1 when the lookup finds no record.
  int found;   // "n" of the record found; -1 for none
};

/// The text json-c writes for the JSON value, as a device once took an "_id" that is no string.
std::string jsonCText(const char* json)
{
  // The lookup by this text finds only a string record equal to it, never the object or array
  // whose text it is.
  return JsonObject::parseText(json)->stringValue();
}

/// An array of one record "n":1 whose "_id" is the JSON value.
std::string recordWithId(const std::string& idJson)
{
  // An array of one record, "n" 1, whose "_id" is the given JSON value.
  return R"([{"_id":)" + idJson + R"(,"n":1}])";
}

// the bound is 64 bytes, written out here so that a change of it shows: 64 and 65 bytes, each ending
// in a character of two bytes
const std::string longestId = std::string(62, 'a') + "\xc3\xa9";
// One byte past the 64-byte bound.
const std::string longerId = std::string(63, 'a') + "\xc3\xa9";
// json-c reads every integer past 64 bits as the same clamped value
const char* const hugeNumber = "12345678901234567890123456789012345678901234567890123456789012345";

void PrintTo(const FindCase& findCase, std::ostream* out)
{
  *out << findCase.behaviour;
}

class FindJsonByIdTest : public ::testing::TestWithParam<FindCase>
{
};

TEST_P(FindJsonByIdTest, TakesTheFirstRecordWhoseIdIsTheText)
{
  JsonObjectPtr array = record(GetParam().array);
  // a second lookup answers from what the first one built
  for (int lookup = 0; lookup < 2; lookup++) {
    JsonObjectPtr found = NetatmoDevice::findJsonById(array, GetParam().id);
    EXPECT_EQ(GetParam().found, found ? found->get("n")->int32Value() : -1) << GetParam().behaviour;
  }
}

// Cases include a repeated id, where the first wins, and exact, case-sensitive matching. Only a
// string id counts. The 64-byte bound is tested from both sides. The empty id names nothing, and
// bytes after an embedded NUL take part in the comparison. Non-arrays give null.
INSTANTIATE_TEST_SUITE_P(Records, FindJsonByIdTest, ::testing::Values(
  FindCase{"the first of a repeated id", R"([{"_id":"b","n":0},{"_id":"a","n":1},{"_id":"a","n":2}])", "a", 1},
  FindCase{"no prefix, no other case", R"([{"_id":"ab","n":1},{"_id":"A","n":2}])", "a", -1},
  // only a string names a device: nothing else is read as text
  FindCase{"a number names nothing", R"([{"_id":5,"n":1},{"_id":"5","n":2}])", "5", 2},
  FindCase{"a number past 64 bits names nothing",
    R"([{"_id":)" + std::string(hugeNumber) + R"(,"n":1},{"_id":"18446744073709551615","n":2}])", "18446744073709551615", 2},
  FindCase{"a literal names nothing", R"([{"_id":null,"n":0},{"_id":true,"n":1},{"_id":"true","n":2}])", "true", 2},
  FindCase{"an object is no id", R"([{"_id":{},"n":0},{"_id":"{ }","n":2},{"_id":"{}","n":3}])", jsonCText("{}"), 2},
  FindCase{"an array is no id", R"([{"_id":[],"n":0},{"_id":"[ ]","n":2},{"_id":"[]","n":3}])", jsonCText("[]"), 2},
  FindCase{"an id of 64 bytes", recordWithId("\"" + std::string(62, 'a') + "\\u00e9\""), longestId, 1},
  FindCase{"an id of 65 bytes names nothing", recordWithId("\"" + std::string(63, 'a') + "\\u00e9\""), longerId, -1},
  FindCase{"elements without an id are passed over",
    R"([null,7,"a",["a"],{"n":0},{"_id":null,"n":1},{"_id":true,"n":2},{"_id":{"a":1},"n":3},{"_id":"a","n":4}])", "a", 4},
  FindCase{"the empty id names nothing", R"([{"n":0},{"_id":"","n":1}])", "", -1},
  FindCase{"text behind a NUL counts", R"([{"_id":"a\u0000b","n":1},{"_id":"a","n":2}])", std::string("a\0b", 3), 1},
  FindCase{"text behind a NUL differs", R"([{"_id":"a\u0000b","n":1},{"_id":"a","n":2}])", "a", 2},
  FindCase{"an object is no array", R"({"_id":"a","n":1})", "a", -1},
  FindCase{"no array at all", "null", "a", -1}));

TEST(NetatmoRecordIndexTest, OneIndexPerArrayWhateverWrapsIt)
{
  JsonObjectPtr devices = record(R"([{"_id":"S","modules":[{"_id":"M"},{"_id":"N"}]},{"_id":"T"}])");
  const NetatmoRecordIndex* index = NetatmoRecordIndex::of(devices);
  ASSERT_NE(nullptr, index);
  // Two: S and T. The modules of S have an index of their own.
  EXPECT_EQ(2u, index->size());
  // the same json-c value, handed out as a new wrapper each time
  const NetatmoRecordIndex* modules = NetatmoRecordIndex::of(devices->elementAt(0)->get("modules"));
  EXPECT_NE(index, modules);
  // Another wrapper of the same json-c array finds the index already built.
  EXPECT_EQ(modules, NetatmoRecordIndex::of(devices->elementAt(0)->get("modules")));
  const uint64_t readBefore = NetatmoRecordIndex::elementsRead();
  EXPECT_EQ(index, NetatmoRecordIndex::of(devices));
  // A repeated of() reads no element.
  EXPECT_EQ(0u, NetatmoRecordIndex::elementsRead() - readBefore);
  // A record is an object, not an array, so it has no index.
  EXPECT_EQ(nullptr, NetatmoRecordIndex::of(devices->elementAt(1)));
}

TEST(NetatmoRecordIndexTest, OnlyIdsThatNameADeviceAreCopied)
{
  // Of these ten ids only longestId names a device; the 65-byte string, the numbers, the object,
  // the array, the empty string and the literals do not.
  JsonObjectPtr devices = record(R"([{"_id":")" + longerId + R"("},{"_id":)" + hugeNumber + R"(},{"_id":1.5},)"
    R"({"_id":{"a":1}},{"_id":["a"]},{"_id":""},{"_id":null},{"_id":false},{"_id":")" + longestId + R"("},{"_id":5}])");
  const NetatmoRecordIndex* index = NetatmoRecordIndex::of(devices);
  ASSERT_NE(nullptr, index);
  EXPECT_EQ(1u, index->size());
}

TEST(NetatmoRecordIndexTest, NumbersAsIdsAreNeverRenderedAsText)
{
  // Without the heap meter the case cannot measure anything, so it is skipped.
  if (!HeapMeter::available) GTEST_SKIP() << "the heap is metered through AddressSanitizer's allocator hooks";
  // json-c would render such a number into a buffer kept with the answer, 100 KB beside its weight
  const std::string number = "1." + std::string(100001, '5');
  JsonObjectPtr devices = record(R"([{"_id":)" + number + R"(,"type":"NAMain","modules":[{"_id":)" + number + R"(}]}])");
  JsonObjectPtr station = devices->elementAt(0);
  ASSERT_TRUE(HeapMeter::start()) << "AddressSanitizer took no allocator hooks";
  std::string text;
  const bool named = NetatmoRecordIndex::deviceIdText(station->get("_id"), text);
  const NetatmoRecordIndex* stations = NetatmoRecordIndex::of(devices);
  const NetatmoRecordIndex* modules = NetatmoRecordIndex::of(station->get("modules"));
  HeapMeter::stop();
  EXPECT_FALSE(named);
  ASSERT_NE(nullptr, stations);
  ASSERT_NE(nullptr, modules);
  EXPECT_EQ(0u, stations->size() + modules->size());
  // With the number never rendered as text, the peak stays under 4 KiB, against the 100 KB its
  // text would take.
  EXPECT_LT(HeapMeter::peak(), 4096u);
}

TEST(NetatmoRecordIndexTest, ArrayOfAnotherLengthIsIndexedAnew)
{
  JsonObjectPtr devices = record(R"([{"_id":"S","n":1}])");
  EXPECT_EQ(nullptr, NetatmoDevice::findJsonById(devices, "T"));
  // A longer array no longer matches the index built for one element, so the next lookup indexes
  // it anew and finds T.
  devices->appendElement(record(R"({"_id":"T","n":2})"));
  JsonObjectPtr found = NetatmoDevice::findJsonById(devices, "T");
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(2, found->get("n")->int32Value());
}

TEST(NetatmoRecordIndexTest, RecordFoundOutlivesItsAnswer)
{
  JsonObjectPtr devices = record(R"([{"_id":"S","modules":[{"_id":"M","n":7}]}])");
  // The module is found through its station's "modules" array.
  JsonObjectPtr module = NetatmoDevice::findJsonById(NetatmoDevice::findJsonById(devices, "S")->get("modules"), "M");
  // a record changed after the lookup still leaves the index sound
  devices->elementAt(0)->add("_id", JsonObject::newString("changed"));
  devices.reset();
  ASSERT_NE(nullptr, module);
  // The module record is still readable through its own reference after the answer's last
  // reference is gone.
  EXPECT_EQ(7, module->get("n")->int32Value());
}

} // namespace
