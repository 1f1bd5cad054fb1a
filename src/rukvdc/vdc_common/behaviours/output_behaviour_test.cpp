// The output behaviour: mode and its re-apply, groups, transition time, channel lookups, scene
// loading and capture, and its settings row.

#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "log_capture.hpp"
#include "rukvdc/vdc_common/device/simple_scene.hpp"

namespace ruk {
namespace {

// Counting starts with a rewind, because the iteration position is kept in the object.
int memberCount(ApiValuePtr object)
{
  int count = 0;
  std::string key;
  ApiValuePtr value;
  object->rewindMembers();
  while (object->nextMember(key, value)) count++;
  return count;
}

class OutputTest : public DeviceFixture
{
protected:
  // Every test gets a fresh device with two channels, so state does not carry over between tests.
  void SetUp() override
  {
    DeviceFixture::SetUp();
    device = newDevice("lamp", {TestChannel::Shape(), TestChannel::Shape()});
    output = device->getOutput();
  }

  ErrorPtr write(const char* query)
  {
    ErrorPtr error;
    accessTree(*device, accessWrite, json(query), 3, &error);
    return error;
  }

  ApiValuePtr read(const char* query) { return accessTree(*device, accessRead, json(query), 3); }

  TestOutputDevicePtr device;
  OutputBehaviourPtr output;
};

// Stored 127 reads as the default 1. Writing 1 keeps the effective mode, so nothing is applied.
// Writing 127 then compares the old effective 1 with 127 and re-applies both channels.
TEST_F(OutputTest, ModeReappliesOnlyWhenTheEffectiveModeChanges)
{
  EXPECT_EQ(outputModeDefault, output->getStoredOutputMode());
  EXPECT_EQ(1, read("{\"outputSettings\":{\"mode\":null}}")->get("outputSettings")->get("mode")->int32Value());
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"mode\":1}}"));
  EXPECT_EQ(1, output->getStoredOutputMode());
  EXPECT_TRUE(device->applies.empty());
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"mode\":127}}"));
  ASSERT_EQ(1u, device->applies.size());   // 1 differs from 127 as stored
  EXPECT_EQ(2u, device->applies[0].values.size());
  EXPECT_FALSE(std::isnan(device->applies[0].values[1]));   // every channel is written
  EXPECT_EQ(1, read("{\"outputSettings\":{\"mode\":null}}")->get("outputSettings")->get("mode")->int32Value());
}

// The mode change itself reaches the disabled output once. After that, an apply request still
// completes its callback, but records no further apply.
TEST_F(OutputTest, DisablingAppliesOnceAndThenBlocksApplies)
{
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"mode\":0}}"));
  EXPECT_EQ(1u, device->applies.size());   // a mode change passes the disabled output
  EXPECT_FALSE(output->isEnabled());
  EXPECT_DOUBLE_EQ(0, output->valueForOutputMode(70, 0));
  bool applied = false;
  device->requestApplyingChannels([&applied] { applied = true; }, false);
  EXPECT_TRUE(applied);
  EXPECT_EQ(1u, device->applies.size());
}

// Mode 5 is not one of the base modes, so the value passes through unchanged.
TEST_F(OutputTest, BinaryModeSwitchesTheFirstChannelOnly)
{
  output->setOutputMode(outputModeBinary);
  EXPECT_DOUBLE_EQ(100, output->valueForOutputMode(0.5, 0));
  EXPECT_DOUBLE_EQ(0, output->valueForOutputMode(0, 0));
  EXPECT_DOUBLE_EQ(0.5, output->valueForOutputMode(0.5, 1));
  output->setOutputMode(5);
  EXPECT_DOUBLE_EQ(0.5, output->valueForOutputMode(0.5, 0));
}

// One case gives the seconds written, whether the write succeeds, and the microseconds expected
// afterwards.
struct TransitionCase
{
  const char* name;
  double seconds;
  bool accepted;
  MicroSeconds held;
};

class TransitionTimeTest : public OutputTest, public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(TransitionTimeTest, HeldInMicrosecondsTruncated)
{
  // Presetting 7 makes a refused write visible, because the value must still be 7 afterwards.
  output->setTransitionTime(7);
  ApiValuePtr query = doubleQuery({"outputState", "transitionTime"}, GetParam().seconds);
  ErrorPtr error;
  accessTree(*device, accessWrite, query, 3, &error);
  EXPECT_EQ(GetParam().accepted, Error::succeeded(error));
  EXPECT_EQ(GetParam().held, output->getTransitionTime());
}

INSTANTIATE_TEST_SUITE_P(Times, TransitionTimeTest, ::testing::Values(
  TransitionCase{"OneAndAHalfSeconds", 1.5, true, 1500000},
  TransitionCase{"BelowOneMicrosecondIsCut", 0.0000015, true, 1},
  TransitionCase{"NegativeRefused", -1, false, 7},
  TransitionCase{"NotANumberRefused", std::nan(""), false, 7},
  TransitionCase{"InfiniteRefused", INFINITY, false, 7}),
  [](const ::testing::TestParamInfo<TransitionCase>& info) { return std::string(info.param.name); });

TEST_F(OutputTest, TransitionTimeReadsBackInSeconds)
{
  ASSERT_EQ(nullptr, write("{\"outputState\":{\"transitionTime\":1.5}}"));
  ApiValuePtr state = read("{\"outputState\":null}")->get("outputState");
  EXPECT_DOUBLE_EQ(1.5, state->get("transitionTime")->doubleValue());
  EXPECT_FALSE(state->get("localPriority")->boolValue());
  EXPECT_TRUE(state->get("error"));   // the common row comes first
}

// A new output is a member of group 0 only. Adding group 5 dirties the output, group 64 is not
// found (404), and the mask is then 0x21, bits 0 and 5. Removing group 0 leaves 0x20.
TEST_F(OutputTest, GroupsListOnlyMemberGroups)
{
  ApiValuePtr groups = read("{\"outputSettings\":{\"groups\":null}}")->get("outputSettings")->get("groups");
  EXPECT_EQ(1, memberCount(groups));
  EXPECT_TRUE(groups->get("0"));
  output->clearDirty();
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"groups\":{\"5\":true}}}"));
  EXPECT_TRUE(output->isMember(5));
  EXPECT_TRUE(output->isDirty());
  ErrorPtr error = write("{\"outputSettings\":{\"groups\":{\"64\":true}}}");
  EXPECT_TRUE(Error::isError(error, VdcApiError::domain(), 404)) << Error::text(error);
  EXPECT_EQ(0x21u, output->getGroupMask());
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"groups\":{\"0\":false}}}"));
  EXPECT_EQ(0x20u, output->getGroupMask());
  EXPECT_FALSE(output->isMember(64));
  EXPECT_FALSE(output->isMember(-1));
}

// "#7" lies beyond the two channels. Both channels have type 1, so the search by type stops at the
// first.
TEST_F(OutputTest, ChannelLookups)
{
  EXPECT_EQ(&device->channel(0), output->channelWithId("0", false).get());
  EXPECT_EQ(&device->channel(1), output->channelWithId("#1", false).get());
  EXPECT_EQ(nullptr, output->channelWithId("#7", false));
  EXPECT_EQ(nullptr, output->channelWithId("nosuch", false));
  EXPECT_EQ(&device->channel(1), output->channelWithId("channel1", false).get());
  EXPECT_EQ(nullptr, output->channelWithId("channel1", true));   // nothing pending
  EXPECT_EQ(&device->channel(1), output->channelWithId("#1", true).get());   // "#" ignores pending
  EXPECT_EQ(&device->channel(0), output->channelOfType(0, false).get());
  EXPECT_EQ(&device->channel(0), output->channelOfType(1, false).get());   // both have type 1: the first
  EXPECT_EQ(nullptr, output->channelOfType(9, false));
}

// Scene 12's command carries no values, so nothing loads and the log names the command. A null
// scene also gives false, while scene 17 loads 75 into channel 0 alone.
TEST_F(OutputTest, DimmingSceneLoadsNoValues)
{
  LogCapture log;
  KvScenePtr scene = device->scenes().getScene(12);
  EXPECT_FALSE(output->applySceneValues(scene));
  EXPECT_TRUE(log.has(LOG_INFO_LVL, "- Scene(12): no invoke/off/min/max (but cmd=5) -> no channels loaded"));
  EXPECT_FALSE(device->channel(0).needsApplying());
  EXPECT_FALSE(output->applySceneValues(KvScenePtr()));
  EXPECT_TRUE(output->applySceneValues(device->scenes().getScene(17)));
  EXPECT_DOUBLE_EQ(75, device->channel(0).getChannelValue());
  EXPECT_FALSE(device->channel(1).needsApplying());   // the base loads channel 0 only
}

// Without a device read the capture finishes at once. It copies 33 from channel 0, clears dontCare
// on the scene and on value 0, and requests no sync.
TEST_F(OutputTest, CaptureClearsDontCare)
{
  device->channel(0).syncChannelValue(33, true);
  KvScenePtr scene = device->scenes().getScene(16);   // dontCare by default
  scene->setSceneValueFlags(0, sceneValueFlagDontCare, true);
  ASSERT_TRUE(scene->isDontCare());
  bool done = false;
  output->captureScene(scene, false, [&done] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_FALSE(scene->isDontCare());
  EXPECT_FALSE(scene->hasSceneValueFlag(0, sceneValueFlagDontCare));
  EXPECT_DOUBLE_EQ(33, scene->sceneValue(0));
  EXPECT_EQ(0, device->syncs);
}

TEST_F(OutputTest, FeaturesAnsweredByTheOutput)
{
  EXPECT_EQ(tristateYes, output->featureEnabled(modelFeatureBlink));
  EXPECT_EQ(tristateYes, output->featureEnabled(modelFeatureOutmodegeneric));
  EXPECT_EQ(tristateYes, output->featureEnabled(modelFeatureOutvalue8));
  EXPECT_EQ(tristateUndecided, output->featureEnabled(modelFeatureDontcare));
}

// Mode, push flag (bit 0 of "outputFlags") and groups all come back after a reload. The reloaded
// output starts clean, and its key is the device uid with "_0".
TEST_F(OutputTest, SettingsSurviveAReload)
{
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"mode\":0,\"pushChanges\":true,\"groups\":{\"5\":true}}}"));
  TestOutputDevicePtr fresh = reloaded(device, "lamp", {TestChannel::Shape(), TestChannel::Shape()});
  OutputBehaviourPtr reloadedOutput = fresh->getOutput();
  EXPECT_EQ(0, reloadedOutput->getStoredOutputMode());
  EXPECT_TRUE(reloadedOutput->getPushChanges());
  EXPECT_EQ(0x21u, reloadedOutput->getGroupMask());
  EXPECT_FALSE(reloadedOutput->isDirty());
  EXPECT_EQ(formatString("%s_0", device->getKvUid().getString().c_str()), reloadedOutput->getDbKey());
}

// Reconfiguring changes only the default; the stored mode is still 127, so the effective mode
// becomes 3.
TEST_F(OutputTest, DescriptionNamesFunctionAndDefaultMode)
{
  output->configureOutput(12, 3, 0, true, 40);
  std::string text = output->description();
  EXPECT_EQ(0u, text.find("output behaviour\n- hardware output function: 12, default output mode: 3"));
  EXPECT_NE(std::string::npos, text.find("- behaviour hardware name: 'output'"));
  EXPECT_EQ(3, output->effectiveOutputMode());
}

} // namespace
} // namespace ruk
