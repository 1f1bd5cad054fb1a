// The channel-less output of single devices: its hardware description, its rows and the model
// features it answers for the device.

#include "rukvdc/vdc_common/behaviours/action_output_behaviour.hpp"

#include <gtest/gtest.h>

#include "single_device_test_support.hpp"
#include "test_output_device.hpp"

namespace ruk {
namespace {

class ActionOutputTest : public SingleDeviceFixture
{
protected:
  // The static_cast relies on the fixture's device having an ActionOutputBehaviour as its output;
  // DescribesAnOutputWithoutChannels checks this with a dynamic cast.
  ActionOutputBehaviour& output() { return static_cast<ActionOutputBehaviour&>(*device->getOutput()); }
};

TEST_F(ActionOutputTest, DescribesAnOutputWithoutChannels)
{
  ASSERT_TRUE(boost::dynamic_pointer_cast<ActionOutputBehaviour>(device->getOutput()));
  EXPECT_EQ(behaviourActionOutput, output().getType());
  EXPECT_STREQ("actionOutput", output().getTypeName());
  // Function 127 and the disabled mode come from the constructor's configureOutput call.
  EXPECT_EQ(127, output().getOutputFunction());
  EXPECT_EQ(0, output().getOutputUsage());
  EXPECT_EQ(outputModeDisabled, output().effectiveOutputMode());
  EXPECT_EQ(0, device->channelCount());
  EXPECT_EQ(0, output().descriptionCount());
  EXPECT_EQ(0, output().settingsCount());
  EXPECT_EQ(0, output().stateCount());
}

TEST_F(ActionOutputTest, ShowsOnlyTheRowsEveryBehaviourHas)
{
  // Reads the three output rows at depth 3: with all three counts at 0, the settings come back
  // empty and the state holds only the error field.
  ApiValuePtr answer = accessTree(*device, accessRead, jsonValue(R"({"outputDescription":null,"outputSettings":null,
    "outputState":null})"), 3);
  EXPECT_EQ(R"({"name":"output","type":"actionOutput","kvIndex":0,"x-ruk-behaviourType":"actionOutput"})",
    memberText(answer, {"outputDescription"}));
  EXPECT_EQ("{}", memberText(answer, {"outputSettings"}));
  EXPECT_EQ(R"({"error":0})", memberText(answer, {"outputState"}));
}

struct FeatureCase
{
  ModelFeature feature;
  // tristateUndecided here means the output leaves the answer to the device.
  Tristate output;          // the output's own answer
  Tristate device;          // what the device answers
};

class ActionOutputFeatureTest : public ActionOutputTest, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(ActionOutputFeatureTest, OutputDecidesOnlyTheChannelFeatures)
{
  // The output says no only for blink, outmodegeneric and outvalue8; for the other features it
  // stays undecided and the device's own answer stands, for example yes for dontcare, no for
  // pushbutton and undecided for transt.
  EXPECT_EQ(GetParam().output, output().featureEnabled(GetParam().feature));
  EXPECT_EQ(GetParam().device, device->featureEnabled(GetParam().feature));
}

INSTANTIATE_TEST_SUITE_P(Features, ActionOutputFeatureTest, ::testing::Values(
  FeatureCase{modelFeatureBlink, tristateNo, tristateNo},
  FeatureCase{modelFeatureOutmodegeneric, tristateNo, tristateNo},
  FeatureCase{modelFeatureOutvalue8, tristateNo, tristateNo},
  FeatureCase{modelFeatureDontcare, tristateUndecided, tristateYes},
  FeatureCase{modelFeatureHighlevel, tristateUndecided, tristateYes},
  FeatureCase{modelFeatureJokerconfig, tristateUndecided, tristateYes},
  FeatureCase{modelFeatureTranst, tristateUndecided, tristateUndecided},
  FeatureCase{modelFeaturePushbutton, tristateUndecided, tristateNo}),
  [](const ::testing::TestParamInfo<FeatureCase>& info) { return std::string(modelFeatureName(info.param.feature)); });

TEST_F(ActionOutputTest, SceneWithoutActionCommandLoadsNoChannels)
{
  // Scene 5 carries no action command: none of the three actions is invoked and no channel waits
  // to be applied.
  device->callScene(5, false);
  loop.advanceTestClock(100 * MilliSecond);
  for (const char* id : {"start", "stop", "clean-filter"}) EXPECT_TRUE(device->action(id)->calls.empty()) << id;
  EXPECT_FALSE(device->needsToApplyChannels());
  EXPECT_TRUE(device->getUndoCapture());   // the call went through the output
}

} // namespace
} // namespace ruk
