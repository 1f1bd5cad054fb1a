// The light behaviour on a recording device: dim-time codes and scene effects, blinking on the test
// clock, the switching threshold, the PWM curve, scene calls and saves, and its settings in a real
// store.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "recording_output_device.hpp"
#include "rukvdc/vdc_common/behaviours/lights/light_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/lights/light_scene.hpp"
#include "sqlite_cli.hpp"

namespace ruk {
namespace {

// 100/255 ≈ 0.392 %, one step of the brightness scale; the description prints it rounded as 0.4.
constexpr double minDim = 100.0 / 255;   // a new light's minimum brightness

class LightTest : public OutputDeviceFixture
{
protected:
  void SetUp() override
  {
    OutputDeviceFixture::SetUp();
    // Each test gets a new light named "lamp" with LightDeviceSettings, so its default scenes are
    // LightScenes.
    device = newDevice<LightBehaviour, LightDeviceSettings>("lamp");
    light = outputOf<LightBehaviour>(device);
    light->configureOutput(1, 2, 0, true, -1);   // a dimmer
  }

  void TearDown() override
  {
    // Releases the test's references to the output and the device before the base fixture's own
    // teardown runs.
    light.reset();
    device.reset();
    OutputDeviceFixture::TearDown();
  }

  ErrorPtr write(const char* query)
  {
    ErrorPtr error;
    // Writes through the property tree; a null result means the write was accepted.
    accessTree(*device, accessWrite, jsonParams(query), 3, &error);
    return error;
  }

  ApiValuePtr readSetting(const char* name)
  {
    // A null value in the query asks for that one setting to be read back.
    std::string query = formatString("{\"outputSettings\":{\"%s\":null}}", name);
    return accessTree(*device, accessRead, jsonParams(query.c_str()), 3)->get("outputSettings")->get(name);
  }

  void setBrightness(double value)
  {
    // Syncs the channel as if the hardware had reported it, so no apply is recorded and each
    // test's apply count starts empty.
    light->getBrightness()->syncChannelValue(value, true);
  }

  /// Gives the scene the effect (through its properties, as the vkVM would).
  void setEffect(SceneNumber sceneNo, int effect, uint32_t param)
  {
    std::string query =
      formatString("{\"scenes\":{\"%d\":{\"effect\":%d,\"effectParam\":%u}}}", sceneNo, effect, param);
    ASSERT_EQ(nullptr, write(query.c_str()));
  }

  RecordingOutputDevicePtr device;
  LightBehaviourPtr light;
};

// MARK: dim times and effects

struct DimTimeCase
{
  uint8_t code;
  MicroSeconds time;
};

class DimTimeTest : public ::testing::TestWithParam<DimTimeCase> {};

TEST_P(DimTimeTest, CodeGivesTransitionTime)
{
  // Each code goes through (3125 << high nibble) × (low nibble + 17) µs: 0x68 gives 200000 × 25 =
  // 5 s, 0xA2 gives 3200000 × 19 = 60.8 s, and 0x00 gives the shortest, 3125 × 17 = 53125 µs.
  EXPECT_EQ(GetParam().time, LightBehaviour::transitionTimeFromDimTime(GetParam().code));
}

INSTANTIATE_TEST_SUITE_P(Codes, DimTimeTest, ::testing::Values(
  DimTimeCase{0x0F, 100 * MilliSecond},
  DimTimeCase{0x68, 5 * Second},
  DimTimeCase{0xA2, 60800 * MilliSecond},
  DimTimeCase{0x00, 53125},
  DimTimeCase{0xFF, 3276800 * MilliSecond}));

struct EffectCase
{
  const char* name;
  int effect;
  uint32_t param;
  double from;
  MicroSeconds transition;   // of the scene's value 75
};

class EffectTransitionTest : public LightTest, public ::testing::WithParamInterface<EffectCase> {};

TEST_P(EffectTransitionTest, SceneCallAppliesTheEffectsTransition)
{
  // Codes 15 (0x0F, 100 ms) up, 104 (0x68, 5 s) down and 0 (53125 µs) for the first alternative
  // up, so each case's expected time shows which code the effect picked.
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"dimTimeUp\":15,\"dimTimeDown\":104,\"dimTimeUpAlt1\":0}}"));
  // Starting at 30 makes the move to the scene's 75 rising, and starting at 90 makes it falling,
  // which selects the up or the down code.
  setBrightness(GetParam().from);
  setEffect(17, GetParam().effect, GetParam().param);
  device->callScene(17, false);
  ASSERT_FALSE(device->applies.empty());
  EXPECT_NEAR(75, device->applies.back().values[0], 0.2);
  EXPECT_EQ(GetParam().transition, device->applies.back().transitions[0]);
}

// Effect 5 takes its parameter as milliseconds in either direction; an effect number outside the
// known ones gets no transition at all.
INSTANTIATE_TEST_SUITE_P(Effects, EffectTransitionTest, ::testing::Values(
  EffectCase{"NoTransition", 0, 0, 30, 0},
  EffectCase{"DimTimeUp", 1, 0, 30, 100 * MilliSecond},
  EffectCase{"DimTimeDown", 1, 0, 90, 5 * Second},
  EffectCase{"AlternativeDimTime", 2, 0, 30, 53125},
  EffectCase{"CustomUp", 5, 1500, 30, 1500 * MilliSecond},
  EffectCase{"CustomDown", 5, 1500, 90, 1500 * MilliSecond},
  EffectCase{"UnknownEffect", 9, 0, 30, 0}),
  [](const ::testing::TestParamInfo<EffectCase>& info) { return std::string(info.param.name); });

// MARK: blinking

struct BlinkStep
{
  MicroSeconds at;    // since the scene call
  double value;
};

struct BlinkCase
{
  const char* name;
  uint32_t param;
  std::vector<BlinkStep> steps;   // after the scene's own apply
};

class BlinkTest : public LightTest, public ::testing::WithParamInterface<BlinkCase> {};

TEST_P(BlinkTest, AlternatesFullAndMinimumThenRestoresAndCompletes)
{
  setBrightness(30);
  // Effect 4 is the blink; the cases below give its parameter as count, duty and period, and 0
  // selects the defaults.
  setEffect(17, 4, GetParam().param);
  LogCapture log;
  MicroSeconds start = MainLoop::now();
  device->callScene(17, false);
  // the scene call completes with the blink
  if (GetParam().steps.size() > 1) {
    // A blink with a single step may end without a timer wait, so the pending completion is only
    // checked for longer blinks.
    ASSERT_EQ(0, log.count("Scene actions for callScene(17) complete"));
  }
  // Ten seconds covers the longest case, which ends at 4 s.
  loop.advanceTestClock(10 * Second);
  // One more apply than steps, because the first apply is the scene's own value.
  ASSERT_EQ(GetParam().steps.size() + 1, device->applies.size());
  EXPECT_NEAR(75, device->applies[0].values[0], 0.2);   // the scene's value, without transition
  EXPECT_EQ(0, device->applies[0].transitions[0]);
  for (size_t i = 0; i < GetParam().steps.size(); i++) {
    const RecordingOutputDevice::Apply& apply = device->applies[i + 1];
    // Times are measured from the scene call, so the first blink step comes with no delay.
    EXPECT_EQ(GetParam().steps[i].at, apply.at - start) << "step " << i;
    EXPECT_NEAR(GetParam().steps[i].value, apply.values[0], 0.2) << "step " << i;
  }
  EXPECT_EQ(1, log.count("Scene actions for callScene(17) complete"));
}

// Parameter 0 runs two cycles of 2 s at half duty and then restores the scene's 75; 0x03190190
// gives 400 ms cycles of 100 ms on and 300 ms off, so its three cycles end at 1200 ms.
INSTANTIATE_TEST_SUITE_P(Effect4, BlinkTest, ::testing::Values(
  BlinkCase{"TwiceEveryTwoSeconds", 0, {
    {0, 100}, {1 * Second, minDim}, {2 * Second, 100}, {3 * Second, minDim}, {4 * Second, 75}}},
  // count 3, duty 25 %, period 400 ms
  BlinkCase{"ThreeTimesQuarterDuty", 0x03190190, {
    {0, 100}, {100 * MilliSecond, minDim}, {400 * MilliSecond, 100}, {500 * MilliSecond, minDim},
    {800 * MilliSecond, 100}, {900 * MilliSecond, minDim}, {1200 * MilliSecond, 75}}},
  // count 0: ends at its first step
  BlinkCase{"CountZero", 0x00320190, {{0, 75}}}),
  [](const ::testing::TestParamInfo<BlinkCase>& info) { return std::string(info.param.name); });

TEST_F(LightTest, IdentifyBlinksAndRestoresTheBrightness)
{
  setBrightness(40);
  // Identify blinks without a scene, so every apply comes from the blink: four blink steps, then
  // the restore of 40.
  device->identify();
  loop.advanceTestClock(5 * Second);
  ASSERT_EQ(5u, device->applies.size());
  EXPECT_DOUBLE_EQ(100, device->applies[0].values[0]);
  EXPECT_NEAR(40, device->applies[4].values[0], 0.2);
  // The channel itself is back at 40, not only the value sent to the hardware.
  EXPECT_NEAR(40, light->getBrightness()->getChannelValue(), 0.2);
}

TEST_F(LightTest, OverlappingBlinksRestoreTheStateBeforeTheFirst)
{
  setBrightness(40);
  int firstDone = 0;
  int secondDone = 0;
  // A null scene blinks between full and minimum brightness; at 10 s with a 2 s period this blink
  // would run far past the second one.
  light->blink(10 * Second, LightScenePtr(), [&firstDone] { firstDone++; }, 2 * Second, 50);
  loop.advanceTestClock(1 * Second);
  // Started one second in, while the first blink holds the minimum; the restore must still give
  // 40, the value from before the first blink.
  light->blink(2 * Second, LightScenePtr(), [&secondDone] { secondDone++; }, 2 * Second, 50);
  EXPECT_EQ(1, firstDone);   // a new blink ends the previous one's wait
  loop.advanceTestClock(3 * Second);
  // The first completion is not called again when the second blink ends.
  EXPECT_EQ(1, firstDone);
  EXPECT_EQ(1, secondDone);
  EXPECT_NEAR(40, device->lastApplied(0), 0.2);
  loop.advanceTestClock(20 * Second);
  EXPECT_NEAR(40, device->lastApplied(0), 0.2);   // nothing of the first blink is left
}

TEST_F(LightTest, AnotherSceneCallEndsTheBlink)
{
  setBrightness(30);
  setEffect(17, 4, 0);
  LogCapture log;
  device->callScene(17, false);
  // Half a second in, the blink still waits; calling scene 18 cancels it, and that completes scene
  // 17's call exactly once.
  loop.advanceTestClock(500 * MilliSecond);
  device->callScene(18, false);
  EXPECT_EQ(1, log.count("Scene actions for callScene(17) complete"));
  size_t applies = device->applies.size();
  loop.advanceTestClock(10 * Second);
  // No blink step fires after the cancel.
  EXPECT_EQ(applies, device->applies.size());
  // The light holds scene 18's value of 50, not a blink value or a restored one.
  EXPECT_NEAR(50, light->getBrightness()->getChannelValue(), 0.2);
}

// MARK: switched outputs and the hardware side

struct ThresholdCase
{
  const char* name;
  double brightness;
  double sent;
};

class ThresholdTest : public LightTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ThresholdTest, SwitchedOutputSendsMinimumOrMaximum)
{
  // Reconfigured as a switched output, which the next line checks; onThreshold stays at its
  // default of 50.
  light->configureOutput(0, 1, 0, false, -1);
  ASSERT_FALSE(light->isDimmable());
  setBrightness(GetParam().brightness);
  // The hardware gets only 0 or 100: 49.9 is below the threshold of 50, while 50 itself and
  // anything above it switch fully on.
  EXPECT_DOUBLE_EQ(GetParam().sent, light->brightnessForHardware());
}

INSTANTIATE_TEST_SUITE_P(Threshold50, ThresholdTest, ::testing::Values(
  ThresholdCase{"JustBelow", 49.9, 0},
  ThresholdCase{"AtThreshold", 50, 100},
  ThresholdCase{"Off", 0, 0},
  ThresholdCase{"Dimmed", 80, 100}),
  [](const ::testing::TestParamInfo<ThresholdCase>& info) { return std::string(info.param.name); });

TEST_F(LightTest, DimmerSendsTheValueReachedInTheTransition)
{
  setBrightness(20);
  light->getBrightness()->setChannelValue(60, Second, false);
  // Moving from 20 to 60 over one second, the step at 0.5 is halfway, so the hardware gets 40
  // while the transition runs.
  light->getBrightness()->transitionStep(0);
  light->getBrightness()->transitionStep(0.5);
  EXPECT_NEAR(40, light->brightnessForHardware(), 0.01);
}

TEST_F(LightTest, SwitchedOutputSyncsOnlyAcrossTheThreshold)
{
  light->configureOutput(0, 1, 0, false, -1);
  setBrightness(80);
  // 80 and 60 are both on at threshold 50, so the report is ignored and the channel keeps 80.
  light->syncBrightnessFromHardware(60, false);
  EXPECT_DOUBLE_EQ(80, light->getBrightness()->getChannelValue());
  // 20 crosses below the threshold, so it is taken.
  light->syncBrightnessFromHardware(20, false);
  EXPECT_DOUBLE_EQ(20, light->getBrightness()->getChannelValue());
  light->configureOutput(1, 2, 0, true, -1);
  // Back as a dimmer, every report is taken.
  light->syncBrightnessFromHardware(30, false);
  EXPECT_DOUBLE_EQ(30, light->getBrightness()->getChannelValue());
}

struct CurveCase
{
  const char* name;
  double exponent;
};

class PwmCurveTest : public LightTest, public ::testing::WithParamInterface<CurveCase> {};

TEST_P(PwmCurveTest, EndsMeetAndTheInverseRestoresTheBrightness)
{
  // %.17g writes the exponent without loss, so the curve uses exactly the case's value.
  std::string query = formatString("{\"outputSettings\":{\"x-ruk-dimCurveExp\":%.17g}}", GetParam().exponent);
  ASSERT_EQ(nullptr, write(query.c_str()));
  // Whatever the exponent, 0 % and 100 % map to 0 and to the full PWM range.
  EXPECT_NEAR(0, light->brightnessToPWM(0, 255), 1e-9);
  EXPECT_NEAR(255, light->brightnessToPWM(100, 255), 1e-9);
  for (double brightness : {1.0, 25.0, 50.0, 99.0}) {
    // With a range of 1023 the round trip must hold to 1e-6, and the zero and near-zero exponents
    // must not produce an infinite or NaN value.
    double pwm = light->brightnessToPWM(brightness, 1023);
    ASSERT_TRUE(std::isfinite(pwm)) << brightness;
    EXPECT_NEAR(brightness, light->PWMToBrightness(pwm, 1023), 1e-6) << brightness;
  }
}

INSTANTIATE_TEST_SUITE_P(Exponents, PwmCurveTest, ::testing::Values(
  CurveCase{"Default", 4},
  CurveCase{"Flat", 0.5},
  CurveCase{"Negative", -2},
  CurveCase{"Zero", 0},
  CurveCase{"NearlyZero", 1e-12}),
  [](const ::testing::TestParamInfo<CurveCase>& info) { return std::string(info.param.name); });

TEST_F(LightTest, DefaultCurveIsExponential)
{
  // For exponent 4, 50 % maps to 255 × (e² − 1)/(e⁴ − 1) ≈ 255 × 6.389/53.598 ≈ 30.4, far below
  // the linear 127.5.
  EXPECT_NEAR(std::expm1(2.0) / std::expm1(4.0) * 255, light->brightnessToPWM(50, 255), 1e-9);
}

TEST_F(LightTest, ZeroExponentIsTheStraightLine)
{
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"x-ruk-dimCurveExp\":0}}"));
  // With exponent 0 the curve is linear: 50 % of 255 is 127.5, and the inverse gives 50 back.
  EXPECT_DOUBLE_EQ(127.5, light->brightnessToPWM(50, 255));
  EXPECT_DOUBLE_EQ(50, light->PWMToBrightness(127.5, 255));
}

// MARK: scenes

TEST_F(LightTest, MinimumSceneSwitchesAnOffLightOnAtTheMinimum)
{
  setBrightness(0);
  // On a light that is off, the minimum call writes just the minimum brightness, with 100 ms, the
  // time of the default main up code 0x0F.
  device->callSceneMin(5);
  ASSERT_EQ(1u, device->applies.size());
  EXPECT_NEAR(minDim, device->applies[0].values[0], 1e-9);
  EXPECT_EQ(100 * MilliSecond, device->applies[0].transitions[0]);
}

TEST_F(LightTest, MinimumSceneLeavesALightThatIsOnAlone)
{
  setBrightness(50);
  device->callSceneMin(5);
  EXPECT_TRUE(std::isnan(device->lastApplied(0)));   // nothing to write
}

TEST_F(LightTest, LightThatIsOffCannotBeDimmed)
{
  setBrightness(0);
  // At 0 the light cannot be dimmed, so dimming up writes nothing.
  device->dimChannelForArea(light->getBrightness(), dimModeUp, 0, 5 * Second);
  loop.advanceTestClock(1 * Second);
  EXPECT_TRUE(device->applies.empty());
  setBrightness(50);
  // At 50, one second of dimming up at 11/768 % per ms adds about 14.3 %, so the value ends above
  // 50.
  device->dimChannelForArea(light->getBrightness(), dimModeUp, 0, 5 * Second);
  loop.advanceTestClock(1 * Second);
  device->dimChannelForArea(light->getBrightness(), dimModeStop, 0, 0);
  ASSERT_FALSE(device->applies.empty());
  EXPECT_GT(light->getBrightness()->getChannelValue(), 50);
}

TEST_F(LightTest, SavedSceneKeepsTheBrightnessAcrossAReload)
{
  setBrightness(40);
  KvScenePtr before = device->getSceneDeviceSettings()->getScene(17);
  // Marking the value as don't-care first shows that saving the scene clears that flag as well as
  // storing 40.
  before->setSceneValueFlags(0, sceneValueFlagDontCare, true);
  device->getSceneDeviceSettings()->updateScene(before);
  device->saveScene(17);
  KvScenePtr saved = device->getSceneDeviceSettings()->getScene(17);
  EXPECT_NEAR(40, saved->sceneValue(0), 1e-9);
  EXPECT_FALSE(saved->hasSceneValueFlag(0, sceneValueFlagDontCare));
  // Reloading from the store shows that the value was written, not just held in memory.
  RecordingOutputDevicePtr fresh = reloaded<LightBehaviour, LightDeviceSettings>(device, "lamp");
  LightScenePtr loaded = boost::dynamic_pointer_cast<LightScene>(fresh->getSceneDeviceSettings()->getScene(17));
  ASSERT_TRUE(loaded);
  EXPECT_NEAR(40, loaded->getValue(), 1e-9);
  EXPECT_EQ(1, loaded->getEffect());   // from the defaults of scene 17
  // Only one row for scene 17 exists after the save.
  EXPECT_EQ("1", sqliteCli(storePath(), "SELECT count(*) FROM LightScenes WHERE sceneNo=17;"));
}

TEST_F(LightTest, SceneWithoutEffectOnAPlainOutputGoesToTheBase)
{
  // a scene of another class carries no effect: the output base loads it without transition
  KvScenePtr plain(new SimpleScene(*device->getSceneDeviceSettings(), 17));
  plain->setDefaultSceneValues(17);
  light->channelsFromScene(plain);
  EXPECT_NEAR(75, light->getBrightness()->getChannelValue(), 0.2);
  // No transition is set, although scene 17 as a LightScene defaults to effect 1.
  EXPECT_EQ(0, light->getBrightness()->transitionTimeToApply());
}

// MARK: settings

TEST_F(LightTest, SettingsRoundTripThroughTheStore)
{
  // 262 is 0x106, which is where the 6 checked next comes from.
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"onThreshold\":30,\"minBrightness\":5,\"dimTimeUp\":1,"
                           "\"dimTimeUpAlt1\":2,\"dimTimeUpAlt2\":3,\"dimTimeDown\":4,\"dimTimeDownAlt1\":5,"
                           "\"dimTimeDownAlt2\":262,\"x-ruk-dimCurveExp\":2.5}}"));
  EXPECT_EQ(6, light->getDimTimeDown(2));   // the low byte of the value
  EXPECT_TRUE(light->isDirty());
  // A reload reads every setting back; the table holds the up codes 1, 2, 3 as 1 + 2×256 + 3×65536
  // = 197121 and the down codes 4, 5, 6 as 394500.
  RecordingOutputDevicePtr fresh = reloaded<LightBehaviour, LightDeviceSettings>(device, "lamp");
  LightBehaviourPtr loaded = outputOf<LightBehaviour>(fresh);
  EXPECT_DOUBLE_EQ(30, loaded->getOnThreshold());
  EXPECT_DOUBLE_EQ(5, loaded->getBrightness()->minimumDim());
  EXPECT_EQ(1, loaded->getDimTimeUp(0));
  EXPECT_EQ(2, loaded->getDimTimeUp(1));
  EXPECT_EQ(3, loaded->getDimTimeUp(2));
  EXPECT_EQ(4, loaded->getDimTimeDown(0));
  EXPECT_EQ(5, loaded->getDimTimeDown(1));
  EXPECT_EQ(6, loaded->getDimTimeDown(2));
  EXPECT_DOUBLE_EQ(2.5, loaded->getDimCurveExp());
  // the three codes of a direction in one integer, the first in the low byte
  EXPECT_EQ("1|197121|394500",
    sqliteCli(storePath(), "SELECT count(*), dimUpTimes, dimDownTimes FROM LightOutputSettings;"));
}

TEST_F(LightTest, NullColumnsKeepTheDefaults)
{
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"x-ruk-dimCurveExp\":2,\"onThreshold\":20}}"));
  ASSERT_TRUE(Error::succeeded(device->save()));
  // After a save, two columns are set to NULL by hand, to show that a NULL column leaves that
  // field's default in place.
  sqliteCli(storePath(), "UPDATE LightOutputSettings SET dimCurveExp=NULL, dimUpTimes=NULL;");
  // A new device reads the edited row from the store.
  RecordingOutputDevicePtr fresh = newDevice<LightBehaviour, LightDeviceSettings>("lamp");
  fresh->load();
  LightBehaviourPtr loaded = outputOf<LightBehaviour>(fresh);
  EXPECT_DOUBLE_EQ(4, loaded->getDimCurveExp());
  EXPECT_EQ(0x0F, loaded->getDimTimeUp(0));
  // The column left untouched is still read.
  EXPECT_DOUBLE_EQ(20, loaded->getOnThreshold());
}

TEST_F(LightTest, HardwareMinimumIsNeitherStoredNorOverwritten)
{
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"minBrightness\":10}}"));
  ASSERT_TRUE(Error::succeeded(device->save()));
  RecordingOutputDevicePtr fresh = newDevice<LightBehaviour, LightDeviceSettings>("lamp");
  LightBehaviourPtr loaded = outputOf<LightBehaviour>(fresh);
  // Setting the hardware minimum before loading keeps the load from replacing it with the stored
  // 10.
  loaded->initMinBrightness(3);
  fresh->load();
  EXPECT_DOUBLE_EQ(3, loaded->getBrightness()->minimumDim());
  // A later API write still changes the minimum to 7 but does not mark the settings dirty, since a
  // hardware minimum is not stored.
  loaded->clearDirty();
  ErrorPtr error;
  accessTree(*fresh, accessWrite, jsonParams("{\"outputSettings\":{\"minBrightness\":7}}"), 3, &error);
  ASSERT_EQ(nullptr, error);
  EXPECT_DOUBLE_EQ(7, loaded->getBrightness()->minimumDim());
  EXPECT_FALSE(loaded->isDirty());
}

TEST_F(LightTest, DescribesItselfAsALight)
{
  EXPECT_EQ("light", std::string(light->behaviourTypeIdentifier()));
  // The defaults as the API reads them: threshold 50, minimum 100/255 and 0xA2 as the first
  // alternative up code.
  EXPECT_DOUBLE_EQ(50, readSetting("onThreshold")->doubleValue());
  EXPECT_NEAR(minDim, readSetting("minBrightness")->doubleValue(), 1e-9);
  EXPECT_EQ(0xA2u, readSetting("dimTimeUpAlt1")->uint64Value());
  // A dimmer has transitions and output modes, but not the switched or generic output-mode
  // features.
  EXPECT_EQ(tristateYes, device->featureEnabled(modelFeatureTranst));
  EXPECT_EQ(tristateYes, device->featureEnabled(modelFeatureOutmode));
  EXPECT_EQ(tristateNo, device->featureEnabled(modelFeatureOutmodeswitch));
  EXPECT_EQ(tristateNo, device->featureEnabled(modelFeatureOutmodegeneric));
  EXPECT_TRUE(light->isMember(1));
  EXPECT_EQ("brightness", light->getHardwareName());
  EXPECT_NE(std::string::npos, light->description().find("- dimmable: 1, minBrightness=0.4, onThreshold=50.0"));
}

} // namespace
} // namespace ruk
