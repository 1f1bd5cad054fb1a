// The fan: its five channels, its own default scenes with the automatic modes, scene calls that end
// the automatic airflow, scene saves and scene rows in a real store.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_output_device.hpp"
#include "rukvdc/vdc_common/behaviours/lights/ventilation_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/lights/ventilation_scene.hpp"
#include "sqlite_cli.hpp"

namespace ruk {
namespace {

// Indexes follow the order in which VentilationBehaviour adds its channels; numChannels is their
// count, 5, and also serves as an index with no channel.
enum { intensityIndex, directionIndex, louverIndex, louverAutoIndex, airflowAutoIndex, numChannels };

// Every test starts from a recirculation fan; fan is the device's VentilationBehaviour output.
class VentilationTest : public OutputDeviceFixture
{
protected:
  void SetUp() override
  {
    OutputDeviceFixture::SetUp();
    device = newDevice<VentilationBehaviour, VentilationDeviceSettings>("fan", ventilationKindRecirculation);
    fan = outputOf<VentilationBehaviour>(device);
  }

  void TearDown() override
  {
    fan.reset();
    device.reset();
    OutputDeviceFixture::TearDown();
  }

  // Null when the scene stored under that number is not a VentilationScene.
  VentilationScenePtr scene(SceneNumber sceneNo)
  {
    return boost::dynamic_pointer_cast<VentilationScene>(device->getSceneDeviceSettings()->getScene(sceneNo));
  }

  RecordingOutputDevicePtr device;
  VentilationBehaviourPtr fan;
};

// Checks API ids and channel types in index order, the clamping of the index and flag channels,
// the feature answers and the description.
TEST_F(VentilationTest, FiveChannelsInOrder)
{
  std::vector<std::string> ids;
  std::vector<int> types;
  for (int i = 0; i < device->channelCount(); i++) {
    ids.push_back(device->channelAt(i, false)->getApiId(3));
    types.push_back(device->channelAt(i, false)->getChannelType());
  }
  EXPECT_EQ((std::vector<std::string>{"airFlowIntensity", "airFlowDirection", "airLouverPosition", "airLouverAuto",
              "airFlowAuto"}), ids);
  EXPECT_EQ((std::vector<int>{12, 13, 15, 20, 21}), types);
  // The direction has three indices, 0 to 2, so 5 is held as 2.
  fan->getAirflowDirection()->setChannelValue(5, 0, false);
  EXPECT_DOUBLE_EQ(2, fan->getAirflowDirection()->getChannelValue());   // three directions
  // A flag channel holds any non-zero value as 1.
  fan->getLouverAuto()->setChannelValue(0.7, 0, false);
  EXPECT_DOUBLE_EQ(1, fan->getLouverAuto()->getChannelValue());
  EXPECT_EQ(tristateNo, device->featureEnabled(modelFeatureBlink));
  EXPECT_EQ(tristateNo, device->featureEnabled(modelFeatureOutmodegeneric));
  EXPECT_EQ(tristateYes, device->featureEnabled(modelFeatureFcu));
  EXPECT_EQ(tristateYes, device->featureEnabled(modelFeatureOutvalue8));
  EXPECT_EQ("ventilation", std::string(fan->behaviourTypeIdentifier()));
  // Only bit 0 of the group mask may be set.
  EXPECT_EQ(0u, fan->getGroupMask() & ~uint64_t(1));   // no group of its own
  // A find result of 0 means the description begins with this text.
  EXPECT_EQ(0u, fan->description().find("Ventilation behaviour (recirculation)"));
}

// MARK: default scenes

struct VentilationDefaultCase
{
  const char* name;
  SceneNumber sceneNo;
  SceneCommand command;
  double intensity;
  int direction;
  double louver;
  bool airflowAuto;
  bool louverAuto;
  // One expected dontCare flag per channel, in the order of the index enum.
  std::vector<bool> dontCare;   // by channel index
};

class VentilationDefaultSceneTest : public VentilationTest,
                                    public ::testing::WithParamInterface<VentilationDefaultCase> {};

// Checks each default scene's command, its three values, both automatic flags as flags and as 0 or
// 1 scene values, the per-channel dontCare flags, and that it is neither dontCare as a whole nor
// dirty.
TEST_P(VentilationDefaultSceneTest, DefaultsByNumber)
{
  const VentilationDefaultCase& c = GetParam();
  VentilationScenePtr defaults = scene(c.sceneNo);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(c.command, defaults->sceneCmd);
  EXPECT_DOUBLE_EQ(c.intensity, defaults->sceneValue(intensityIndex));
  EXPECT_DOUBLE_EQ(c.direction, defaults->sceneValue(directionIndex));
  EXPECT_DOUBLE_EQ(c.louver, defaults->sceneValue(louverIndex));
  EXPECT_EQ(c.airflowAuto, defaults->isAirflowAuto());
  EXPECT_EQ(c.louverAuto, defaults->isLouverAuto());
  EXPECT_DOUBLE_EQ(c.louverAuto ? 1 : 0, defaults->sceneValue(louverAutoIndex));
  EXPECT_DOUBLE_EQ(c.airflowAuto ? 1 : 0, defaults->sceneValue(airflowAutoIndex));
  for (int i = 0; i < numChannels; i++) {
    EXPECT_EQ(c.dontCare[i], defaults->hasSceneValueFlag(i, sceneValueFlagDontCare)) << "channel " << i;
  }
  EXPECT_FALSE(defaults->isDontCare());
  EXPECT_FALSE(defaults->isDirty());
}

//                                            intensity direction louver louverAuto airflowAuto
INSTANTIATE_TEST_SUITE_P(Scenes, VentilationDefaultSceneTest, ::testing::Values(
  VentilationDefaultCase{"Off", 0, sceneCmdOff, 0, 0, 0, false, false, {false, true, true, true, false}},
  VentilationDefaultCase{"Stage1", 5, sceneCmdInvoke, 25, 0, 0, false, false, {false, true, true, true, false}},
  VentilationDefaultCase{"Direction2", 9, sceneCmdInvoke, 25, 2, 100, false, false, {false, false, false, false, false}},
  VentilationDefaultCase{"AreaContinue", 10, sceneCmdNone, 0, 0, 0, false, false, {true, true, true, true, true}},
  VentilationDefaultCase{"Minimum", 13, sceneCmdMin, 5, 0, 0, false, false, {false, true, true, true, false}},
  VentilationDefaultCase{"Preset", 20, sceneCmdInvoke, 50, 0, 100, false, false, {false, false, false, false, false}},
  VentilationDefaultCase{"AutomaticAirflow", 33, sceneCmdInvoke, 50, 0, 0, true, false, {true, true, true, true, false}},
  VentilationDefaultCase{"SwingMode", 35, sceneCmdInvoke, 0, 0, 50, false, true, {true, true, true, false, true}},
  VentilationDefaultCase{"BeyondTheTable", 50, sceneCmdInvoke, 0, 0, 0, false, false, {true, true, true, true, true}},
  VentilationDefaultCase{"FanOff77", 77, sceneCmdInvoke, 0, 0, 0, false, false, {false, true, true, true, false}}),
  [](const ::testing::TestParamInfo<VentilationDefaultCase>& info) { return std::string(info.param.name); });

// MARK: scene calls

TEST_F(VentilationTest, AutomaticAirflowSceneLeavesTheIntensityAlone)
{
  // Scene 33 switches the automatic airflow on and flags the intensity dontCare, so the intensity
  // is applied as NaN and the channel keeps its 40.
  fan->getAirflowIntensity()->syncChannelValue(40, true);
  device->callScene(33, false);
  ASSERT_FALSE(device->applies.empty());
  const RecordingOutputDevice::Apply& apply = device->applies.back();
  EXPECT_DOUBLE_EQ(1, apply.values[airflowAutoIndex]);
  EXPECT_TRUE(std::isnan(apply.values[intensityIndex]));
  EXPECT_TRUE(std::isnan(apply.values[louverIndex]));
  EXPECT_DOUBLE_EQ(40, fan->getAirflowIntensity()->getChannelValue());
}

TEST_F(VentilationTest, PresetSwitchesBothAutomaticModesOff)
{
  // Scene 20 does not flag either automatic channel dontCare, so calling it writes 0 to both.
  fan->getAirflowAuto()->syncChannelValue(1, true);
  fan->getLouverAuto()->syncChannelValue(1, true);
  device->callScene(20, false);
  const RecordingOutputDevice::Apply& apply = device->applies.back();
  EXPECT_DOUBLE_EQ(50, apply.values[intensityIndex]);
  EXPECT_DOUBLE_EQ(0, apply.values[directionIndex]);
  EXPECT_DOUBLE_EQ(100, apply.values[louverIndex]);
  EXPECT_DOUBLE_EQ(0, apply.values[airflowAutoIndex]);
  EXPECT_DOUBLE_EQ(0, apply.values[louverAutoIndex]);
  // The intensity is applied without a transition time.
  EXPECT_EQ(0, apply.transitions[intensityIndex]);
}

struct CommandCase
{
  const char* name;
  SceneNumber sceneNo;
  bool endsAutomatic;
};

class VentilationCommandTest : public VentilationTest, public ::testing::WithParamInterface<CommandCase> {};

// Applies the scene directly to the behaviour; only the level commands off, min, max, increment
// and decrement turn the automatic airflow off, while scene 35 (invoke) and scene 15 (stop) keep
// it on.
TEST_P(VentilationCommandTest, LevelCommandsEndTheAutomaticAirflow)
{
  fan->getAirflowAuto()->syncChannelValue(1, true);
  fan->applySceneValues(scene(GetParam().sceneNo));
  EXPECT_DOUBLE_EQ(GetParam().endsAutomatic ? 0 : 1, fan->getAirflowAuto()->getChannelValue());
}

INSTANTIATE_TEST_SUITE_P(Commands, VentilationCommandTest, ::testing::Values(
  CommandCase{"Off", 0, true},
  CommandCase{"Minimum", 13, true},
  CommandCase{"Maximum", 14, true},
  CommandCase{"DimUp", 12, true},
  CommandCase{"DimDown", 11, true},
  CommandCase{"InvokeWithoutIntensity", 35, false},
  CommandCase{"Stop", 15, false}),
  [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// Scene 13 is the min command with intensity 5, and it also ends the automatic airflow.
TEST_F(VentilationTest, MinimumSceneGivesTheLowestStage)
{
  fan->getAirflowAuto()->syncChannelValue(1, true);
  device->callScene(13, false);
  const RecordingOutputDevice::Apply& apply = device->applies.back();
  EXPECT_DOUBLE_EQ(5, apply.values[intensityIndex]);
  EXPECT_DOUBLE_EQ(0, apply.values[airflowAutoIndex]);
}

// MARK: saving and storing

TEST_F(VentilationTest, SavedSceneHoldsEveryChannelAndSurvivesAReload)
{
  // Sets all five channels, saves scene 17, and checks the scene, a reloaded device and the raw
  // row.
  fan->getAirflowIntensity()->syncChannelValue(60, true);
  fan->getAirflowDirection()->syncChannelValue(1, true);
  fan->getLouverPosition()->syncChannelValue(30, true);
  fan->getLouverAuto()->syncChannelValue(1, true);
  fan->getAirflowAuto()->syncChannelValue(0, true);
  device->saveScene(17);
  VentilationScenePtr saved = scene(17);
  EXPECT_DOUBLE_EQ(60, saved->getAirflowIntensity());
  EXPECT_EQ(1, saved->getAirflowDirection());
  EXPECT_DOUBLE_EQ(30, saved->getLouverPosition());
  EXPECT_TRUE(saved->isLouverAuto());
  EXPECT_FALSE(saved->isAirflowAuto());
  // After a save no channel is flagged dontCare.
  for (int i = 0; i < numChannels; i++) EXPECT_FALSE(saved->hasSceneValueFlag(i, sceneValueFlagDontCare)) << i;

  RecordingOutputDevicePtr fresh =
    reloaded<VentilationBehaviour, VentilationDeviceSettings>(device, "fan", ventilationKindRecirculation);
  VentilationScenePtr loaded =
    boost::dynamic_pointer_cast<VentilationScene>(fresh->getSceneDeviceSettings()->getScene(17));
  ASSERT_TRUE(loaded);
  EXPECT_DOUBLE_EQ(60, loaded->getAirflowIntensity());
  EXPECT_EQ(1, loaded->getAirflowDirection());
  EXPECT_DOUBLE_EQ(30, loaded->getLouverPosition());
  EXPECT_TRUE(loaded->isLouverAuto());
  EXPECT_FALSE(loaded->hasSceneValueFlag(directionIndex, sceneValueFlagDontCare));
  // The table has columns only for intensity, direction and louver position; the automatic modes
  // are not among them, and the row's commonFlags is checked instead.
  EXPECT_EQ("17|60.0|1|30.0|8",
    sqliteCli(storePath(), "SELECT sceneNo, airflowintensity, airflowdirection, louverposition, commonFlags "
                           "FROM VentilationScenes;"));
}

// A NULL column leaves the value the default scene set: intensity 50 and direction 0 from scene
// 20's defaults, while the louver takes the stored 20.
TEST_F(VentilationTest, NullColumnsLeaveTheDefaultsOfTheScene)
{
  VentilationScenePtr changed = scene(20);
  changed->setSceneValue(louverIndex, 20);
  changed->setSceneValue(directionIndex, 2);
  // updateScene registers the changed scene so that save writes its row.
  device->getSceneDeviceSettings()->updateScene(changed);
  ASSERT_TRUE(Error::succeeded(device->save()));
  sqliteCli(storePath(), "UPDATE VentilationScenes SET airflowintensity=NULL, airflowdirection=NULL;");
  // A new ventilation-kind device from the same store, loaded after the columns were cleared.
  RecordingOutputDevicePtr fresh = newDevice<VentilationBehaviour, VentilationDeviceSettings>("fan", 0);
  fresh->load();
  VentilationScenePtr loaded =
    boost::dynamic_pointer_cast<VentilationScene>(fresh->getSceneDeviceSettings()->getScene(20));
  EXPECT_DOUBLE_EQ(50, loaded->getAirflowIntensity());
  EXPECT_EQ(0, loaded->getAirflowDirection());
  EXPECT_DOUBLE_EQ(20, loaded->getLouverPosition());
}

// Scene values are written by the type of the channel at the index.
TEST_F(VentilationTest, SceneValuesByChannelType)
{
  VentilationScenePtr written = scene(5);
  written->setSceneValue(directionIndex, 2.7);
  // 2.7 is stored as 2, and the scene is dirty after the write.
  EXPECT_EQ(2, written->getAirflowDirection());   // a whole number
  EXPECT_TRUE(written->isDirty());
  // Any non-zero value switches an automatic mode on, 0.2 included.
  written->setSceneValue(louverAutoIndex, 0.2);
  EXPECT_TRUE(written->isLouverAuto());
  written->setSceneValue(airflowAutoIndex, 1);
  EXPECT_TRUE(written->isAirflowAuto());
  written->setSceneValue(airflowAutoIndex, 0);
  EXPECT_FALSE(written->isAirflowAuto());
  EXPECT_DOUBLE_EQ(0, written->sceneValue(numChannels));   // no such channel
}

TEST_F(VentilationTest, KindNamesTheUnit)
{
  RecordingOutputDevicePtr unit = newDevice<VentilationBehaviour, VentilationDeviceSettings>("unit", 0);
  EXPECT_EQ(0u, unit->getOutput()->description().find("Ventilation behaviour (ventilation)"));
}

} // namespace
} // namespace ruk
