// The colour light: its channels, colour modes and the channels derived from the active mode, the
// read-outs in every mode against the colour conversions, its scenes by channel type with their
// defaults and dontCare flags, and scene calls, saves and rows in a real store.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_output_device.hpp"
#include "rukutils/colour_conversions.hpp"
#include "rukvdc/vdc_common/behaviours/lights/color_light_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/lights/color_light_scene.hpp"
#include "sqlite_cli.hpp"

namespace ruk {
namespace {

// channel indexes of a full colour light
enum { brightnessIndex, hueIndex, saturationIndex, ctIndex, xIndex, yIndex };

// Each test gets a full colour light (ctOnly false) named "colour" with ColorLightDeviceSettings;
// light is the same device's output seen as a ColorLightBehaviour, so both pointers reach one
// object graph.
class ColorLightTest : public OutputDeviceFixture
{
protected:
  void SetUp() override
  {
    OutputDeviceFixture::SetUp();
    // With ctOnly false the light has six channels, in the order of the index enum above.
    device = newDevice<ColorLightBehaviour, ColorLightDeviceSettings>("colour", false);
    light = outputOf<ColorLightBehaviour>(device);
  }

  // The test's references to the output and then the device are dropped before the fixture's own
  // teardown runs.
  void TearDown() override
  {
    light.reset();
    device.reset();
    OutputDeviceFixture::TearDown();
  }

  // Null when the device's scene of that number is not a ColorLightScene, since the cast is a
  // dynamic one.
  ColorLightScenePtr scene(SceneNumber sceneNo)
  {
    return boost::dynamic_pointer_cast<ColorLightScene>(device->getSceneDeviceSettings()->getScene(sceneNo));
  }

  /// Puts the light into a colour mode with the two values (one for colour temperature).
  void enterMode(ColorMode mode, double first, double second = 0)
  {
    // A throwaway scene numbered 17 that is never stored: default values first, then the mode and
    // the two slots are overwritten, and markColorChannelsDontCare lets only that mode's channels
    // count before the scene is loaded and applied.
    ColorLightScenePtr colour(new ColorLightScene(*device->getSceneDeviceSettings(), 17));
    colour->setDefaultSceneValues(17);
    colour->setColorMode(mode);
    colour->setXOrHueOrCt(first);
    colour->setYOrSat(second);
    light->markColorChannelsDontCare(colour);
    light->channelsFromScene(colour);
    device->requestApplyingChannels(SimpleCallback(), false);
  }

  // Null on success; the 3 is passed as accessTree's version argument, as getApiId(3) is
  // elsewhere.
  ErrorPtr write(const char* query)
  {
    ErrorPtr error;
    accessTree(*device, accessWrite, jsonParams(query), 3, &error);
    return error;
  }

  RecordingOutputDevicePtr device;
  ColorLightBehaviourPtr light;
};

// API ids in channel index order, so the expected vectors also check the index enum.
std::vector<std::string> channelIds(const Device& device)
{
  std::vector<std::string> ids;
  for (int i = 0; i < device.channelCount(); i++) ids.push_back(device.channelAt(i, false)->getApiId(3));
  return ids;
}

// MARK: structure

TEST_F(ColorLightTest, FullColourLightHasSixChannels)
{
  EXPECT_EQ((std::vector<std::string>{"brightness", "hue", "saturation", "colortemp", "x", "y"}), channelIds(*device));
  EXPECT_EQ(4, light->getOutputFunction());
  EXPECT_EQ(tristateYes, device->featureEnabled(modelFeatureOutputchannels));
  EXPECT_EQ(tristateYes, device->featureEnabled(modelFeatureTranst));
  EXPECT_EQ("light", std::string(light->behaviourTypeIdentifier()));
  EXPECT_EQ("ColorLight", light->displayTypeName());
}

// A tunable-white light: only brightness and colortemp exist, so colortemp sits at index 1.
TEST_F(ColorLightTest, ColourTemperatureLightHasTwoChannelsAndFlagsOnlyItsOwn)
{
  RecordingOutputDevicePtr white = newDevice<ColorLightBehaviour, ColorLightDeviceSettings>("white", true);
  EXPECT_EQ((std::vector<std::string>{"brightness", "colortemp"}), channelIds(*white));
  EXPECT_EQ(3, white->getOutput()->getOutputFunction());
  for (SceneNumber sceneNo : {0, 5, 17, 65}) {
    // The default scenes are in colour temperature mode, so the light's only colour channel keeps
    // counting and none of the masked bits is set.
    KvScenePtr defaults = white->getSceneDeviceSettings()->getScene(sceneNo);
    // no per-channel flag at all: colour temperature is the mode of the default scenes
    EXPECT_EQ(0u, defaults->getSceneFlags() & 0xFFFFFF00) << int(sceneNo);
  }
  // This scene never gets default values, so the only flag set is the one
  // markColorChannelsDontCare adds: the per-channel dontCare bit shifted to index 1, because
  // colortemp is not of the hue/saturation mode.
  ColorLightScenePtr hsb(new ColorLightScene(*white->getSceneDeviceSettings(), 17));
  hsb->setColorMode(colorLightModeHueSaturation);
  outputOf<ColorLightBehaviour>(white)->markColorChannelsDontCare(hsb);
  EXPECT_EQ(uint32_t(sceneFlagChannelDontCare << 1), hsb->getSceneFlags());
}

// MARK: scenes

struct DefaultSceneCase
{
  SceneNumber sceneNo;
  double mired;
};

class ColorDefaultSceneTest : public ColorLightTest, public ::testing::WithParamInterface<DefaultSceneCase> {};

TEST_P(ColorDefaultSceneTest, DefaultsAreColourTemperature)
{
  // setDefaultSceneValues picks the mired and clears dirty; hue reads 0 because it is outside the
  // scene's mode.
  ColorLightScenePtr defaults = scene(GetParam().sceneNo);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(colorLightModeCt, defaults->getColorMode());
  EXPECT_DOUBLE_EQ(GetParam().mired, defaults->sceneValue(ctIndex));
  EXPECT_DOUBLE_EQ(0, defaults->sceneValue(hueIndex));
  EXPECT_FALSE(defaults->isDirty());
  for (int index : {hueIndex, saturationIndex, xIndex, yIndex}) {
    EXPECT_TRUE(defaults->hasSceneValueFlag(index, sceneValueFlagDontCare)) << index;
  }
  EXPECT_FALSE(defaults->hasSceneValueFlag(ctIndex, sceneValueFlagDontCare));
  EXPECT_FALSE(defaults->hasSceneValueFlag(brightnessIndex, sceneValueFlagDontCare));
}

// Scenes 65 and 76 default to 153 mired, all others here to 370.
INSTANTIATE_TEST_SUITE_P(Numbers, ColorDefaultSceneTest, ::testing::Values(
  DefaultSceneCase{5, 370}, DefaultSceneCase{65, 153}, DefaultSceneCase{76, 153}, DefaultSceneCase{0, 370},
  DefaultSceneCase{200, 370}));

TEST_F(ColorLightTest, WritingAChannelOfAnotherModeSwitchesTheScene)
{
  // Writing hue and saturation through the property tree goes through setSceneValue, which
  // switches scene 17 to hue/saturation; colortemp then reads 0 as a channel of another mode.
  ASSERT_EQ(nullptr, write("{\"scenes\":{\"17\":{\"channels\":{\"hue\":{\"value\":200},\"saturation\":{\"value\":80}}}}}"));
  ColorLightScenePtr hsb = scene(17);
  EXPECT_EQ(colorLightModeHueSaturation, hsb->getColorMode());
  EXPECT_DOUBLE_EQ(200, hsb->sceneValue(hueIndex));
  EXPECT_DOUBLE_EQ(0, hsb->sceneValue(ctIndex));
  // Writing only y switches to CIE xy: 0.4 replaces saturation 80 in the shared second slot, and x
  // now reads the hue 200 still held in the first slot.
  ASSERT_EQ(nullptr, write("{\"scenes\":{\"17\":{\"channels\":{\"y\":{\"value\":0.4}}}}}"));
  EXPECT_EQ(colorLightModeXY, hsb->getColorMode());
  EXPECT_DOUBLE_EQ(0.4, hsb->getYOrSat());   // the saturation's slot
  EXPECT_DOUBLE_EQ(200, hsb->sceneValue(xIndex));
  EXPECT_DOUBLE_EQ(0, hsb->sceneValue(saturationIndex));
  EXPECT_DOUBLE_EQ(75, hsb->sceneValue(brightnessIndex));
}

TEST_F(ColorLightTest, SavedColourIsCalledAgainAndSurvivesAReload)
{
  // Brightness is synced as if the hardware had reported it, while hue and saturation are set
  // without applying, so they are pending and deriveColorMode selects hue/saturation.
  light->getBrightness()->syncChannelValue(60, true);
  light->getHue()->setChannelValue(200, 0, false);
  light->getSaturation()->setChannelValue(80, 0, false);
  ASSERT_TRUE(light->deriveColorMode());
  device->requestApplyingChannels(SimpleCallback(), false);
  // saveScene writes the light's channels into scene 17, marking the channels of other modes
  // dontCare.
  device->saveScene(17);
  ColorLightScenePtr saved = scene(17);
  EXPECT_EQ(colorLightModeHueSaturation, saved->getColorMode());
  EXPECT_FALSE(saved->hasSceneValueFlag(hueIndex, sceneValueFlagDontCare));
  EXPECT_TRUE(saved->hasSceneValueFlag(ctIndex, sceneValueFlagDontCare));

  device->callScene(5, false);
  EXPECT_EQ(colorLightModeCt, light->getColorMode());
  // Scene 5 is warm white at 370 mired; the hue column of the recorded apply is NaN, since hue is
  // not of that mode.
  EXPECT_DOUBLE_EQ(370, device->applies.back().values[ctIndex]);
  EXPECT_TRUE(std::isnan(device->applies.back().values[hueIndex]));
  device->callScene(17, false);
  EXPECT_EQ(colorLightModeHueSaturation, light->getColorMode());
  EXPECT_NEAR(200, device->applies.back().values[hueIndex], 1e-9);
  EXPECT_NEAR(80, device->applies.back().values[saturationIndex], 1e-9);
  // Brightness comes back only to within 0.2, half the channel's resolution of 100/255 ≈ 0.39.
  EXPECT_NEAR(60, device->applies.back().values[brightnessIndex], 0.2);
  // 100 ms is what transitionTimeFromDimTime gives for code 15: exponent 0, mantissa 15, 3125 µs ×
  // 32.
  EXPECT_EQ(100 * MilliSecond, device->applies.back().transitions[hueIndex]);   // effect 1 of scene 17

  // A new device built from the same store: scene 17 must come back from its ColorLightScenes row,
  // which holds the mode number and the two slots.
  RecordingOutputDevicePtr fresh = reloaded<ColorLightBehaviour, ColorLightDeviceSettings>(device, "colour", false);
  ColorLightScenePtr loaded =
    boost::dynamic_pointer_cast<ColorLightScene>(fresh->getSceneDeviceSettings()->getScene(17));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(colorLightModeHueSaturation, loaded->getColorMode());
  EXPECT_DOUBLE_EQ(200, loaded->getXOrHueOrCt());
  EXPECT_DOUBLE_EQ(80, loaded->getYOrSat());
  EXPECT_TRUE(loaded->hasSceneValueFlag(xIndex, sceneValueFlagDontCare));
  EXPECT_FALSE(loaded->hasSceneValueFlag(saturationIndex, sceneValueFlagDontCare));
  EXPECT_EQ("1|200.0|80.0", sqliteCli(storePath(), "SELECT colorMode, XOrHueOrCt, YOrSat FROM ColorLightScenes;"));
}

TEST_F(ColorLightTest, UnknownSceneModeLeavesTheLightWithoutColour)
{
  // Mode 7 is none of the named modes; after colour temperature was active, such a scene leaves
  // the light in mode none.
  enterMode(colorLightModeCt, 300);
  enterMode(static_cast<ColorMode>(7), 1, 2);
  EXPECT_EQ(colorLightModeNone, light->getColorMode());
}

// MARK: colour modes and read-outs

struct ReadOutCase
{
  const char* name;
  ColorMode mode;
  double first;
  double second;
};

class ColorReadOutTest : public ColorLightTest, public ::testing::WithParamInterface<ReadOutCase> {};

// The expected values come straight from the conversion functions: xyV of the active mode, then
// mired and HSV derived from it unless they are the active mode's own; saturation is a fraction
// there but a percentage on the light.
TEST_P(ColorReadOutTest, EachModeReadsOutThroughTheConversions)
{
  const ReadOutCase& c = GetParam();
  enterMode(c.mode, c.first, c.second);
  ASSERT_EQ(c.mode, light->getColorMode());
  Row3 xyV = {0, 0, 1};
  if (c.mode == colorLightModeHueSaturation) HSVtoxyV({c.first, c.second / 100, 1}, xyV);
  if (c.mode == colorLightModeXY) xyV = {c.first, c.second, 1};
  if (c.mode == colorLightModeCt) CTtoxyV(c.first, xyV);
  double expectedMired = c.first;
  if (c.mode != colorLightModeCt) xyVtoCT(xyV, expectedMired);
  Row3 HSV = {c.first, c.second / 100, 1};
  if (c.mode != colorLightModeHueSaturation) xyVtoHSV(xyV, HSV);

  // Seeded with -1 so a getter that left an output untouched would fail the comparison.
  double x = -1, y = -1, mired = -1, hue = -1, saturation = -1;
  ASSERT_TRUE(light->getCIExy(x, y));
  ASSERT_TRUE(light->getCT(mired));
  ASSERT_TRUE(light->getHSV(hue, saturation));
  EXPECT_NEAR(xyV[0], x, 1e-9);
  EXPECT_NEAR(xyV[1], y, 1e-9);
  EXPECT_NEAR(expectedMired, mired, 1e-9);
  EXPECT_NEAR(HSV[0], hue, 1e-9);
  EXPECT_NEAR(HSV[1] * 100, saturation, 1e-9);

  // the channels of the other modes are filled from the active one when read
  double mode2[] = {light->getCieX()->getComputedChannelValue(), light->getCieY()->getComputedChannelValue()};
  if (c.mode != colorLightModeXY) {
    EXPECT_NEAR(xyV[0], mode2[0], 1e-9);
    EXPECT_NEAR(xyV[1], mode2[1], 1e-9);
  }
  if (c.mode != colorLightModeCt) {
    // The derived colortemp channel holds the conversion's mired clamped to 100…1000, so the CIE
    // cases far from white are expected at a bound.
    EXPECT_NEAR(std::min(std::max(expectedMired, 100.0), 1000.0), light->getCt()->getComputedChannelValue(), 1e-9);
  }
  if (c.mode != colorLightModeHueSaturation) {
    EXPECT_NEAR(HSV[0], light->getHue()->getComputedChannelValue(), 1e-9);
    EXPECT_NEAR(HSV[1] * 100, light->getSaturation()->getComputedChannelValue(), 1e-9);
  }
}

// Two cases per mode; the name field becomes the test name through the lambda.
INSTANTIATE_TEST_SUITE_P(Modes, ColorReadOutTest, ::testing::Values(
  ReadOutCase{"HueSaturationGreen", colorLightModeHueSaturation, 120, 100},
  ReadOutCase{"HueSaturationPastel", colorLightModeHueSaturation, 300, 30},
  ReadOutCase{"CieXY", colorLightModeXY, 0.3, 0.6},
  ReadOutCase{"CieWarm", colorLightModeXY, 0.5, 0.41},
  ReadOutCase{"WarmWhite", colorLightModeCt, 370, 0},
  ReadOutCase{"ColdWhite", colorLightModeCt, 153, 0}),
  [](const ::testing::TestParamInfo<ReadOutCase>& info) { return std::string(info.param.name); });

TEST_F(ColorLightTest, ReadingHueInWarmWhiteDerivesItFromTheColourTemperature)
{
  // Scene 5 puts the light into warm white at 370 mired.
  device->callScene(5, false);
  ASSERT_EQ(colorLightModeCt, light->getColorMode());
  // Reading hue through channelStates in colour temperature mode fills the other modes' channels,
  // so x and saturation hold the derived values afterwards, not only hue.
  ApiValuePtr states = accessTree(*device, accessRead, jsonParams("{\"channelStates\":{\"hue\":null}}"), 3);
  ASSERT_TRUE(states);
  Row3 xyV = {0, 0, 1};
  CTtoxyV(370, xyV);
  Row3 HSV = {0, 0, 0};
  xyVtoHSV(xyV, HSV);
  EXPECT_NEAR(HSV[0], states->get("channelStates")->get("hue")->get("value")->doubleValue(), 1e-9);
  EXPECT_NEAR(xyV[0], light->getCieX()->getChannelValue(), 1e-9);
  EXPECT_NEAR(HSV[1] * 100, light->getSaturation()->getChannelValue(), 1e-9);
}

TEST_F(ColorLightTest, LightWithoutColourModeReadsOutNothing)
{
  // In mode none every getter answers false and leaves its outputs untouched, and there is no
  // transition to step.
  double hue = 11, saturation = 22, x = 33, y = 44, mired = 55;
  EXPECT_FALSE(light->getHSV(hue, saturation));
  EXPECT_FALSE(light->getCIExy(x, y));
  EXPECT_FALSE(light->getCT(mired));
  EXPECT_EQ(11, hue);
  EXPECT_EQ(22, saturation);
  EXPECT_EQ(33, x);
  EXPECT_EQ(44, y);
  EXPECT_EQ(55, mired);
  EXPECT_FALSE(light->colorTransitionStep(0));
}

struct DeriveCase
{
  const char* name;
  bool ctOnly;
  // Channel types 2 to 6, used directly as indexes into byType, whose slots 0 and 1 are null.
  std::vector<int> pending;   // channel types with a new value
  bool selected;
  ColorMode mode;
};

class DeriveColorModeTest : public OutputDeviceFixture, public ::testing::WithParamInterface<DeriveCase> {};

TEST_P(DeriveColorModeTest, PendingChannelsSelectTheMode)
{
  RecordingOutputDevicePtr device =
    newDevice<ColorLightBehaviour, ColorLightDeviceSettings>("colour", GetParam().ctOnly);
  ColorLightBehaviourPtr light = outputOf<ColorLightBehaviour>(device);
  ChannelBehaviourPtr byType[] = {nullptr, nullptr, light->getHue(), light->getSaturation(), light->getCt(),
    light->getCieX(), light->getCieY()};
  // The minimum plus 0.5 is a value differing from the start, set with the apply flag so the
  // channel counts as pending.
  for (int type : GetParam().pending) byType[type]->setChannelValue(byType[type]->getMin() + 0.5, 0, true);
  EXPECT_EQ(GetParam().selected, light->deriveColorMode());
  EXPECT_EQ(GetParam().mode, light->getColorMode());
}

// Pending hue or saturation wins over x or y, and x or y over colour temperature; a ctOnly light's
// hue channel exists but its pending value selects nothing, and no pending channel leaves mode
// none with false.
INSTANTIATE_TEST_SUITE_P(Pending, DeriveColorModeTest, ::testing::Values(
  DeriveCase{"Hue", false, {2}, true, colorLightModeHueSaturation},
  DeriveCase{"CieY", false, {6}, true, colorLightModeXY},
  DeriveCase{"ColourTemperature", false, {4}, true, colorLightModeCt},
  DeriveCase{"HueBeforeCie", false, {5, 3}, true, colorLightModeHueSaturation},
  DeriveCase{"CieBeforeColourTemperature", false, {4, 5}, true, colorLightModeXY},
  DeriveCase{"Nothing", false, {}, false, colorLightModeNone},
  DeriveCase{"ColourTemperatureOnlyIgnoresHue", true, {2}, false, colorLightModeNone},
  DeriveCase{"ColourTemperatureOnly", true, {2, 4}, true, colorLightModeCt}),
  [](const ::testing::TestParamInfo<DeriveCase>& info) { return std::string(info.param.name); });

TEST_F(ColorLightTest, TransitionStepsAndAppliedMarksFollowTheActiveMode)
{
  // Starting at hue 100 and saturation 50, all four channels get one-second transitions; colortemp
  // is outside the active mode.
  enterMode(colorLightModeHueSaturation, 100, 50);
  light->getHue()->setChannelValue(200, Second, false);
  light->getSaturation()->setChannelValue(70, Second, false);
  light->getCt()->setChannelValue(500, Second, false);
  light->getBrightness()->setChannelValue(30, Second, false);
  // Step 0 starts the transitions; step 0.5 reaches the midpoint, hue 100→200 at 150 and
  // saturation 50→70 at 60, and the second 0.5 completes them, so false.
  EXPECT_TRUE(light->colorTransitionStep(0));
  EXPECT_TRUE(light->colorTransitionStep(0.5));
  EXPECT_NEAR(150, light->getHue()->transitionalValue(), 1e-9);
  EXPECT_NEAR(60, light->getSaturation()->transitionalValue(), 1e-9);
  EXPECT_FALSE(light->colorTransitionStep(0.5));
  // Only brightness and the active mode's channels are marked applied; colortemp's pending value
  // stays.
  light->appliedColorValues();
  EXPECT_FALSE(light->getHue()->needsApplying());
  EXPECT_FALSE(light->getSaturation()->needsApplying());
  EXPECT_FALSE(light->getBrightness()->needsApplying());
  EXPECT_TRUE(light->getCt()->needsApplying());   // not of the active mode
}

TEST_F(ColorLightTest, DescriptionNamesTheMode)
{
  enterMode(colorLightModeXY, 0.3, 0.3);
  // The header line comes from displayTypeName; the colour mode line must follow it directly.
  EXPECT_NE(std::string::npos, light->description().find("ColorLight behaviour\n- color mode = CIExy"));
}

} // namespace
} // namespace ruk
