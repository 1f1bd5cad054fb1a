// Scene calls with areas and local priority, undo, scene saving, area and generic dimming, and the
// apply that follows a write of channel states.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "log_capture.hpp"

namespace ruk {
namespace {

// Tests drive a TestOutputDevice through the scene and dimming calls and check what reaches its
// hardware: each recorded apply with its values and dimming flag, the count of read-backs (syncs),
// the undo capture and the stored scene table. Every test starts with channel 0 at 50 in both the
// device and its hardware. Timers fire as the fixture's test clock is advanced. LocalPriorityTest
// reuses the same setup with a table of scene, force flag and expected outcome.
class SceneCallTest : public DeviceFixture
{
protected:
  void SetUp() override
  {
    DeviceFixture::SetUp();
    device = newDevice();
    // Both sides start at 50, so read-backs and undo captures give 50 unless a test changes the
    // hardware.
    device->channel(0).syncChannelValue(50, true);
    device->hardwareValues[0] = 50;
  }

  /// Makes the scene of the device dontCare in its table.
  void makeDontCare(SceneNumber sceneNo)
  {
    KvScenePtr scene = device->scenes().getScene(sceneNo);
    scene->setDontCare(true);
    // Stored through updateScene so the table keeps the scene as dontCare.
    device->scenes().updateScene(scene);
  }

  size_t dimApplies() const
  {
    size_t count = 0;
    // Counts only step applies; the start apply of a dimming is not flagged for dimming.
    for (const TestOutputDevice::Apply& apply : device->applies) if (apply.forDimming) count++;
    return count;
  }

  TestOutputDevicePtr device;
};

TEST_F(SceneCallTest, InvokeCapturesUndoValuesThenApplies)
{
  LogCapture log;
  device->callScene(17, false);
  EXPECT_EQ(1, device->syncs);   // the values before the call are read back first
  ASSERT_EQ(1u, device->applies.size());
  // One apply carries the scene's value, while the undo capture keeps the 50 read back before it.
  EXPECT_DOUBLE_EQ(75, device->applies[0].values[0]);
  ASSERT_TRUE(device->getUndoCapture());
  EXPECT_EQ(17, device->getUndoCapture()->sceneNo);
  EXPECT_DOUBLE_EQ(50, device->getUndoCapture()->sceneValue(0));
  EXPECT_TRUE(log.has(LOG_INFO_LVL, "Scene actions for callScene(17) complete -> now in final state"));
  // A scene call stores nothing in the scene table.
  EXPECT_EQ(0u, device->scenes().sceneCount());
}

TEST_F(SceneCallTest, UndoReappliesTheValuesFromBeforeTheCall)
{
  device->callScene(5, false);
  EXPECT_DOUBLE_EQ(100, device->hardwareValues[0]);
  device->undoScene(6);
  EXPECT_EQ(1u, device->applies.size());   // another scene number: nothing
  // Undo of the last called number writes the captured 50 again.
  device->undoScene(5);
  ASSERT_EQ(2u, device->applies.size());
  EXPECT_DOUBLE_EQ(50, device->applies[1].values[0]);
  // The new call captures 50 again, the value the undo left behind, so the repeated undo also
  // gives 50.
  device->callScene(5, false);
  device->undoScene(5);   // the same undo can be repeated
  ASSERT_EQ(4u, device->applies.size());
  EXPECT_DOUBLE_EQ(50, device->applies[3].values[0]);
}

// One row: the scene called, the force flag, and whether an apply is expected.
struct PriorityCase
{
  const char* name;
  SceneNumber scene;
  bool force;
  bool applied;
};

class LocalPriorityTest : public SceneCallTest, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(LocalPriorityTest, NonAreaSceneIsSuppressedUnlessForcedOrIgnoring)
{
  device->setLocalPriority(17);
  ASSERT_TRUE(device->getOutput()->hasLocalPriority());
  device->callScene(GetParam().scene, GetParam().force);
  EXPECT_EQ(GetParam().applied, !device->applies.empty());
  // a call that goes through ends the local priority
  EXPECT_EQ(!GetParam().applied, device->getOutput()->hasLocalPriority());
}

// Scene 51 ignores local priority, and scene 2, area 2's off scene, ends the priority through the
// area path.
INSTANTIATE_TEST_SUITE_P(Calls, LocalPriorityTest, ::testing::Values(
  PriorityCase{"Suppressed", 17, false, false},
  PriorityCase{"Forced", 17, true, true},
  PriorityCase{"IgnoresLocalPriority", 51, false, true},
  PriorityCase{"AreaOffSceneEndsIt", 2, false, true}),
  [](const ::testing::TestParamInfo<PriorityCase>& info) { return std::string(info.param.name); });

TEST_F(SceneCallTest, LocalPriorityIsNotSetByADontCareScene)
{
  // Scene 16 is dontCare, so no priority is set.
  device->setLocalPriority(16);
  EXPECT_FALSE(device->getOutput()->hasLocalPriority());
}

TEST_F(SceneCallTest, AreaSceneOfAnAreaTheDeviceIsNotInDoesNothing)
{
  makeDontCare(7);   // area 2's main scene
  LogCapture log;
  // Both area 2 scenes are dropped before any read-back: no sync, no apply and no actions.
  device->callScene(2, false);
  device->callScene(7, false);
  EXPECT_TRUE(device->applies.empty());
  EXPECT_EQ(0, device->syncs);
  EXPECT_TRUE(log.has(LOG_INFO_LVL, "- area main scene(7) is dontCare -> suppress"));
  EXPECT_EQ(0, log.count("Scene actions for callScene"));
}

TEST_F(SceneCallTest, DontCareSceneRunsOnlyItsActions)
{
  LogCapture log;
  device->callScene(16, false);
  EXPECT_TRUE(device->applies.empty());
  // A dontCare scene makes no undo capture.
  EXPECT_FALSE(device->getUndoCapture());
  EXPECT_TRUE(log.has(LOG_INFO_LVL, "Scene actions for callScene(16) complete"));
}

TEST_F(SceneCallTest, PrepareSceneCallCanEndTheCall)
{
  device->prepareResult = false;
  LogCapture log;
  device->callScene(5, false);
  EXPECT_TRUE(device->applies.empty());
  // The call ended before any value was loaded, so the channel is not marked for applying.
  EXPECT_FALSE(device->channel(0).needsApplying());
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "Device level prepareSceneCall() returns false -> no more actions"));
  device->callScene(12, false);   // dimming scenes ask too
  EXPECT_TRUE(device->applies.empty());
  EXPECT_EQ((std::vector<int>{5, 12}), device->preparedScenes);
}

TEST_F(SceneCallTest, DeviceWithoutSceneSettingsIgnoresScenes)
{
  // Plain settings give no scene settings, so every scene entry point returns early.
  TestOutputDevicePtr plain = newDevice("plain", {TestChannel::Shape()}, TestOutputDevice::plainSettings);
  plain->callScene(5, true);
  plain->callSceneMin(5);
  plain->setLocalPriority(5);
  plain->saveScene(5);
  EXPECT_TRUE(plain->applies.empty());
  EXPECT_FALSE(plain->getOutput()->hasLocalPriority());
}

TEST_F(SceneCallTest, SavingAnAreaMainSceneAtZeroTakesTheDeviceOutOfTheArea)
{
  // With the hardware at 0, saving scene 7 marks it and off scene 2 dontCare, and both are stored.
  device->hardwareValues[0] = 0;
  device->saveScene(7);
  EXPECT_EQ(1, device->syncs);
  EXPECT_TRUE(device->scenes().getScene(7)->isDontCare());
  EXPECT_TRUE(device->scenes().getScene(2)->isDontCare());
  EXPECT_EQ(2u, device->scenes().sceneCount());
  // Saving at 30 puts the device back into area 2, and the reloaded device shows both scenes were
  // stored.
  device->hardwareValues[0] = 30;
  device->saveScene(7);
  EXPECT_FALSE(device->scenes().getScene(7)->isDontCare());
  EXPECT_FALSE(device->scenes().getScene(2)->isDontCare());
  EXPECT_DOUBLE_EQ(30, device->scenes().getScene(7)->sceneValue(0));
  TestOutputDevicePtr fresh = reloaded(device);
  EXPECT_DOUBLE_EQ(30, fresh->scenes().getScene(7)->sceneValue(0));
  EXPECT_FALSE(fresh->scenes().getScene(2)->isDontCare());
}

TEST_F(SceneCallTest, SavedSceneIsCalledWithItsNewValue)
{
  device->hardwareValues[0] = 64;
  // The save reads back 64, and the later call applies exactly that value.
  device->saveScene(20);
  device->callScene(20, false);
  ASSERT_EQ(1u, device->applies.size());
  EXPECT_DOUBLE_EQ(64, device->applies[0].values[0]);
}

TEST_F(SceneCallTest, MinimumSceneAppliesThroughTheOutput)
{
  device->callSceneMin(16);   // dontCare: nothing
  EXPECT_TRUE(device->applies.empty());
  device->channel(0).setChannelValue(1, 0, false);
  // A scene that is not dontCare gives exactly one apply.
  device->callSceneMin(5);
  EXPECT_EQ(1u, device->applies.size());
}

TEST_F(SceneCallTest, AreaDimmingStopsByItselfUnlessContinued)
{
  LogCapture log;
  device->callScene(45, false);   // area 2, dim up
  loop.advanceTestClock(400 * MilliSecond);
  size_t stepsBefore = dimApplies();
  EXPECT_EQ(2u, stepsBefore);     // at 10 ms and 310 ms
  device->callScene(10, false);   // continue within 500 ms
  loop.advanceTestClock(400 * MilliSecond);
  EXPECT_GT(dimApplies(), stepsBefore);   // would have stopped at 500 ms
  // The continue at 400 ms moved the auto-stop to 900 ms, so by 1000 ms the dimming has stopped
  // and the value stays fixed.
  loop.advanceTestClock(200 * MilliSecond);   // auto-stop 500 ms after the continue
  size_t stopped = dimApplies();
  double value = device->channel(0).getChannelValue();
  loop.advanceTestClock(2 * Second);
  EXPECT_EQ(stopped, dimApplies());
  EXPECT_DOUBLE_EQ(value, device->channel(0).getChannelValue());
  device->callScene(10, false);   // too late: restarts
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "Area scene dimming continue received too late -> restarting dimming, will not be smooth"));
  // A restart writes the start value and steps 10 ms later, so a new dimming apply shows within
  // 100 ms.
  loop.advanceTestClock(100 * MilliSecond);
  EXPECT_GT(dimApplies(), stopped);
  // Scene 53 stops area 2: the step timer is cancelled and no auto-stop remains.
  device->callScene(53, false);   // stop, area 2
  size_t afterStop = dimApplies();
  loop.advanceTestClock(2 * Second);
  EXPECT_EQ(afterStop, dimApplies());
}

TEST_F(SceneCallTest, DimmingMovesTheRangeIn7Seconds)
{
  device->channel(0).syncChannelValue(0, true);
  // Called directly, the dimming has no auto-stop and runs until the explicit stop.
  device->dimChannel(device->channelAt(0, false), dimModeUp);
  // A 10 ms first slot plus three 300 ms slots gives steps at 10, 310, 610 and 910 ms: four
  // dimming applies.
  loop.advanceTestClock(MilliSecond * 10 + 300 * MilliSecond * 3);
  ASSERT_EQ(4u, dimApplies());
  std::vector<double> values;
  for (const TestOutputDevice::Apply& apply : device->applies) {
    if (apply.forDimming) values.push_back(apply.values[0]);
  }
  // One step is 300 ms at a rate that crosses 0 to 100 in 7 s, about 4.29.
  EXPECT_NEAR(300.0 / 7000 * 100, values[1] - values[0], 1e-9);
  EXPECT_EQ(300 * MilliSecond, device->applies.back().at - device->applies[device->applies.size() - 2].at);
  device->dimChannel(device->channelAt(0, false), dimModeStop);
  loop.advanceTestClock(Second);
  EXPECT_EQ(4u, dimApplies());
}

TEST_F(SceneCallTest, SlowHardwareSkipsStepsWithoutSlowingTheDimming)
{
  device->channel(0).syncChannelValue(0, true);
  device->dimChannel(device->channelAt(0, false), dimModeUp);
  // Held writes stay pending, so the step at 10 ms waits.
  device->holdApply = true;
  loop.advanceTestClock(20 * MilliSecond);   // the first step's write hangs
  ASSERT_EQ(1u, device->pendingApplies.size());
  // At 720 ms the slots at 310 and 610 ms are past, so completion adds two more increments, three
  // in total.
  loop.advanceTestClock(700 * MilliSecond);
  device->holdApply = false;
  device->completeApply();   // 2 step slots have passed meanwhile
  EXPECT_NEAR(3 * 300.0 / 7000 * 100, device->channel(0).getChannelValue(), 1e-9);
  device->dimChannel(device->channelAt(0, false), dimModeStop);
}

TEST_F(SceneCallTest, NonAreaDimmingIsSuppressedByLocalPriority)
{
  device->setLocalPriority(5);
  // Area 0 dimming with local priority set is refused, so nothing applies.
  device->dimChannelForArea(device->channelAt(0, false), dimModeUp, 0, 5 * Second);
  loop.advanceTestClock(Second);
  EXPECT_TRUE(device->applies.empty());
  device->dimChannelForArea(device->channelAt(0, false), dimModeUp, -1, 5 * Second);   // negative area: no test
  // The 5 s auto-stop ends the dimming, after which no further step follows.
  loop.advanceTestClock(6 * Second);
  EXPECT_GT(dimApplies(), 0u);
  size_t stopped = dimApplies();
  loop.advanceTestClock(Second);
  EXPECT_EQ(stopped, dimApplies());   // stopped by itself
}

TEST_F(SceneCallTest, NonDimmingSceneInterruptsADimming)
{
  device->callScene(43, false);   // area 1, dim up
  loop.advanceTestClock(100 * MilliSecond);
  // The normal call stops the area dimming first and then writes scene 17's 75.
  device->callScene(17, false);
  size_t dims = dimApplies();
  loop.advanceTestClock(2 * Second);
  EXPECT_EQ(dims, dimApplies());
  EXPECT_DOUBLE_EQ(75, device->hardwareValues[0]);
}

TEST_F(SceneCallTest, ChannelStatesWriteAppliesOnceAfterAllChannels)
{
  // Two channels: channel 0 is addressed as brightness and channel 1 as channel1.
  TestOutputDevicePtr pair = newDevice("pair", {TestChannel::Shape(), TestChannel::Shape()});
  ErrorPtr error;
  accessTree(*pair, accessWritePreload, json("{\"channelStates\":{\"brightness\":{\"value\":10}}}"), 3, &error);
  ASSERT_EQ(nullptr, error);
  EXPECT_TRUE(pair->applies.empty());   // a preload only stores
  EXPECT_TRUE(pair->channel(0).needsApplying());
  // Only the real write applies, carrying the preloaded 10 and the new 20 together in one apply.
  accessTree(*pair, accessWrite, json("{\"channelStates\":{\"channel1\":{\"value\":20}}}"), 3, &error);
  ASSERT_EQ(nullptr, error);
  ASSERT_EQ(1u, pair->applies.size());
  EXPECT_DOUBLE_EQ(10, pair->applies[0].values[0]);
  EXPECT_DOUBLE_EQ(20, pair->applies[0].values[1]);
}

TEST_F(SceneCallTest, ChannelValueWrittenUsesTheOutputsTransitionTime)
{
  device->getOutput()->setTransitionTime(2 * Second);
  // Holding the apply keeps the channel's transition time readable before completion.
  device->holdApply = true;
  accessTree(*device, accessWrite, json("{\"channelStates\":{\"brightness\":{\"value\":10}}}"), 3);
  EXPECT_EQ(2 * Second, device->channel(0).transitionTimeToApply());
  device->completeApply();
}

} // namespace
} // namespace ruk
