// The climate control behaviour of heating valves and fan coil units: "heatingLevel" as a table,
// zone temperatures, the climate scene commands and the idle mode across a restart, scene defaults
// as tables, loading and capturing the channels, and the settings and scene rows in a real store.

#include "rukvdc/vdc_common/behaviours/climate_control_behaviour.hpp"

#include <gtest/gtest.h>

#include "rukvdc/vdc_common/device/climate_control_scene.hpp"
#include "rukvdc/vdc_common/device/climate_device_settings.hpp"
#include "rukvdc/vdc_common/device/fan_coil_unit_scene.hpp"
#include "sqlite_cli.hpp"
#include "test_behaviour_device.hpp"

namespace ruk {
namespace {

// Each call of newValve or newFanCoilUnit replaces `device` and `climate` with a fresh pair. The
// restart tests depend on this: they build a second device under the same name, call load, and
// expect it to read back what the first device saved.
class ClimateFixture : public BehaviourDeviceFixture
{
protected:
  // The device settings are installed before the behaviour is created, so the default scenes come
  // from ClimateDeviceSettings. Capability 0 accepts "heatingLevel" in either direction.
  // heatingGroup decides membership in group 48, which is what separates a valve that takes the
  // climate commands from one that loads its level from scenes.
  ClimateControlBehaviourPtr newValve(int capability = 0, bool heatingGroup = true, const std::string& name = "valve")
  {
    device = newBehaviourDevice(name);
    device->setDeviceSettings(new ClimateDeviceSettings(*device));
    climate = new ClimateControlBehaviour(*device, climateDeviceHeatingValve, capability);
    // In group 48, scene calls run the climate commands and load no channel. Outside it, they load
    // channel 0 like an ordinary output.
    climate->setGroupMembership(48, heatingGroup);
    device->addBehaviour(climate);
    return climate;
  }

  // FanCoilUnitDeviceSettings gives FanCoilUnitScene defaults. The capability is fixed at 0, and
  // no group is set here.
  ClimateControlBehaviourPtr newFanCoilUnit(const std::string& name = "fcu")
  {
    device = newBehaviourDevice(name);
    device->setDeviceSettings(new FanCoilUnitDeviceSettings(*device));
    climate = new ClimateControlBehaviour(*device, climateDeviceFanCoilUnit, 0);
    device->addBehaviour(climate);
    return climate;
  }

  // Advances the test clock a second after the call, so anything the scene call schedules has run
  // before the checks.
  void call(SceneNumber number)
  {
    device->callScene(number, true);
    loop.advanceTestClock(Second);
  }

  // For a valve, index 0 is the power level. For a fan coil unit, 0 is the power state and 1 the
  // operation mode.
  double channelValue(int index) { return device->channelAt(index, false)->getChannelValue(); }

  TestBehaviourDevicePtr device;
  ClimateControlBehaviourPtr climate;
};

// MARK: heating level

struct HeatingLevelCase
{
  const char* name;
  int capability;
  // Passed as the first argument of configureOutput; the bipolar case uses 5.
  int outputFunction;
  bool inHeatingGroup;
  bool enabled;
  double level;
  // Expected both as the return of processControlValue and as the channel's needsApplying state.
  bool taken;
  double powerLevel;
};

std::ostream& operator<<(std::ostream& out, const HeatingLevelCase& c)
{
  return out << c.name;
}

class HeatingLevelTest : public ClimateFixture, public ::testing::WithParamInterface<HeatingLevelCase> {};

// The channel is first synced to 10, so an ignored request leaves 10 with nothing to apply. A
// taken one changes the value and marks it for applying. For example, capability 0 with -40 gives
// 40, capability 1 with -40 gives 0, and 250 is limited to 100.
TEST_P(HeatingLevelTest, SetsThePowerLevel)
{
  const HeatingLevelCase& c = GetParam();
  newValve(c.capability, c.inHeatingGroup);
  climate->configureOutput(c.outputFunction, 1, 0, false, -1);
  if (!c.enabled) {
    // The clock is advanced so the disabled mode is in place before the request arrives.
    climate->setOutputMode(outputModeDisabled);
    loop.advanceTestClock(Second);
  }
  // Syncing sets the value as reported, without a pending apply; the check at the end relies on
  // that.
  device->channelAt(0, false)->syncChannelValue(10, true);
  EXPECT_EQ(c.taken, device->processControlValue("heatingLevel", c.level));
  EXPECT_EQ(c.powerLevel, channelValue(0));
  EXPECT_EQ(c.taken, device->channelAt(0, false)->needsApplying());
}

INSTANTIATE_TEST_SUITE_P(Levels, HeatingLevelTest, ::testing::Values(
  HeatingLevelCase{"HeatingOnlyTakesNoCooling", 1, 0, true, true, -40, true, 0},
  HeatingLevelCase{"AnyDirectionAsAbsoluteValue", 0, 0, true, true, -40, true, 40},
  HeatingLevelCase{"BipolarFunctionKeepsTheSignAndTheChannelLimitsIt", 0, 5, true, true, -40, true, 0},
  HeatingLevelCase{"LimitedToOneHundred", 0, 0, true, true, 250, true, 100},
  HeatingLevelCase{"CoolingOnlyTakesNoHeating", 2, 0, true, true, 40, true, 0},
  HeatingLevelCase{"CoolingOnlyTakesCooling", 2, 0, true, true, -40, true, 40},
  HeatingLevelCase{"OutsideTheHeatingGroupIgnored", 0, 0, false, true, 60, false, 10},
  HeatingLevelCase{"DisabledOutputIgnores", 0, 0, true, false, 60, false, 10}
), [](const ::testing::TestParamInfo<HeatingLevelCase>& info) { return std::string(info.param.name); });

// Even in the heating group, a fan coil unit does not take the level, and channel 0 keeps its
// initial 0.
TEST_F(ClimateFixture, FanCoilUnitIgnoresHeatingLevel)
{
  newFanCoilUnit();
  climate->setGroupMembership(48, true);
  EXPECT_FALSE(device->processControlValue("heatingLevel", 50));
  EXPECT_EQ(0, channelValue(0));
}

// Both control values return false: they are only recorded. getZoneTemperatures reports nothing
// until the second one has come.
TEST_F(ClimateFixture, ZoneTemperaturesNeedBothValues)
{
  newValve();
  double temperature = -1;
  double setPoint = -1;
  EXPECT_FALSE(device->processControlValue("TemperatureZone", 21.5));
  EXPECT_FALSE(climate->getZoneTemperatures(temperature, setPoint));
  EXPECT_FALSE(device->processControlValue("TemperatureSetPoint", 22));
  ASSERT_TRUE(climate->getZoneTemperatures(temperature, setPoint));
  EXPECT_EQ(21.5, temperature);
  EXPECT_EQ(22, setPoint);
}

// MARK: scene commands

TEST_F(ClimateFixture, ValveOutsideTheHeatingGroupLoadsItsLevelFromScenes)
{
  // Scene 17 loads its preset of 75. Scene 5 carries a climate command, so it loads nothing, and
  // the state flag keeps its initial true.
  newValve(0, false);
  call(17);
  EXPECT_EQ(75, channelValue(0));
  call(5);   // climate command: loads nothing
  EXPECT_EQ(75, channelValue(0));
  EXPECT_TRUE(climate->getClimateStateFlag());
}

// Traced commands: 9 (ClimateStateOff) and 6 (ClimateStateOff2) clear the state flag, 1 sets it,
// 31 sets the signal flag, 30 enters idle and 29 leaves it. The description text follows the idle
// mode.
TEST_F(ClimateFixture, ValveInTheHeatingGroupTakesTheClimateCommands)
{
  newValve();
  call(17);
  EXPECT_EQ(0, channelValue(0)) << "no channel is loaded in the heating group";
  call(9);
  EXPECT_FALSE(climate->getClimateStateFlag());
  call(1);
  EXPECT_TRUE(climate->getClimateStateFlag());
  call(6);
  EXPECT_FALSE(climate->getClimateStateFlag());
  call(31);
  EXPECT_TRUE(climate->getClimateSignalFlag());
  call(30);
  EXPECT_TRUE(climate->isClimateIdle());
  EXPECT_NE(std::string::npos, climate->description().find("ClimateControl behaviour (in idle mode)"));
  call(29);
  EXPECT_FALSE(climate->isClimateIdle());
  EXPECT_NE(std::string::npos, climate->description().find("(in active mode)"));
}

TEST_F(ClimateFixture, IdleModeSurvivesARestart)
{
  newValve();
  // Saving first writes the row, so the dirty check below concerns only the idle change.
  ASSERT_TRUE(Error::succeeded(device->save()));
  call(30);
  EXPECT_TRUE(climate->isDirty()) << "a change of the idle mode is a change of the settings row";
  ASSERT_TRUE(Error::succeeded(device->save()));
  // "2" means bit 1 (idle) is set and bit 0 is clear.
  EXPECT_EQ("2", sqliteCli(storePath(), "SELECT outputFlags & 3 FROM ClimateOutputSettings"));
  newValve();
  device->load();
  EXPECT_TRUE(climate->isClimateIdle());
  call(29);
  ASSERT_TRUE(Error::succeeded(device->save()));
  // After scene 29, bit 1 is cleared in the stored row again.
  EXPECT_EQ("0", sqliteCli(storePath(), "SELECT outputFlags & 2 FROM ClimateOutputSettings"));
}

// MARK: scene defaults

struct ClimateDefaults
{
  // The scene number, and the expected command, area and channel 0 value of its preset.
  int scene;
  int command;
  int area;
  double value;
};

std::ostream& operator<<(std::ostream& out, const ClimateDefaults& d)
{
  return out << "scene " << d.scene;
}

class ClimateDefaultsTest : public ClimateFixture, public ::testing::WithParamInterface<ClimateDefaults> {};

// Defaults must be ClimateControlScene objects that are not dirty, so a plain save does not write
// them.
TEST_P(ClimateDefaultsTest, ValveScenePreset)
{
  const ClimateDefaults& expected = GetParam();
  newValve();
  KvScenePtr scene = device->getSceneDeviceSettings()->getScene(static_cast<SceneNumber>(expected.scene));
  ASSERT_TRUE(boost::dynamic_pointer_cast<ClimateControlScene>(scene));
  EXPECT_EQ(expected.command, static_cast<int>(scene->sceneCmd));
  EXPECT_EQ(expected.area, scene->sceneArea);
  EXPECT_EQ(expected.value, scene->sceneValue(0));
  EXPECT_FALSE(scene->isDirty());
}

// Examples: scene 17 invokes with 75, scene 30 goes idle with 65, and scene 42 decrements in area
// 1.
INSTANTIATE_TEST_SUITE_P(Scenes, ClimateDefaultsTest, ::testing::Values(
  ClimateDefaults{0, sceneCmdClimateStateOn, 0, 0},
  ClimateDefaults{3, sceneCmdClimateStateOn, 0, 0},
  ClimateDefaults{5, sceneCmdClimateStateOn, 0, 100},
  ClimateDefaults{6, sceneCmdClimateStateOff2, 0, 100},
  ClimateDefaults{7, sceneCmdClimateStateOff2, 0, 100},
  ClimateDefaults{8, sceneCmdInvoke, 3, 100},
  ClimateDefaults{9, sceneCmdClimateStateOff, 0, 100},
  ClimateDefaults{14, sceneCmdClimateStateOff, 0, 100},
  ClimateDefaults{15, sceneCmdStop, 0, 0},
  ClimateDefaults{17, sceneCmdInvoke, 0, 75},
  ClimateDefaults{29, sceneCmdClimateActive, 0, 75},
  ClimateDefaults{30, sceneCmdClimateIdle, 0, 65},
  ClimateDefaults{31, sceneCmdClimateSignal, 0, 25},
  ClimateDefaults{42, sceneCmdDecrement, 1, 0}
));

struct FanCoilDefaults
{
  int scene;
  // Mirrored as scene value 0 (1 or 0). The operation mode is mirrored as scene value 1.
  bool powerState;
  int operationMode;
  int command;
  bool dontCare;
};

std::ostream& operator<<(std::ostream& out, const FanCoilDefaults& d)
{
  return out << "scene " << d.scene;
}

class FanCoilDefaultsTest : public ClimateFixture, public ::testing::WithParamInterface<FanCoilDefaults> {};

TEST_P(FanCoilDefaultsTest, FanCoilUnitScenePreset)
{
  const FanCoilDefaults& expected = GetParam();
  newFanCoilUnit();
  KvScenePtr scene = device->getSceneDeviceSettings()->getScene(static_cast<SceneNumber>(expected.scene));
  FanCoilUnitScenePtr fcuScene = boost::dynamic_pointer_cast<FanCoilUnitScene>(scene);
  ASSERT_TRUE(fcuScene);
  EXPECT_EQ(expected.powerState, fcuScene->getPowerState());
  EXPECT_EQ(expected.operationMode, fcuScene->getOperationMode());
  EXPECT_EQ(expected.powerState ? 1 : 0, scene->sceneValue(0));
  EXPECT_EQ(expected.operationMode, scene->sceneValue(1));
  EXPECT_EQ(expected.command, static_cast<int>(scene->sceneCmd));
  EXPECT_EQ(expected.dontCare, scene->isDontCare());
  EXPECT_EQ(0, scene->sceneArea);
  EXPECT_FALSE(scene->isDirty());
}

// Scenes without a preset, such as 6, 20 and 200, are don't-care with power off, mode 0 and the
// invoke command.
INSTANTIATE_TEST_SUITE_P(Scenes, FanCoilDefaultsTest, ::testing::Values(
  FanCoilDefaults{0, false, 1, sceneCmdOff, false},
  FanCoilDefaults{1, true, 1, sceneCmdInvoke, false},
  FanCoilDefaults{5, true, 1, sceneCmdInvoke, false},
  FanCoilDefaults{9, false, 2, sceneCmdOff, false},
  FanCoilDefaults{12, true, 2, sceneCmdInvoke, false},
  FanCoilDefaults{30, false, 0, sceneCmdOff, false},
  FanCoilDefaults{40, true, 3, sceneCmdInvoke, false},
  FanCoilDefaults{41, true, 4, sceneCmdInvoke, false},
  FanCoilDefaults{42, true, 5, sceneCmdInvoke, false},
  FanCoilDefaults{6, false, 0, sceneCmdInvoke, true},
  FanCoilDefaults{20, false, 0, sceneCmdInvoke, true},
  FanCoilDefaults{200, false, 0, sceneCmdInvoke, true}
));

// MARK: fan coil unit scenes

TEST_F(ClimateFixture, FanCoilUnitScenesSetItsChannels)
{
  // Scene 41 sets power 1 and mode 4. Scene 20 is don't-care and keeps both. Scene 9 sets 0 and 2.
  newFanCoilUnit();
  call(41);
  EXPECT_EQ(1, channelValue(0));
  EXPECT_EQ(4, channelValue(1));
  call(20);   // dontCare: nothing changes
  EXPECT_EQ(1, channelValue(0));
  EXPECT_EQ(4, channelValue(1));
  call(9);
  EXPECT_EQ(0, channelValue(0));
  EXPECT_EQ(2, channelValue(1));
}

TEST_F(ClimateFixture, CapturedFanCoilSceneSurvivesARestart)
{
  newFanCoilUnit();
  device->channelAt(0, false)->syncChannelValue(1, true);
  device->channelAt(1, false)->syncChannelValue(3, true);
  // Captures the current channels into scene 20, which was don't-care. The stored commonFlags of 0
  // show the capture cleared that mark.
  device->saveScene(20);
  loop.advanceTestClock(Second);
  ASSERT_TRUE(Error::succeeded(device->save()));
  EXPECT_EQ("1|3|0", sqliteCli(storePath(), "SELECT powerState, operationMode, commonFlags FROM FCUScenes "
    "WHERE sceneNo = 20"));
  newFanCoilUnit();
  device->load();
  call(20);
  EXPECT_EQ(1, channelValue(0));
  EXPECT_EQ(3, channelValue(1));
}

// A valve given a fan coil unit scene neither loads from it nor writes into it. No channel is
// marked for applying, and the scene stays clean.
TEST_F(ClimateFixture, ScenesOfTheOtherKindLoadNothing)
{
  newValve(0, false);
  SceneDeviceSettingsPtr fcuSettings(new FanCoilUnitDeviceSettings(*device));
  KvScenePtr fcuScene = fcuSettings->makeDefaultScene(41);
  climate->channelsFromScene(fcuScene);
  EXPECT_FALSE(device->channelAt(0, false)->needsApplying());
  climate->channelsToScene(fcuScene);
  EXPECT_FALSE(fcuScene->isDirty());
}

TEST_F(ClimateFixture, CaptureClearsTheDontCareMark)
{
  newValve(0, false);
  KvScenePtr scene = device->getSceneDeviceSettings()->getScene(17);
  // Marks value 0 don't-care, so the capture is checked for both storing 42 and removing the mark.
  scene->setSceneValueFlags(0, sceneValueFlagDontCare, true);
  device->channelAt(0, false)->syncChannelValue(42, true);
  climate->channelsToScene(scene);
  EXPECT_EQ(42, scene->sceneValue(0));
  EXPECT_FALSE(scene->hasSceneValueFlag(0, sceneValueFlagDontCare));
}

// MARK: properties, features and settings

TEST_F(ClimateFixture, PropertiesAndSettingsRow)
{
  // A fan coil unit reports activeCoolingMode true and a valve false. The output's own "function"
  // row is answered alongside the climate rows.
  newFanCoilUnit();
  ApiValuePtr answer = accessTree(*device, accessRead, json("{\"outputDescription\":{\"activeCoolingMode\":null,"
    "\"function\":null}}"), 3);
  EXPECT_TRUE(answer->get("outputDescription")->get("activeCoolingMode")->boolValue());
  EXPECT_TRUE(answer->get("outputDescription")->get("function")) << "the output's rows come first";
  ErrorPtr error;
  // The written capability and type end up as columns of ClimateOutputSettings and come back after
  // the reload.
  accessTree(*device, accessWrite, json("{\"outputSettings\":{\"heatingSystemCapability\":2,\"heatingSystemType\":3}}"), 3,
    &error);
  ASSERT_TRUE(Error::succeeded(error));
  ASSERT_TRUE(Error::succeeded(device->save()));
  EXPECT_EQ("2|3", sqliteCli(storePath(), "SELECT heatingSystemCapability, heatingSystemType "
    "FROM ClimateOutputSettings"));
  newFanCoilUnit();
  device->load();
  EXPECT_EQ(2, climate->getHeatingSystemCapability());
  EXPECT_EQ(3, climate->getHeatingSystemType());
  newValve(0, true, "valve");
  answer = accessTree(*device, accessRead, json("{\"outputDescription\":{\"activeCoolingMode\":null}}"), 3);
  EXPECT_FALSE(answer->get("outputDescription")->get("activeCoolingMode")->boolValue());
}

struct FeatureCase
{
  ModelFeature feature;
  // The expected answer for a valve; fanCoilUnit holds the one for a fan coil unit.
  Tristate valve;
  Tristate fanCoilUnit;
};

class ClimateFeatureTest : public ClimateFixture, public ::testing::WithParamInterface<FeatureCase> {};

// Each case builds both kinds in turn on fresh devices.
TEST_P(ClimateFeatureTest, AnswersByKind)
{
  newValve();
  EXPECT_EQ(GetParam().valve, climate->featureEnabled(GetParam().feature));
  newFanCoilUnit();
  EXPECT_EQ(GetParam().fanCoilUnit, climate->featureEnabled(GetParam().feature));
}

// Heating group and valve type are yes only for a valve, outvalue8 is yes for both, and fcu stays
// undecided for both.
INSTANTIATE_TEST_SUITE_P(Features, ClimateFeatureTest, ::testing::Values(
  FeatureCase{modelFeatureBlink, tristateNo, tristateNo},
  FeatureCase{modelFeatureOutmodegeneric, tristateNo, tristateNo},
  FeatureCase{modelFeatureHeatingoutmode, tristateNo, tristateNo},
  FeatureCase{modelFeatureHeatinggroup, tristateYes, tristateNo},
  FeatureCase{modelFeatureValvetype, tristateYes, tristateNo},
  FeatureCase{modelFeatureOutvalue8, tristateYes, tristateYes},
  FeatureCase{modelFeatureFcu, tristateUndecided, tristateUndecided}
), [](const ::testing::TestParamInfo<FeatureCase>& info) { return std::string(modelFeatureName(info.param.feature)); });

} // namespace
} // namespace ruk
