// The sensor behaviour: which readings are pushed (on the test clock), the alive-sign timeout, its
// properties and settings, its texts, its stored row and its value-source face.

#include "rukvdc/vdc_common/behaviours/sensor_behaviour.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "single_device_test_support.hpp"
#include "sqlite_cli.hpp"

namespace ruk {
namespace {

// Fixture with one device that has a single temperature sensor added, so its behaviour id is
// "temperature" and its index is 0.
class SensorTest : public SingleDeviceFixture
{
protected:
  void SetUp() override
  {
    SingleDeviceFixture::SetUp();
    sensor = device->addSensor(sensorTypeTemperature);
  }

  void TearDown() override
  {
    // Drops the fixture's reference to the sensor before the base fixture tears down the device.
    sensor.reset();
    SingleDeviceFixture::TearDown();
  }

  /// The values of the sensor pushes so far, as JSON texts.
  std::vector<std::string> pushedValues() const
  {
    std::vector<std::string> values;
    for (const ApiValuePtr& push : pushes()) {
      // Follows each push notification down to the temperature value. A push without that member
      // shows up in the list as whatever memberText reports for it.
      values.push_back(memberText(push, {"changedproperties", "sensorStates", "temperature", "value"}));
    }
    return values;
  }

  // A null for each group asks for all its rows, so one read returns the description, settings and
  // state rows together.
  ApiValuePtr sensorLevels() { return read(R"({"sensorDescriptions":null,"sensorSettings":null,"sensorStates":null})"); }

  SensorBehaviourPtr sensor;
};

// MARK: push rules

struct Reading
{
  // Each reading moves the test clock to this many seconds after the start, not after the previous
  // reading.
  int atSecond;             // since the first reading
  double value;
  // Whether this reading is expected to add one push.
  bool pushed;
};

struct PushRuleCase
{
  const char* label;
  int changesOnlySeconds;
  std::vector<Reading> readings;
};

class SensorPushRuleTest : public SensorTest, public ::testing::WithParamInterface<PushRuleCase> {};

TEST_P(SensorPushRuleTest, ReadingsArePushedAsTheIntervalsAllow)
{
  const PushRuleCase& c = GetParam();
  // With range -40..60, resolution 0.1 gives a change threshold of 0.05. There is no alive-sign
  // timeout, and the minimum push interval stays at its default of 30 s.
  sensor->configureSensor(sensorTypeTemperature, 0, -40, 60, 0.1, 15 * Second, 0, c.changesOnlySeconds * Second);
  announce();
  MicroSeconds start = MainLoop::now();
  size_t expectedPushes = 0;
  for (const Reading& reading : c.readings) {
    // Advances by the difference to the target time, so each atSecond is absolute within the case.
    loop.advanceTestClock(start + reading.atSecond * Second - MainLoop::now());
    sensor->reportSensorValue(reading.value);
    if (reading.pushed) expectedPushes++;
    // The expected count accumulates, so each step checks every push so far.
    EXPECT_EQ(expectedPushes, pushes().size()) << "reading at " << reading.atSecond << " s";
  }
}

// The cases follow the pushSensor rules. 30 s is held back because the minimum-interval test is
// less than or equal, while 31 s passes. With a 300 s changes-only interval, the same value waits
// until 301 s. 20.04 is within 0.05 of 20.0 and held back, while 20.06 is new. A first zero equals
// the initial value but is still pushed, because a lastPush of 0 makes the elapsed time the whole
// clock reading.
INSTANTIATE_TEST_SUITE_P(Rules, SensorPushRuleTest, ::testing::Values(
  PushRuleCase{"changed readings wait for the minimum interval", 0,
    {{0, 20.0, true}, {10, 21.0, false}, {30, 21.5, false}, {31, 22.0, true}}},
  PushRuleCase{"unchanged reading is sent again after the minimum interval", 0,
    {{0, 20.0, true}, {31, 20.0, true}}},
  PushRuleCase{"unchanged reading waits for the changes-only interval", 300,
    {{0, 20.0, true}, {31, 20.0, false}, {300, 20.0, false}, {301, 20.0, true}}},
  PushRuleCase{"change below half the resolution counts as unchanged", 300,
    {{0, 20.0, true}, {31, 20.04, false}, {62, 20.06, true}}},
  PushRuleCase{"first reading of zero is pushed", 300, {{0, 0.0, true}, {40, 0.0, false}}}), CaseName());

// An interval the vkVM writes far beyond any clock (stored as the largest time there is) must hold
// pushes back for good, not wrap around into "push always".
struct HugeIntervalCase
{
  const char* label;
  const char* settings;     // sensorSettings of the sensor, as JSON
  bool changing;            // the readings differ from each other
};

class SensorHugeIntervalTest : public SensorTest, public ::testing::WithParamInterface<HugeIntervalCase> {};

TEST_P(SensorHugeIntervalTest, OnlyTheFirstReadingIsPushed)
{
  const HugeIntervalCase& c = GetParam();
  announce();
  // The intervals are written in seconds through the property API, as the vkVM would write them.
  ASSERT_EQ(0u, write(std::string(R"({"sensorSettings":{"temperature":)") + c.settings + "}}"));
  // Five readings one second apart. Only the first counts as a change against the initial 0 in the
  // unchanged case, and only the first meets a lastPush of 0 in the changing case.
  for (int i = 0; i < 5; i++) {
    loop.advanceTestClock(Second);
    sensor->reportSensorValue(c.changing ? 20.0 + i : 20.0);
  }
  EXPECT_EQ(1u, pushes().size());
}

INSTANTIATE_TEST_SUITE_P(Intervals, SensorHugeIntervalTest, ::testing::Values(
  HugeIntervalCase{"minimum push interval holds back changes", R"({"minPushInterval":1e300})", true},
  HugeIntervalCase{"changes only interval holds back the same value",
    R"({"minPushInterval":0,"changesOnlyInterval":1e300})", false}), CaseName());

TEST_F(SensorTest, ValueOfAnyAgeIsCurrentUnderAnEndlessMaximumAge)
{
  sensor->reportSensorValue(20.0);
  loop.advanceTestClock(Second);
  // The age of one second is below the largest time, so the value is current. It is not below one
  // second, so the next check fails.
  EXPECT_TRUE(sensor->hasCurrentValue(std::numeric_limits<MicroSeconds>::max()));
  EXPECT_FALSE(sensor->hasCurrentValue(Second));
}

TEST_F(SensorTest, PushCarriesTheValueAndAReadingHeldBackStaysCurrent)
{
  announce();
  sensor->reportSensorValue(20.0);
  loop.advanceTestClock(10 * Second);
  // Ten seconds after the first push, this reading is held back by the 30 s minimum interval.
  sensor->reportSensorValue(21.0);
  EXPECT_EQ(std::vector<std::string>{"20.0"}, pushedValues());
  EXPECT_EQ(21.0, sensor->getCurrentValue());
  // lastPush still marks the first push, ten seconds ago.
  EXPECT_EQ(MainLoop::now() - 10 * Second, sensor->getLastPush());
  // Held back from the vkVM, the new value is still what a property read returns.
  EXPECT_EQ("21.0", memberText(sensorLevels(), {"sensorStates", "temperature", "value"}));
}

TEST_F(SensorTest, FirstReadingOfZeroIsReportedAsSame)
{
  LogCapture log;
  // No announcement means no session, so the push is attempted and fails. 0.0 matches the initial
  // value, so it is logged as the same.
  sensor->reportSensorValue(0.0);
  EXPECT_TRUE(log.has(LOG_INFO_LVL, "Sensor[0] temperature 'temperature' reports same value = 0.000")) << log.text();
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "Sensor[0] temperature 'temperature' could not be pushed")) << log.text();
  EXPECT_EQ(0, sensor->getLastPush());   // nothing went out without session
  sensor->reportSensorValue(1.0);
  // A non-zero reading is now a change and is logged at notice level.
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "reports NEW value = 1.000")) << log.text();
}

TEST_F(SensorTest, WithoutAnnouncementNothingIsPushedAndTheTimeStays)
{
  vkvm = startSession();   // announcements unanswered
  sensor->reportSensorValue(20.0);
  EXPECT_TRUE(pushes().empty());
  // lastPush stays 0 because the push did not succeed, while the reading itself is stored.
  EXPECT_EQ(0, sensor->getLastPush());
  EXPECT_TRUE(sensor->hasCurrentValue(Second));
}

TEST_F(SensorTest, MissingAliveSignForgetsTheValueAndPushesAtOnce)
{
  // Alive-sign interval of 20 s, with the default 30 s minimum push interval.
  sensor->configureSensor(sensorTypeTemperature, 0, -40, 60, 0.1, 15 * Second, 20 * Second, 0);
  announce();
  std::vector<int> events;
  sensor->addSourceListener([&events](ValueSource&, ValueListenerEvent event) { events.push_back(event); }, this);
  // Context id 4 and message "rain" come with this reading, so the state row can show them.
  sensor->reportSensorValue(20.0, -1, true, 4, "rain");
  // One microsecond before the timeout the value still exists.
  loop.advanceTestClock(20 * Second - 1);
  EXPECT_TRUE(sensor->hasDefinedState());
  EXPECT_EQ("4", memberText(sensorLevels(), {"sensorStates", "temperature", "contextId"}));
  // The last microsecond lets the timer fire. Forgetting the value pushes it as null at once.
  loop.advanceTestClock(1);
  EXPECT_FALSE(sensor->hasDefinedState());
  // pushed although the minimum interval has not passed
  EXPECT_EQ((std::vector<std::string>{"20.0", "null"}), pushedValues());
  ApiValuePtr states = member(sensorLevels(), {"sensorStates", "temperature"});
  EXPECT_EQ("null", memberText(states, {"value"}));
  EXPECT_EQ("null", memberText(states, {"age"}));
  EXPECT_EQ("<missing>", memberText(states, {"contextId"}));   // kept, but without a value not shown
  EXPECT_EQ("<missing>", memberText(states, {"contextMsg"}));
  EXPECT_EQ((std::vector<int>{1, 1}), events);
  // each reading re-arms the timeout
  sensor->reportSensorValue(20.0);
  loop.advanceTestClock(15 * Second);
  sensor->reportSensorValue(20.0);
  loop.advanceTestClock(15 * Second);
  EXPECT_TRUE(sensor->hasDefinedState());
  EXPECT_EQ((std::vector<int>{1, 1, 1, 0}), events);
  sensor->removeSourceListener(this);
}

TEST_F(SensorTest, UnavailableWithoutValueDoesNothing)
{
  std::vector<int> events;
  sensor->addSourceListener([&events](ValueSource&, ValueListenerEvent event) { events.push_back(event); }, this);
  // The sensor has no value yet, so the call returns early without an event.
  sensor->reportValueUnavailable(true);
  EXPECT_TRUE(events.empty());
  sensor->removeSourceListener(this);
}

// MARK: properties

TEST_F(SensorTest, DescriptionSettingsAndStateRows)
{
  announce();
  // The name is taken from the configured range and unit as set by the fixture's device.
  sensor->setSensorNameWithRange("Outdoor");
  ApiValuePtr levels = sensorLevels();
  ApiValuePtr description = member(levels, {"sensorDescriptions", "temperature"});
  EXPECT_EQ("\"Outdoor, -40.0..60.0 \xC2\xB0" "C\"", memberText(description, {"name"}));
  EXPECT_EQ("\"sensor\"", memberText(description, {"type"}));
  EXPECT_EQ("0", memberText(description, {"kvIndex"}));
  EXPECT_EQ("1", memberText(description, {"sensorType"}));
  EXPECT_EQ("0", memberText(description, {"sensorUsage"}));
  EXPECT_EQ("\"celsius\"", memberText(description, {"siunit"}));
  EXPECT_EQ("\"\xC2\xB0" "C\"", memberText(description, {"symbol"}));
  EXPECT_EQ("-40.0", memberText(description, {"min"}));
  EXPECT_EQ("60.0", memberText(description, {"max"}));
  // Compared as a double because the text form of 0.1 can vary.
  EXPECT_EQ(0.1, member(description, {"resolution"})->doubleValue());
  EXPECT_EQ("15.0", memberText(description, {"updateInterval"}));
  EXPECT_EQ("0.0", memberText(description, {"aliveSignInterval"}));
  EXPECT_EQ(R"({"group":8,"minPushInterval":30.0,"changesOnlyInterval":0.0})",
    memberText(levels, {"sensorSettings", "temperature"}));
  // Without a value, value and age are null and both context fields are left out.
  EXPECT_EQ(R"({"error":0,"value":null,"age":null})", memberText(levels, {"sensorStates", "temperature"}));

  // push is false, so only the stored state changes. Context id 0 is shown because only negative
  // ids are hidden.
  sensor->reportSensorValue(21.25, -1, false, 0, "calibrated");
  loop.advanceTestClock(2 * Second);
  // The age is the two seconds advanced since the reading.
  EXPECT_EQ(R"({"error":0,"value":21.25,"age":2.0,"contextId":0,"contextMsg":"calibrated"})",
    memberText(sensorLevels(), {"sensorStates", "temperature"}));
}

TEST_F(SensorTest, RangeAndResolutionAreLeftOutWhenTheyTellNothing)
{
  announce();
  // min and max both 0 and resolution 0. The rows keep the key "temperature", the id given when
  // the sensor was added, even though the type changed.
  sensor->configureSensor(sensorTypeWindDirection, 0, 0, 0, 0, 60 * Second, 0, 0);
  ApiValuePtr description = member(sensorLevels(), {"sensorDescriptions", "temperature"});
  EXPECT_EQ("<missing>", memberText(description, {"min"}));
  EXPECT_EQ("<missing>", memberText(description, {"max"}));
  EXPECT_EQ("<missing>", memberText(description, {"resolution"}));
  EXPECT_EQ("\"degree\"", memberText(description, {"siunit"}));
  EXPECT_EQ("", sensor->getSensorRange());
}

struct SettingsWriteCase
{
  const char* label;
  const char* written;      // sensorSettings of the sensor, as JSON
  uint32_t status;
  MicroSeconds minPushInterval;
  MicroSeconds changesOnlyInterval;
  int group;
};

class SensorSettingsWriteTest : public SensorTest, public ::testing::WithParamInterface<SettingsWriteCase> {};

TEST_P(SensorSettingsWriteTest, WrittenSettingsAreStoredInMicroseconds)
{
  const SettingsWriteCase& c = GetParam();
  announce();
  EXPECT_EQ(c.status, write(std::string(R"({"sensorSettings":{"temperature":)") + c.written + "}}"));
  EXPECT_EQ(c.minPushInterval, sensor->getMinPushInterval());
  EXPECT_EQ(c.changesOnlyInterval, sensor->getChangesOnlyInterval());
  EXPECT_EQ(c.group, sensor->getGroup());
}

// Written seconds become microseconds. 2.5 s gives 2500000, and 0.0000019 s, which is 1.9 µs,
// gives 1. Negative values are refused with 403 and leave the default 30 s and 0 in place.
INSTANTIATE_TEST_SUITE_P(Settings, SensorSettingsWriteTest, ::testing::Values(
  SettingsWriteCase{"fraction of a second", R"({"minPushInterval":2.5})", 0, 2500000, 0, 8},
  SettingsWriteCase{"interval and group", R"({"changesOnlyInterval":600,"group":3})", 0, 30 * Second, 600 * Second, 3},
  SettingsWriteCase{"below a microsecond", R"({"minPushInterval":0.0000019})", 0, 1, 0, 8},
  SettingsWriteCase{"negative", R"({"minPushInterval":-1})", 403, 30 * Second, 0, 8},
  SettingsWriteCase{"negative fraction", R"({"changesOnlyInterval":-0.5})", 403, 30 * Second, 0, 8}), CaseName());

TEST_F(SensorTest, IntervalThatIsNotFiniteIsRefused)
{
  announce();
  // Infinities and NaN cannot be written in JSON text, so the parameters are built directly as API
  // values.
  for (double seconds : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
    ApiValuePtr params = paramsFor(device->getKvUid());
    ApiValuePtr interval = params->newDouble(seconds);
    ApiValuePtr settings = params->newObject();
    settings->add("minPushInterval", interval);
    ApiValuePtr sensors = params->newObject();
    sensors->add("temperature", settings);
    ApiValuePtr properties = params->newObject();
    properties->add("sensorSettings", sensors);
    params->add("properties", properties);
    EXPECT_EQ(403u, vkvm->call("setProperty", params)->errorCode) << seconds;
    EXPECT_EQ(30 * Second, sensor->getMinPushInterval());
  }
}

TEST_F(SensorTest, SameIntervalAgainLeavesTheSettingsClean)
{
  announce();
  EXPECT_EQ(0u, write(R"({"sensorSettings":{"temperature":{"minPushInterval":2.5}}})"));
  // The first write changes the interval from 30 s to 2.5 s, which marks the settings for saving.
  EXPECT_TRUE(sensor->isDirty());
  sensor->clearDirty();
  // Writing the value that is already set leaves the settings unchanged.
  EXPECT_EQ(0u, write(R"({"sensorSettings":{"temperature":{"minPushInterval":2.5}}})"));
  EXPECT_FALSE(sensor->isDirty());
}

TEST_F(SensorTest, SettingsRowIsStoredAndReadBack)
{
  // Setting the group directly is configuration, not a written setting.
  sensor->setGroup(2);
  EXPECT_FALSE(sensor->isDirty());   // configuration, not a setting change
  announce();
  EXPECT_EQ(0u, write(R"({"sensorSettings":{"temperature":{"group":3,"minPushInterval":12,"changesOnlyInterval":90}}})"));
  EXPECT_EQ(nullptr, device->save());
  // The row's parent key is the device's kVUID followed by "_" and the sensor's index, which is 0.
  std::string key = device->getKvUid().getString() + "_0";
  // The intervals are stored in microseconds: 12 s is 12000000 and 90 s is 90000000.
  EXPECT_EQ(key + "|3|12000000|90000000",
    sqliteCli(storePath(), "SELECT parentID, kvGroup, minPushInterval, changesOnlyInterval FROM SensorSettings"));

  // A new device object with a sensor of the same type loads the row saved above.
  TestSingleDevicePtr fresh(new TestSingleDevice(*vdc, "washer", washerDescription));
  SensorBehaviourPtr reloaded = fresh->addSensor(sensorTypeTemperature);
  EXPECT_EQ(nullptr, fresh->load());
  EXPECT_EQ(3, reloaded->getGroup());
  EXPECT_EQ(12 * Second, reloaded->getMinPushInterval());
  EXPECT_EQ(90 * Second, reloaded->getChangesOnlyInterval());

  // a row widened by a schema update keeps what the sensor has for NULL columns
  sqliteCli(storePath(), "UPDATE SensorSettings SET kvGroup=NULL, minPushInterval=NULL");
  // With kvGroup and minPushInterval set to NULL, loading keeps the defaults 8 and 30 s, and only
  // changesOnlyInterval comes from the row.
  TestSingleDevicePtr widened(new TestSingleDevice(*vdc, "washer", washerDescription));
  SensorBehaviourPtr partly = widened->addSensor(sensorTypeTemperature);
  EXPECT_EQ(nullptr, widened->load());
  EXPECT_EQ(8, partly->getGroup());
  EXPECT_EQ(30 * Second, partly->getMinPushInterval());
  EXPECT_EQ(90 * Second, partly->getChangesOnlyInterval());
}

// MARK: texts and names

struct DecimalsCase
{
  const char* label;
  double resolution;
  const char* range;        // of min -1, max 2
};

class SensorDecimalsTest : public SensorTest, public ::testing::WithParamInterface<DecimalsCase> {};

TEST_P(SensorDecimalsTest, RangeShowsTheDecimalsOfTheResolution)
{
  sensor->configureSensor(sensorTypeTemperature, 0, -1, 2, GetParam().resolution, 15 * Second, 0, 0);
  EXPECT_EQ(GetParam().range, sensor->getSensorRange());
}

// Traced through decimals(): 0.5 and 0.1 give one decimal. 0.09 gives 1.046 + 0.99, which
// truncates to 2. 10 gives -0.01, which truncates to 0. A resolution of 0 falls back to two
// decimals.
INSTANTIATE_TEST_SUITE_P(Resolutions, SensorDecimalsTest, ::testing::Values(
  DecimalsCase{"one", 1, "-1..2"}, DecimalsCase{"half", 0.5, "-1.0..2.0"}, DecimalsCase{"tenth", 0.1, "-1.0..2.0"},
  DecimalsCase{"hundredth", 0.01, "-1.00..2.00"}, DecimalsCase{"ten", 10, "-1..2"}, DecimalsCase{"none", 0, "-1.00..2.00"},
  DecimalsCase{"thousandth", 0.001, "-1.000..2.000"}, DecimalsCase{"just below a tenth", 0.09, "-1.00..2.00"}),
  CaseName());

TEST_F(SensorTest, StatusTextAndDescriptionTellTheValue)
{
  // Without a value the base status text is used, which is empty here.
  EXPECT_EQ("", sensor->getStatusText());
  sensor->reportSensorValue(21.26, -1, false);
  // Default resolution 0.1 means one decimal, so 21.26 shows as 21.3.
  EXPECT_EQ("21.3 \xC2\xB0" "C", sensor->getStatusText());
  EXPECT_NE(std::string::npos, sensor->description().find(
    "sensor behaviour\n- sensor type: 1, min: -40.0, max: 60.0, resolution: 0.100, interval: 15000 mS"
    "\n- minimal interval between pushes: 30000 mS, aliveSignInterval: 0 mS")) << sensor->description();
}

TEST_F(SensorTest, TypesBeyondTheTableGetAFallbackNameAndNoUnit)
{
  // 32 is numSensorTypes, the first type past the table.
  EXPECT_EQ("sensortype_32", SensorBehaviour::sensorTypeName(32));
  EXPECT_EQ("sensortype_-1", SensorBehaviour::sensorTypeName(-1));
  EXPECT_EQ(0x0A01, SensorBehaviour::sensorTypeUnit(32));
  EXPECT_EQ("time", SensorBehaviour::sensorTypeName(sensorTypeDuration));
  EXPECT_EQ(0x0D1B, SensorBehaviour::sensorTypeUnit(sensorTypePrecipitation));
  // An out-of-table type gets its generated name as behaviour id. As the device's second sensor,
  // its index is 1.
  SensorBehaviourPtr odd = device->addSensor(static_cast<SensorType>(77));
  EXPECT_EQ("sensortype_77", odd->getBehaviourId());
  EXPECT_EQ(1u, odd->getIndex());
}

TEST_F(SensorTest, SourceNameIsTheDeviceNameOrItsShortenedIdAndTheHardwareName)
{
  std::string uid = device->getKvUid().getString();
  // Without a device name, the source name uses the kVUID shortened to its first eight and last
  // two characters.
  EXPECT_EQ(uid.substr(0, 8) + "..." + uid.substr(uid.size() - 2) + ": temperature", sensor->getSourceName());
  device->setName("Washer");
  sensor->setHardwareName("drum");
  EXPECT_EQ("Washer: drum", sensor->getSourceName());
  sensor->reportSensorValue(30, -1, false);
  EXPECT_EQ(30.0, sensor->getSourceValue());
  EXPECT_EQ(MainLoop::now(), sensor->getSourceLastUpdate());
  EXPECT_EQ(device->opStateLevel(), sensor->getSourceOpLevel());
}

TEST_F(SensorTest, EngineeringValueIsScaledFromTheMinimum)
{
  sensor->updateEngineeringValue(215, false);
  // min -40 plus raw 215 times resolution 0.1.
  EXPECT_DOUBLE_EQ(-40 + 21.5, sensor->getCurrentValue());
}

} // namespace
} // namespace ruk
