// The binary input behaviour: push rules on the test clock (minimum interval, changes only, deferred
// pushes), the alive-sign timeout, clamping of readings, its settings, its place among the host's
// value sources, and the settings row in a real store.

#include "rukvdc/vdc_common/behaviours/binary_input_behaviour.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "sqlite_cli.hpp"
#include "test_behaviour_device.hpp"

namespace ruk {
namespace {

// Each test builds its own device with one input; the helpers read and write that input's
// properties through the device by group and property name.
class BinaryInputTest : public BehaviourDeviceFixture
{
protected:
  void TearDown() override
  {
    // Some tests install a monitor that captures a local counter by reference, so it is removed
    // before that local is gone.
    host->setUserActionMonitor(nullptr);
    device.reset();   // its input's alive-sign timer goes with it
    BehaviourDeviceFixture::TearDown();
  }

  // An empty behaviour id lets the input take its auto id from the hardware type, e.g. "generic";
  // each call replaces the fixture's device, so the helpers then address the newest input.
  BinaryInputBehaviourPtr newInputDevice(BinaryInputType type = binaryInputGeneric, MicroSeconds aliveSign = 0,
    const std::string& name = "input device")
  {
    device = newBehaviourDevice(name);
    BinaryInputBehaviourPtr input(new BinaryInputBehaviour(*device, ""));
    input->configureInput(type, 0, true, 15 * Second, aliveSign);
    input->setHardwareName("contact");
    device->addBehaviour(input);
    return input;
  }

  ApiValuePtr state(const char* name) { return value("binaryInputStates", name); }
  /// The input's value in the group ("binaryInputSettings" and the like); its write below.
  ApiValuePtr value(const char* group, const char* name) { return readBehaviourValue(*device, group, inputId(), name); }
  ErrorPtr write(const char* group, const char* name, const char* text)
  {
    return writeBehaviourValue(*device, group, inputId(), name, text);
  }
  // The first input of the current device; the helpers only ever address that one.
  std::string inputId() { return device->getInputs().front()->getBehaviourId(); }

  TestBehaviourDevicePtr device;
};

// MARK: readings and pushes

TEST_F(BinaryInputTest, StateIsUndefinedBeforeTheFirstReading)
{
  BinaryInputBehaviourPtr input = newInputDevice();
  EXPECT_EQ("generic", input->getBehaviourId());
  // Before any reading, value and age are null, while extendedValue is absent altogether for a
  // two-state input.
  EXPECT_TRUE(state("value")->isNull());
  EXPECT_TRUE(state("age")->isNull());
  EXPECT_FALSE(state("extendedValue"));
  // An undefined state gives the inherited status text, which is empty here.
  EXPECT_EQ("", input->getStatusText());
  EXPECT_FALSE(input->hasDefinedState());
  input->reportInputState(1);
  EXPECT_TRUE(state("value")->boolValue());
  EXPECT_EQ("1", input->getStatusText());
}

TEST_F(BinaryInputTest, ReadingsBeyondTheRangeAreClamped)
{
  BinaryInputBehaviourPtr contact = newInputDevice(binaryInputGeneric, 0, "contact");
  // A generic input's top state is 1, so 2 is lowered to 1.
  contact->reportInputState(2);
  EXPECT_EQ(1, contact->getCurrentState());
  EXPECT_FALSE(state("extendedValue"));
  BinaryInputBehaviourPtr handle = newInputDevice(binaryInputWindowHandle, 0, "handle");
  EXPECT_EQ("window_handle", handle->getBehaviourId());
  // A three-state input shows extendedValue as null, not absent, before its first reading.
  EXPECT_TRUE(state("extendedValue")->isNull());
  // A window handle allows up to 2, so 7 is lowered to 2, and value still reads true for it.
  handle->reportInputState(7);
  EXPECT_EQ(2, handle->getCurrentState());
  EXPECT_EQ(2, state("extendedValue")->int32Value());
  EXPECT_TRUE(state("value")->boolValue());
}

TEST_F(BinaryInputTest, FirstReadingAndChangesArePushed)
{
  BinaryInputBehaviourPtr input = newInputDevice();
  VkvmConnectionPtr vkvm = sessionFor(*device);
  // Nothing has been pushed yet, so the first reading goes out at once and stamps lastPush with
  // the test clock.
  input->reportInputState(1);
  EXPECT_EQ(1, pushCount(vkvm));
  EXPECT_EQ(MainLoop::now(), input->getLastPush());
  // 300 ms exceeds the 200 ms minimum, so the next change is pushed at once.
  loop.advanceTestClock(300 * MilliSecond);
  input->reportInputState(0);
  EXPECT_EQ(2, pushCount(vkvm));
}

TEST_F(BinaryInputTest, ChangeWithinTheMinimumIntervalIsPushedWhenItHasPassed)
{
  BinaryInputBehaviourPtr input = newInputDevice();
  VkvmConnectionPtr vkvm = sessionFor(*device);
  MicroSeconds start = MainLoop::now();
  input->reportInputState(1);
  loop.advanceTestClock(100 * MilliSecond);
  // Only 100 ms after the push, below the 200 ms minimum: the state is taken but its push is
  // deferred until 200 ms.
  input->reportInputState(0);
  EXPECT_EQ(1, pushCount(vkvm));
  EXPECT_EQ(0, input->getCurrentState());
  loop.advanceTestClock(50 * MilliSecond);
  input->reportInputState(1);   // changed back: still one push pending, of the latest state
  // At 199 ms nothing has gone out yet.
  loop.advanceTestClock(49 * MilliSecond);
  EXPECT_EQ(1, pushCount(vkvm));
  // At 200 ms the deferred timer fires, pushes the latest state 1 and stamps lastPush with its
  // firing time.
  loop.advanceTestClock(1 * MilliSecond);
  EXPECT_EQ(2, pushCount(vkvm));
  EXPECT_EQ(start + 200 * MilliSecond, input->getLastPush());
  EXPECT_TRUE(state("value")->boolValue());
  loop.advanceTestClock(10 * Second);
  EXPECT_EQ(2, pushCount(vkvm)) << "nothing more is due";
}

TEST_F(BinaryInputTest, DueReadingReplacesThePendingPush)
{
  BinaryInputBehaviourPtr input = newInputDevice();
  VkvmConnectionPtr vkvm = sessionFor(*device);
  input->reportInputState(1);
  loop.advanceTestClock(100 * MilliSecond);
  input->reportInputState(0);
  // Lowers the minimum to 50 ms while a push is pending for 200 ms.
  ASSERT_TRUE(Error::succeeded(write("binaryInputSettings", "minPushInterval", "0.05")));
  loop.advanceTestClock(10 * MilliSecond);
  input->reportInputState(1);   // due by the new interval: pushed at once
  EXPECT_EQ(2, pushCount(vkvm));
  loop.advanceTestClock(Second);
  // The direct push cancelled the pending one, so nothing follows a second later.
  EXPECT_EQ(2, pushCount(vkvm));
}

TEST_F(BinaryInputTest, UnchangedStateIsPushedAgainOnlyAfterFifteenMinutes)
{
  BinaryInputBehaviourPtr input = newInputDevice();
  VkvmConnectionPtr vkvm = sessionFor(*device);
  input->reportInputState(1);
  // One unchanged reading per second, each measured against the single push at 0 s.
  for (int second = 1; second <= 900; second++) {
    loop.advanceTestClock(Second);
    input->reportInputState(1);
  }
  EXPECT_EQ(1, pushCount(vkvm)) << "exactly 15 minutes is not yet past";
  loop.advanceTestClock(Second);
  // At 901 s the elapsed time exceeds 900 s, so the same state is pushed again.
  input->reportInputState(1);
  EXPECT_EQ(2, pushCount(vkvm));
}

// An interval the vkVM writes far beyond any clock (stored as the largest time there is) must hold
// pushes back for good, deferred ones included, not wrap around into "push always".
struct HugeIntervalCase
{
  // Becomes the instantiated case's name.
  const char* label;
  const char* setting;      // in binaryInputSettings, written as 1e300 s
  bool changing;            // the readings alternate; else the same state is reported again
};

class BinaryInputHugeIntervalTest : public BinaryInputTest, public ::testing::WithParamInterface<HugeIntervalCase> {};

TEST_P(BinaryInputHugeIntervalTest, OnlyTheFirstReadingIsPushed)
{
  const HugeIntervalCase& c = GetParam();
  BinaryInputBehaviourPtr input = newInputDevice();
  VkvmConnectionPtr vkvm = sessionFor(*device);
  // 1e300 s lies far beyond any clock, yet the write succeeds.
  ASSERT_TRUE(Error::succeeded(write("binaryInputSettings", c.setting, "1e300")));
  for (int i = 0; i < 5; i++) {
    // Whichever reading is pushed first goes out at once because nothing was pushed before; after
    // that the huge interval holds every further push back, and no deferral is scheduled past the
    // clock's end.
    input->reportInputState(c.changing ? i % 2 : 1);
    loop.advanceTestClock(Second);
  }
  // An hour later no deferred push has fired either.
  loop.advanceTestClock(60 * Minute);
  EXPECT_EQ(1, pushCount(vkvm));
}

INSTANTIATE_TEST_SUITE_P(Intervals, BinaryInputHugeIntervalTest, ::testing::Values(
  HugeIntervalCase{"minimumPushIntervalHoldsBackChanges", "minPushInterval", true},
  HugeIntervalCase{"changesOnlyIntervalHoldsBackTheSameState", "changesOnlyInterval", false}),
  [](const ::testing::TestParamInfo<HugeIntervalCase>& info) { return std::string(info.param.label); });

struct RefusedIntervalCase
{
  const char* label;
  const char* setting;
  const char* written;      // JSON
};

class BinaryInputRefusedIntervalTest : public BinaryInputTest,
  public ::testing::WithParamInterface<RefusedIntervalCase> {};

TEST_P(BinaryInputRefusedIntervalTest, IntervalIsRefusedAndKept)
{
  const RefusedIntervalCase& c = GetParam();
  BinaryInputBehaviourPtr input = newInputDevice();
  // Cleared first so the final check shows the refused write marked nothing dirty.
  input->clearDirty();
  EXPECT_TRUE(Error::notOK(write("binaryInputSettings", c.setting, c.written)));
  // Both intervals keep their defaults, whichever one the write aimed at.
  EXPECT_EQ(200 * MilliSecond, input->getMinPushInterval());
  EXPECT_EQ(15 * Minute, input->getChangesOnlyInterval());
  EXPECT_FALSE(input->isDirty());
}

INSTANTIATE_TEST_SUITE_P(Intervals, BinaryInputRefusedIntervalTest, ::testing::Values(
  RefusedIntervalCase{"negativeMinimum", "minPushInterval", "-1"},
  RefusedIntervalCase{"negativeFractionChangesOnly", "changesOnlyInterval", "-0.5"},
  RefusedIntervalCase{"notANumberMinimum", "minPushInterval", "NaN"},
  RefusedIntervalCase{"notANumberChangesOnly", "changesOnlyInterval", "NaN"},
  RefusedIntervalCase{"endlessMinimum", "minPushInterval", "Infinity"}),
  [](const ::testing::TestParamInfo<RefusedIntervalCase>& info) { return std::string(info.param.label); });

TEST_F(BinaryInputTest, FailedPushIsLoggedForPublicDevicesOnly)
{
  BinaryInputBehaviourPtr input = newInputDevice();
  // No vkVM session is opened here, so every push fails and lastPush stays 0.
  LogCapture log;
  input->reportInputState(1);
  EXPECT_EQ(1, log.count(LOG_NOTICE_LVL, "' could not be pushed"));
  EXPECT_EQ(0, input->getLastPush());
  EXPECT_EQ(1, log.count(LOG_NOTICE_LVL, "reports NEW state = 1"));
  // Once the device is not public, the failed push of the change to 0 adds no log line.
  device->publicDevice = false;
  input->reportInputState(0);
  EXPECT_EQ(1, log.count(LOG_NOTICE_LVL, "' could not be pushed"));
  // A repeat of 0 is logged at info level as "same".
  input->reportInputState(0);
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, "reports same state = 0"));
}

TEST_F(BinaryInputTest, ChangesAreUserActionsThatStillPush)
{
  BinaryInputBehaviourPtr input = newInputDevice();
  VkvmConnectionPtr vkvm = sessionFor(*device);
  int actions = 0;
  // Counts only calls flagged as regular user actions.
  host->setUserActionMonitor([&actions](DevicePtr, bool regular) { actions += regular; });
  input->reportInputState(1);
  loop.advanceTestClock(Second);
  // An unchanged reading one second later is neither a user action nor due for a push.
  input->reportInputState(1);
  EXPECT_EQ(1, actions);
  EXPECT_EQ(1, pushCount(vkvm));
}

// MARK: alive sign

TEST_F(BinaryInputTest, MissingAliveSignMakesTheStateUndefinedOnce)
{
  // A window handle expecting an alive sign every 60 s.
  BinaryInputBehaviourPtr input = newInputDevice(binaryInputWindowHandle, 60 * Second);
  VkvmConnectionPtr vkvm = sessionFor(*device);
  std::vector<int> events;
  input->addSourceListener([&events](ValueSource&, ValueListenerEvent event) { events.push_back(event); }, this);
  input->reportInputState(2);
  loop.advanceTestClock(30 * Second);
  input->reportInputState(2);   // an alive sign: the timeout starts again
  // 89 s in, 59 s after the restart: still defined.
  loop.advanceTestClock(59 * Second);
  EXPECT_TRUE(input->hasDefinedState());
  // At 60 s since the last reading the timer invalidates the state and pushes once more.
  loop.advanceTestClock(1 * Second);
  EXPECT_FALSE(input->hasDefinedState());
  EXPECT_TRUE(state("value")->isNull());
  EXPECT_TRUE(state("age")->isNull());
  EXPECT_TRUE(state("extendedValue")->isNull());
  EXPECT_EQ(2, pushCount(vkvm));
  // Invalidation does not re-arm the timer, so no further push follows.
  loop.advanceTestClock(120 * Second);
  EXPECT_EQ(2, pushCount(vkvm));
  // the numbers the sensor uses too: 1 for a new or a lost state, 0 for the same state again
  EXPECT_EQ((std::vector<int>{1, 0, 1}), events);
  // The listener captures a local vector, so it is removed before the test ends.
  input->removeSourceListener(this);
}

TEST_F(BinaryInputTest, WithoutAliveSignIntervalTheStateStays)
{
  BinaryInputBehaviourPtr input = newInputDevice();
  input->reportInputState(1);
  loop.advanceTestClock(Minute * 60);
  EXPECT_TRUE(input->hasDefinedState());
  // Age is seconds since the reading: 60 minutes gives 3600.
  EXPECT_DOUBLE_EQ(3600, state("age")->doubleValue());
}

// MARK: settings and description

TEST_F(BinaryInputTest, IntervalsAreWrittenAndReadInSeconds)
{
  BinaryInputBehaviourPtr input = newInputDevice(binaryInputGeneric, 90 * Second);
  // Cleared so the dirty check below reflects only these writes.
  input->clearDirty();
  ASSERT_TRUE(Error::succeeded(write("binaryInputSettings", "minPushInterval", "0.5")));
  EXPECT_EQ(500 * MilliSecond, input->getMinPushInterval());
  EXPECT_DOUBLE_EQ(0.5, value("binaryInputSettings", "minPushInterval")->doubleValue());
  ASSERT_TRUE(Error::succeeded(write("binaryInputSettings", "changesOnlyInterval", "60.0000019")));
  // 60.0000019 s is 60000001.9 µs and is stored as 60 s plus 1 µs.
  EXPECT_EQ(60 * Second + 1, input->getChangesOnlyInterval());
  EXPECT_TRUE(input->isDirty());
  // Description values come back in seconds, 90 for the alive sign and 15 for the update interval;
  // inputType is the reports-changes flag.
  EXPECT_DOUBLE_EQ(90, value("binaryInputDescriptions", "aliveSignInterval")->doubleValue());
  EXPECT_DOUBLE_EQ(15, value("binaryInputDescriptions", "updateInterval")->doubleValue());
  EXPECT_TRUE(value("binaryInputDescriptions", "inputType")->boolValue());
}

TEST_F(BinaryInputTest, GroupFromTheDeviceClassIsNoStoredChange)
{
  BinaryInputBehaviourPtr input = newInputDevice();
  // setGroup marks nothing dirty, while a written group does.
  input->setGroup(3);
  EXPECT_FALSE(input->isDirty());
  EXPECT_EQ(3, value("binaryInputSettings", "group")->int32Value());
  ASSERT_TRUE(Error::succeeded(write("binaryInputSettings", "group", "5")));
  EXPECT_TRUE(input->isDirty());
}

TEST_F(BinaryInputTest, ConfiguredTypeDecidesTheThirdState)
{
  BinaryInputBehaviourPtr input = newInputDevice();
  // The setting turns this generic contact into a window handle for clamping, while the hardware
  // type in the descriptions stays 0.
  ASSERT_TRUE(Error::succeeded(write("binaryInputSettings", "sensorFunction", "15")));
  EXPECT_EQ(0, value("binaryInputDescriptions", "sensorFunction")->int32Value());
  input->reportInputState(2);
  EXPECT_EQ(2, input->getCurrentState());
}

TEST_F(BinaryInputTest, AutoIdsNameTheHardwareType)
{
  device = newBehaviourDevice("types");
  // Types 1, 7 and 23 have names; 30 lies past the list and gets a numbered id.
  for (int type : {1, 7, 23, 30}) {
    BinaryInputBehaviourPtr input(new BinaryInputBehaviour(*device, ""));
    input->configureInput(type, 0, true, 0, 0);
    device->addBehaviour(input);
  }
  std::vector<std::string> ids;
  for (const KvBehaviourPtr& input : device->getInputs()) ids.push_back(input->getBehaviourId());
  EXPECT_EQ((std::vector<std::string>{"presence", "smoke", "service", "input_type_30"}), ids);
}

// MARK: value source

TEST_F(BinaryInputTest, SourceNameUsesTheDeviceNameOrAShortenedId)
{
  BinaryInputBehaviourPtr input = newInputDevice();
  std::string id = device->getKvUid().getString();
  // Without a name, the source name uses the first 8 and last 2 characters of the kVUID text.
  EXPECT_EQ(id.substr(0, 8) + "..." + id.substr(id.size() - 2) + ": contact", input->getSourceName());
  device->setName("Hall");
  EXPECT_EQ("Hall: contact", input->getSourceName());
  input->reportInputState(1);
  EXPECT_EQ(1, input->getSourceValue());
  EXPECT_EQ(MainLoop::now(), input->getSourceLastUpdate());
  EXPECT_EQ(device->opStateLevel(), input->getSourceOpLevel());
}

TEST_F(BinaryInputTest, HostListsInputsAmongItsValueSources)
{
  BinaryInputBehaviourPtr input = newInputDevice();
  BinaryInputBehaviourPtr second(new BinaryInputBehaviour(*device, "second"));
  device->addBehaviour(second);
  ASSERT_TRUE(host->addDevice(device));
  std::string id = device->getKvUid().getString();
  ApiValuePtr answer;
  // Reads the host's value-source listing; the callback keeps the answer.
  host->accessProperty(accessRead, jsonParams("{\"x-ruk-valueSources\":null}"), 0, 3,
    [&answer](ApiValuePtr result, ErrorPtr) { answer = result; });
  ASSERT_TRUE(answer && answer->get("x-ruk-valueSources"));
  ApiValuePtr sources = answer->get("x-ruk-valueSources");
  // Sources are keyed by kVUID, "_I" and the input's index on its device.
  ASSERT_TRUE(sources->get(id + "_I0"));
  EXPECT_EQ(input->getSourceName(), sources->get(id + "_I0")->stringValue());
  EXPECT_EQ(second->getSourceName(), sources->get(id + "_I1")->stringValue());
  EXPECT_EQ(static_cast<ValueSource*>(input.get()), host->getValueSource(id + "_I0"));
  EXPECT_EQ(static_cast<ValueSource*>(second.get()), host->getValueSource(id + "_I1"));
  // An index out of range, a negative index, a wrong letter or a missing index all find no source.
  EXPECT_EQ(nullptr, host->getValueSource(id + "_I2"));
  EXPECT_EQ(nullptr, host->getValueSource(id + "_I-1"));
  EXPECT_EQ(nullptr, host->getValueSource(id + "_X0"));
  EXPECT_EQ(nullptr, host->getValueSource(id + "_I"));
  host->removeDevice(device, false);
}

// MARK: persistence

TEST_F(BinaryInputTest, SettingsSurviveARestart)
{
  newInputDevice();
  ASSERT_TRUE(Error::succeeded(write("binaryInputSettings", "group", "2")));
  ASSERT_TRUE(Error::succeeded(write("binaryInputSettings", "minPushInterval", "1.5")));
  ASSERT_TRUE(Error::succeeded(write("binaryInputSettings", "changesOnlyInterval", "30")));
  ASSERT_TRUE(Error::succeeded(write("binaryInputSettings", "sensorFunction", "13")));
  ASSERT_TRUE(Error::succeeded(device->save()));
  // Intervals are stored in microseconds: 1.5 s is 1500000 and 30 s is 30000000.
  EXPECT_EQ("2|1500000|30000000|13",
    sqliteCli(storePath(), "SELECT kvGroup, minPushInterval, changesOnlyInterval, configuredInputType "
      "FROM BinaryInputSettings"));
  // A fresh device of the same name with a bare input loads the row saved above.
  TestBehaviourDevicePtr fresh = newBehaviourDevice("input device");
  BinaryInputBehaviourPtr input(new BinaryInputBehaviour(*fresh, ""));
  fresh->addBehaviour(input);
  fresh->load();
  EXPECT_EQ(2, input->getGroup());
  EXPECT_EQ(1500 * MilliSecond, input->getMinPushInterval());
  EXPECT_EQ(30 * Second, input->getChangesOnlyInterval());
  EXPECT_EQ(13, input->getConfiguredInputType());
  // Loading marks nothing dirty.
  EXPECT_FALSE(input->isDirty());
}

TEST_F(BinaryInputTest, NullColumnsKeepTheDefaults)
{
  newInputDevice();
  ASSERT_TRUE(Error::succeeded(write("binaryInputSettings", "group", "2")));
  ASSERT_TRUE(Error::succeeded(device->save()));
  // Blanks three columns directly in the store, keeping the group.
  ASSERT_EQ("", sqliteCli(storePath(), "UPDATE BinaryInputSettings SET minPushInterval = NULL, "
    "changesOnlyInterval = NULL, configuredInputType = NULL"));
  TestBehaviourDevicePtr fresh = newBehaviourDevice("input device");
  BinaryInputBehaviourPtr input(new BinaryInputBehaviour(*fresh, ""));
  // Configured before load, so the configured type starts as window handle and the NULL column
  // leaves it that way.
  input->configureInput(binaryInputWindowHandle, 0, true, 0, 0);
  fresh->addBehaviour(input);
  fresh->load();
  EXPECT_EQ(2, input->getGroup());
  EXPECT_EQ(200 * MilliSecond, input->getMinPushInterval());
  EXPECT_EQ(15 * Minute, input->getChangesOnlyInterval());
  EXPECT_EQ(binaryInputWindowHandle, input->getConfiguredInputType());
}

} // namespace
} // namespace ruk
