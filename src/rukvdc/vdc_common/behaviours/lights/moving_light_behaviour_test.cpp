// The moving light: its two position channels behind the colour channels, scenes that leave the beam
// alone until positions are saved into them, and their rows in a real store.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "recording_output_device.hpp"
#include "rukvdc/vdc_common/behaviours/lights/moving_light_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/lights/moving_light_scene.hpp"
#include "sqlite_cli.hpp"

namespace ruk {
namespace {

// These are the position channel indexes on a full colour light (ctOnly false). The six inherited
// channels come first, then hPos and vPos in the order the constructor adds them.
enum { hPosIndex = 6, vPosIndex = 7 };

class MovingLightTest : public OutputDeviceFixture
{
protected:
  void SetUp() override
  {
    OutputDeviceFixture::SetUp();
    device = newDevice<MovingLightBehaviour, MovingLightDeviceSettings>("spot", false);
    light = outputOf<MovingLightBehaviour>(device);
  }

  void TearDown() override
  {
    // Drops the test's references before the fixture's own teardown.
    light.reset();
    device.reset();
    OutputDeviceFixture::TearDown();
  }

  // Returns null when the device's scene for that number is not a MovingLightScene.
  MovingLightScenePtr scene(SceneNumber sceneNo)
  {
    return boost::dynamic_pointer_cast<MovingLightScene>(device->getSceneDeviceSettings()->getScene(sceneNo));
  }

  /// Points the beam, as the vkVM's channel writes and the device's apply would.
  void point(double horizontal, double vertical)
  {
    // With a transition time of 0 the beam jumps straight to the new position.
    light->getHPos()->setChannelValue(horizontal, 0, false);
    light->getVPos()->setChannelValue(vertical, 0, false);
    device->requestApplyingChannels(SimpleCallback(), false);
  }

  RecordingOutputDevicePtr device;
  MovingLightBehaviourPtr light;
};

TEST_F(MovingLightTest, PositionsFollowTheColourChannels)
{
  // There are eight channels: the six of the colour light and the two positions.
  ASSERT_EQ(8, device->channelCount());
  EXPECT_EQ("hPos", device->channelAt(hPosIndex, false)->getApiId(3));
  EXPECT_EQ(193, device->channelAt(hPosIndex, false)->getChannelType());
  EXPECT_EQ("vPos", device->channelAt(vPosIndex, false)->getApiId(3));
  EXPECT_EQ(192, device->channelAt(vPosIndex, false)->getChannelType());
  EXPECT_DOUBLE_EQ(0.01, light->getHPos()->getResolution());
  EXPECT_EQ("MovingColorLight", light->displayTypeName());
  EXPECT_EQ(tristateYes, device->featureEnabled(modelFeatureOutputchannels));
  // With ctOnly the inherited part has only two channels, so hPos moves down to index 2.
  RecordingOutputDevicePtr white = newDevice<MovingLightBehaviour, MovingLightDeviceSettings>("white", true);
  EXPECT_EQ("hPos", white->channelAt(2, false)->getApiId(3));   // behind brightness and colour temperature
}

TEST_F(MovingLightTest, DefaultScenesLeaveTheBeamWhereItIs)
{
  point(30, 70);
  for (SceneNumber sceneNo : {0, 5, 17, 65, 90}) {
    MovingLightScenePtr defaults = scene(sceneNo);
    // The defaults carry don't-care for both positions. Because setDefaultSceneValues clears
    // dirty, these scenes are not marked dirty.
    EXPECT_TRUE(defaults->hasSceneValueFlag(hPosIndex, sceneValueFlagDontCare)) << int(sceneNo);
    EXPECT_TRUE(defaults->hasSceneValueFlag(vPosIndex, sceneValueFlagDontCare)) << int(sceneNo);
    EXPECT_FALSE(defaults->isDirty());
  }
  device->callScene(17, false);
  // The recorded apply holds NaN at both position indexes, and the channel keeps the 30 that point
  // set.
  EXPECT_TRUE(std::isnan(device->applies.back().values[hPosIndex]));
  EXPECT_TRUE(std::isnan(device->applies.back().values[vPosIndex]));
  EXPECT_DOUBLE_EQ(30, light->getHPos()->getChannelValue());
}

TEST_F(MovingLightTest, SavedPositionsMoveTheBeamWhenCalledAndSurviveAReload)
{
  point(30, 70);
  // Saving runs channelsToScene, which stores 30 and 70 and clears the don't-care flags.
  device->saveScene(18);
  MovingLightScenePtr saved = scene(18);
  EXPECT_DOUBLE_EQ(30, saved->sceneValue(hPosIndex));
  EXPECT_DOUBLE_EQ(70, saved->sceneValue(vPosIndex));
  EXPECT_FALSE(saved->hasSceneValueFlag(hPosIndex, sceneValueFlagDontCare));
  // Moves the beam away so that the call below has to bring it back.
  point(90, 10);
  device->callScene(18, false);
  EXPECT_DOUBLE_EQ(30, device->applies.back().values[hPosIndex]);
  EXPECT_DOUBLE_EQ(70, device->applies.back().values[vPosIndex]);
  EXPECT_EQ(100 * MilliSecond, device->applies.back().transitions[hPosIndex]);   // the scene's effect 1

  // Builds a new device from the same store, so the scene must come back from its
  // MovingLightScenes row.
  RecordingOutputDevicePtr fresh = reloaded<MovingLightBehaviour, MovingLightDeviceSettings>(device, "spot", false);
  MovingLightScenePtr loaded =
    boost::dynamic_pointer_cast<MovingLightScene>(fresh->getSceneDeviceSettings()->getScene(18));
  ASSERT_TRUE(loaded);
  EXPECT_DOUBLE_EQ(30, loaded->getHPos());
  EXPECT_DOUBLE_EQ(70, loaded->getVPos());
  EXPECT_FALSE(loaded->hasSceneValueFlag(vPosIndex, sceneValueFlagDontCare));
  // The light never entered a colour mode, so the scene was saved with none.
  EXPECT_EQ(colorLightModeNone, loaded->getColorMode());
  EXPECT_EQ("30.0|70.0", sqliteCli(storePath(), "SELECT hPos, vPos FROM MovingLightScenes WHERE sceneNo=18;"));
}

TEST_F(MovingLightTest, WritingOnePositionOfASceneLeavesTheOther)
{
  ErrorPtr error;
  // Writes only the hPos value of scene 20, through the property tree.
  accessTree(*device, accessWrite, jsonParams("{\"scenes\":{\"20\":{\"channels\":{\"hPos\":{\"value\":42.5}}}}}"), 3, &error);
  ASSERT_EQ(nullptr, error);
  MovingLightScenePtr written = scene(20);
  EXPECT_DOUBLE_EQ(42.5, written->getHPos());
  // The unwritten position and the colour keep the scene's defaults: 0 for vPos, and colour
  // temperature mode at 370 mired.
  EXPECT_DOUBLE_EQ(0, written->getVPos());
  EXPECT_EQ(colorLightModeCt, written->getColorMode());
  EXPECT_DOUBLE_EQ(370, written->getXOrHueOrCt());
}

TEST_F(MovingLightTest, PositionTransitionsAndAppliedMarks)
{
  point(10, 20);
  // Starts one-second transitions from 10 to 50 and from 20 to 100.
  light->getHPos()->setChannelValue(50, Second, false);
  light->getVPos()->setChannelValue(100, Second, false);
  EXPECT_TRUE(light->positionTransitionStep(0));
  EXPECT_TRUE(light->positionTransitionStep(0.25));
  // A quarter of the way along: 10 + 0.25 × 40 = 20 and 20 + 0.25 × 80 = 40.
  EXPECT_NEAR(20, light->getHPos()->transitionalValue(), 1e-9);
  EXPECT_NEAR(40, light->getVPos()->transitionalValue(), 1e-9);
  // A step of 1 takes both channels to their targets, so no transition runs on.
  EXPECT_FALSE(light->positionTransitionStep(1));
  light->appliedPosition();
  // appliedPosition cleared the pending apply on both channels.
  EXPECT_FALSE(light->getHPos()->needsApplying());
  EXPECT_FALSE(light->getVPos()->needsApplying());
}

} // namespace
} // namespace ruk
