// Shade scenes: the defaults of the general shade, the jalousie and the awning by scene number, the
// slat angle saved into a scene and called again, and scene rows in a real store.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "recording_output_device.hpp"
#include "rukvdc/vdc_common/behaviours/lights/shadow_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/lights/shadow_scene.hpp"
#include "sqlite_cli.hpp"

namespace ruk {
namespace {

// Channel indexes of a shade: the position is channel 0 and the slat angle channel 1, the same
// indexes that sceneValue, hasSceneValueFlag and the recorded apply values use.
enum { positionIndex, angleIndex };

// Picks the scene settings class a test shade is built with; each one gives its own default
// scenes.
enum ShadeKind { generalShade, jalousie, awning };

// One row of the default-scene table: name becomes the test name suffix, value is the expected
// position in percent and dontCare the expected flag of the scene as a whole.
struct ShadowDefaultCase
{
  const char* name;
  ShadeKind kind;
  SceneNumber sceneNo;
  double value;
  bool dontCare;
};

class ShadowDefaultSceneTest : public OutputDeviceFixture, public ::testing::WithParamInterface<ShadowDefaultCase>
{
protected:
  // Builds a "shade" device whose settings match the kind; generalShade takes the default branch
  // and gets the plain ShadowDeviceSettings.
  RecordingOutputDevicePtr shade(ShadeKind kind)
  {
    switch (kind) {
      case jalousie: return newDevice<ShadowBehaviour, ShadowJalousieDeviceSetting>("shade");
      case awning: return newDevice<ShadowBehaviour, ShadowAwningDeviceSetting>("shade");
      default: return newDevice<ShadowBehaviour, ShadowDeviceSettings>("shade");
    }
  }
};

// Checks each default scene: the position and whole-scene dontCare vary by kind and number, while
// the angle is always 0 and flagged dontCare, and a fresh default is never dirty.
TEST_P(ShadowDefaultSceneTest, DefaultsByKindAndNumber)
{
  RecordingOutputDevicePtr device = shade(GetParam().kind);
  ShadowScenePtr defaults = boost::dynamic_pointer_cast<ShadowScene>(
    device->getSceneDeviceSettings()->getScene(GetParam().sceneNo));
  ASSERT_TRUE(defaults);
  EXPECT_DOUBLE_EQ(GetParam().value, defaults->sceneValue(positionIndex));
  EXPECT_EQ(GetParam().dontCare, defaults->isDontCare());
  // default scenes never tilt the slats
  EXPECT_DOUBLE_EQ(0, defaults->sceneValue(angleIndex));
  EXPECT_TRUE(defaults->hasSceneValueFlag(angleIndex, sceneValueFlagDontCare));
  EXPECT_FALSE(defaults->hasSceneValueFlag(positionIndex, sceneValueFlagDontCare));
  EXPECT_FALSE(defaults->isDirty());
}

// A scene that is left alone can still carry a position value, as the awning's scene 79 shows with
// 100 and dontCare; scene 18 keeps its own 50, and numbers past the table, such as 90, open.
INSTANTIATE_TEST_SUITE_P(Scenes, ShadowDefaultSceneTest, ::testing::Values(
  ShadowDefaultCase{"Off", generalShade, 0, 0, false},
  ShadowDefaultCase{"On", generalShade, 5, 100, false},
  ShadowDefaultCase{"Preset2Opens", generalShade, 20, 100, false},
  ShadowDefaultCase{"Preset29Opens", jalousie, 29, 100, false},
  ShadowDefaultCase{"OtherPresetKeepsItsValue", generalShade, 18, 50, false},
  ShadowDefaultCase{"CleaningOpens", awning, 65, 100, false},
  ShadowDefaultCase{"BeyondTheTableOpens", generalShade, 90, 100, false},
  ShadowDefaultCase{"GeneralLeaves86", generalShade, 86, 0, true},
  ShadowDefaultCase{"JalousieOpensFor86", jalousie, 86, 100, false},
  ShadowDefaultCase{"AwningOpensFor86", awning, 86, 100, false},
  ShadowDefaultCase{"GeneralLeaves68", generalShade, 68, 0, true},
  ShadowDefaultCase{"JalousieLeaves68", jalousie, 68, 0, true},
  ShadowDefaultCase{"AwningOpensFor68", awning, 68, 100, false},
  ShadowDefaultCase{"AwningOpensFor72", awning, 72, 100, false},
  ShadowDefaultCase{"JalousieLeaves72", jalousie, 72, 0, true},
  ShadowDefaultCase{"Leaves79", awning, 79, 100, true}),
  [](const ::testing::TestParamInfo<ShadowDefaultCase>& info) { return std::string(info.param.name); });

class ShadowSceneTest : public OutputDeviceFixture
{
protected:
  // Every scene test runs on a jalousie, so its scenes are ShadowJalousieScenes; blind is the
  // device's ShadowBehaviour output.
  void SetUp() override
  {
    OutputDeviceFixture::SetUp();
    device = newDevice<ShadowBehaviour, ShadowJalousieDeviceSetting>("jalousie");
    blind = outputOf<ShadowBehaviour>(device);
  }

  // Releases the behaviour before the device that owns it, then lets the fixture tear down the
  // rest.
  void TearDown() override
  {
    blind.reset();
    device.reset();
    OutputDeviceFixture::TearDown();
  }

  RecordingOutputDevicePtr device;
  ShadowBehaviourPtr blind;
};

// Saving scene 17 takes both synced channel values, 30 and 40, and clears the angle's dontCare
// flag, so the saved angle is applied on a later call.
TEST_F(ShadowSceneTest, SavedSlatAngleIsCalledAgainAndStored)
{
  blind->getPositionChannel()->syncChannelValue(30, true);
  blind->getAngleChannel()->syncChannelValue(40, true);
  device->saveScene(17);
  KvScenePtr saved = device->getSceneDeviceSettings()->getScene(17);
  EXPECT_DOUBLE_EQ(30, saved->sceneValue(positionIndex));
  EXPECT_DOUBLE_EQ(40, saved->sceneValue(angleIndex));
  EXPECT_FALSE(saved->hasSceneValueFlag(angleIndex, sceneValueFlagDontCare));

  device->callScene(5, false);
  EXPECT_DOUBLE_EQ(100, device->applies.back().values[positionIndex]);
  // A NaN in the recorded apply means the channel was not set by the call.
  EXPECT_TRUE(std::isnan(device->applies.back().values[angleIndex]));   // default scenes leave the slats
  device->callScene(17, false);
  EXPECT_NEAR(30, device->applies.back().values[positionIndex], 0.01);
  EXPECT_NEAR(40, device->applies.back().values[angleIndex], 0.01);

  // A new device loaded from the same store; the cast to ShadowJalousieScene shows the jalousie
  // settings rebuild the stored scene with its own type.
  RecordingOutputDevicePtr fresh = reloaded<ShadowBehaviour, ShadowJalousieDeviceSetting>(device, "jalousie");
  ShadowScenePtr loaded = boost::dynamic_pointer_cast<ShadowJalousieScene>(fresh->getSceneDeviceSettings()->getScene(17));
  ASSERT_TRUE(loaded);
  EXPECT_DOUBLE_EQ(40, loaded->getAngle());
  EXPECT_DOUBLE_EQ(30, loaded->getValue());
  EXPECT_FALSE(loaded->hasSceneValueFlag(angleIndex, sceneValueFlagDontCare));
  // The position is stored in the brightness column, next to the angle.
  EXPECT_EQ("17|30.0|40.0", sqliteCli(storePath(), "SELECT sceneNo, brightness, angle FROM ShadowScenes;"));
}

// Writes only the angle of scene 33 through the property tree, naming the channel by its type
// identifier with API version 3; error stays null on success.
TEST_F(ShadowSceneTest, AngleOfASceneIsWrittenByChannelType)
{
  ErrorPtr error;
  accessTree(*device, accessWrite,
    jsonParams("{\"scenes\":{\"33\":{\"channels\":{\"shadeOpeningAngleOutside\":{\"value\":25,\"dontCare\":false}}}}}"), 3,
    &error);
  ASSERT_EQ(nullptr, error);
  ShadowScenePtr written = boost::dynamic_pointer_cast<ShadowScene>(device->getSceneDeviceSettings()->getScene(33));
  EXPECT_DOUBLE_EQ(25, written->getAngle());
  EXPECT_DOUBLE_EQ(100, written->getValue());   // the position is left alone
  EXPECT_FALSE(written->hasSceneValueFlag(angleIndex, sceneValueFlagDontCare));
  // The written angle takes effect when scene 33 is called.
  device->callScene(33, false);
  EXPECT_NEAR(25, device->applies.back().values[angleIndex], 0.01);
}

} // namespace
} // namespace ruk
