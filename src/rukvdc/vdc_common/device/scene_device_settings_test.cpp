// Scene tables: defaults, storage of changed scenes below the settings row, scene preset files, and
// the per-channel flags of scenes.

#include "rukvdc/vdc_common/device/scene_device_settings.hpp"

#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "log_capture.hpp"
#include "rukvdc/vdc_common/device/simple_scene.hpp"
#include "sqlite_cli.hpp"

namespace ruk {
namespace {

// One expected default: the row a scene of sceneNo must take when nothing was stored or preset for
// it, compared field by field with what SimpleScene::setDefaultSceneValues sets.
struct DefaultCase
{
  int sceneNo;
  // Expected brightness; the default table uses 0 to 100.
  double value;
  int effect;
  // Expected ignoreLocalPriority flag, read back through ignoresLocalPriority().
  bool ignoreLocalPriority;
  bool dontCare;
  SceneCommand command;
  // Expected area: 0 for scenes of no area, 1 to 4 for the area rows (scenes 1 to 4, 6 to 9, 42 to
  // 49 and 52 to 55).
  int area;
};

// Each instantiated row runs the same check on a newly made plain output device.
class DefaultSceneTest : public DeviceFixture, public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(DefaultSceneTest, TakesItsRowOfTheTable)
{
  const DefaultCase& c = GetParam();
  TestOutputDevicePtr device = newDevice();
  // Scene number 200 and 255 are valid here too; setDefaultSceneValues clamps them to row 80, so
  // they expect the same values as 80 and 81.
  KvScenePtr scene = device->scenes().getScene(static_cast<SceneNumber>(c.sceneNo));
  // The cast holds because newDevice() with no arguments builds scenes of the SimpleScene kind;
  // getValue and getEffect exist only there.
  SimpleScene& simple = static_cast<SimpleScene&>(*scene);
  EXPECT_EQ(c.sceneNo, scene->sceneNo);
  EXPECT_DOUBLE_EQ(c.value, simple.getValue());
  EXPECT_EQ(c.effect, simple.getEffect());
  EXPECT_EQ(c.ignoreLocalPriority, scene->ignoresLocalPriority());
  EXPECT_EQ(c.dontCare, scene->isDontCare());
  EXPECT_EQ(c.command, scene->sceneCmd);
  EXPECT_EQ(c.area, scene->sceneArea);
  // setDefaultSceneValues ends with clearDirty(), so building defaults must not leave the scene
  // marked as changed.
  EXPECT_FALSE(scene->isDirty());
  EXPECT_EQ(0u, device->scenes().sceneCount());   // defaults are not entered into the table
}

// Every row of the default table, as a plain output takes it; numbers above 80 take the row of 80.
INSTANTIATE_TEST_SUITE_P(Rows, DefaultSceneTest, ::testing::Values(
  DefaultCase{0, 0, 1, false, false, sceneCmdOff, 0},
  DefaultCase{1, 0, 1, true, false, sceneCmdOff, 1},
  DefaultCase{2, 0, 1, true, false, sceneCmdOff, 2},
  DefaultCase{3, 0, 1, true, false, sceneCmdOff, 3},
  DefaultCase{4, 0, 1, true, false, sceneCmdOff, 4},
  DefaultCase{5, 100, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{6, 100, 1, true, false, sceneCmdInvoke, 1},
  DefaultCase{7, 100, 1, true, false, sceneCmdInvoke, 2},
  DefaultCase{8, 100, 1, true, false, sceneCmdInvoke, 3},
  DefaultCase{9, 100, 1, true, false, sceneCmdInvoke, 4},
  DefaultCase{10, 0, 1, true, false, sceneCmdAreaContinue, 0},
  DefaultCase{11, 0, 1, false, false, sceneCmdDecrement, 0},
  DefaultCase{12, 0, 1, false, false, sceneCmdIncrement, 0},
  DefaultCase{13, 0, 1, true, false, sceneCmdMin, 0},
  DefaultCase{14, 100, 1, true, false, sceneCmdMax, 0},
  DefaultCase{15, 0, 1, true, false, sceneCmdStop, 0},
  DefaultCase{16, 0, 1, false, true, sceneCmdNone, 0},
  DefaultCase{17, 75, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{18, 50, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{19, 25, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{20, 75, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{21, 50, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{22, 25, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{23, 75, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{24, 65, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{25, 64, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{26, 75, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{27, 65, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{28, 25, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{29, 75, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{30, 65, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{31, 25, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{32, 0, 1, false, false, sceneCmdOff, 0},
  DefaultCase{33, 100, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{34, 0, 1, false, false, sceneCmdOff, 0},
  DefaultCase{35, 100, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{36, 0, 1, false, false, sceneCmdOff, 0},
  DefaultCase{37, 100, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{38, 0, 1, false, false, sceneCmdOff, 0},
  DefaultCase{39, 100, 1, false, false, sceneCmdInvoke, 0},
  DefaultCase{40, 0, 2, false, false, sceneCmdLikeInvoke, 0},
  DefaultCase{41, 0, 4, false, true, sceneCmdInvoke, 0},
  DefaultCase{42, 0, 1, true, false, sceneCmdDecrement, 1},
  DefaultCase{43, 0, 1, true, false, sceneCmdIncrement, 1},
  DefaultCase{44, 0, 1, true, false, sceneCmdDecrement, 2},
  DefaultCase{45, 0, 1, true, false, sceneCmdIncrement, 2},
  DefaultCase{46, 0, 1, true, false, sceneCmdDecrement, 3},
  DefaultCase{47, 0, 1, true, false, sceneCmdIncrement, 3},
  DefaultCase{48, 0, 1, true, false, sceneCmdDecrement, 4},
  DefaultCase{49, 0, 1, true, false, sceneCmdIncrement, 4},
  DefaultCase{50, 0, 1, true, false, sceneCmdOff, 0},
  DefaultCase{51, 100, 1, true, false, sceneCmdInvoke, 0},
  DefaultCase{52, 0, 1, true, false, sceneCmdStop, 1},
  DefaultCase{53, 0, 1, true, false, sceneCmdStop, 2},
  DefaultCase{54, 0, 1, true, false, sceneCmdStop, 3},
  DefaultCase{55, 0, 1, true, false, sceneCmdStop, 4},
  DefaultCase{56, 0, 1, false, true, sceneCmdNone, 0},
  DefaultCase{57, 0, 1, false, true, sceneCmdNone, 0},
  DefaultCase{58, 0, 1, false, true, sceneCmdNone, 0},
  DefaultCase{59, 0, 1, false, true, sceneCmdNone, 0},
  DefaultCase{60, 0, 1, false, true, sceneCmdNone, 0},
  DefaultCase{61, 0, 1, false, true, sceneCmdNone, 0},
  DefaultCase{62, 0, 1, false, true, sceneCmdNone, 0},
  DefaultCase{63, 0, 1, false, true, sceneCmdNone, 0},
  DefaultCase{64, 0, 2, true, false, sceneCmdInvoke, 0},
  DefaultCase{65, 100, 0, true, false, sceneCmdInvoke, 0},
  DefaultCase{66, 0, 1, false, true, sceneCmdInvoke, 0},
  DefaultCase{67, 0, 1, true, false, sceneCmdInvoke, 0},
  DefaultCase{68, 0, 1, true, false, sceneCmdInvoke, 0},
  DefaultCase{69, 0, 1, true, false, sceneCmdInvoke, 0},
  DefaultCase{70, 100, 1, true, true, sceneCmdInvoke, 0},
  DefaultCase{71, 100, 1, true, true, sceneCmdInvoke, 0},
  DefaultCase{72, 0, 1, true, false, sceneCmdInvoke, 0},
  DefaultCase{73, 0, 1, true, true, sceneCmdInvoke, 0},
  DefaultCase{74, 100, 1, false, true, sceneCmdInvoke, 0},
  DefaultCase{75, 100, 1, false, true, sceneCmdInvoke, 0},
  DefaultCase{76, 100, 0, true, false, sceneCmdInvoke, 0},
  DefaultCase{77, 100, 0, false, true, sceneCmdInvoke, 0},
  DefaultCase{78, 100, 0, false, true, sceneCmdInvoke, 0},
  DefaultCase{79, 100, 0, false, true, sceneCmdInvoke, 0},
  DefaultCase{80, 0, 1, false, true, sceneCmdInvoke, 0},
  DefaultCase{81, 0, 1, false, true, sceneCmdInvoke, 0},
  DefaultCase{91, 0, 1, false, true, sceneCmdInvoke, 0},
  DefaultCase{200, 0, 1, false, true, sceneCmdInvoke, 0},
  DefaultCase{255, 0, 1, false, true, sceneCmdInvoke, 0}),
  [](const ::testing::TestParamInfo<DefaultCase>& info) { return "Scene" + std::to_string(info.param.sceneNo); });

// Fixture for scene storage and preset files; the preset files are written into the fixture's
// directory, whose path appears in the logged file names.
class SceneTableTest : public DeviceFixture
{
protected:
  // A preset file name, e.g. configFile("output_behaviour") gives "scenes_output_behaviour.csv".
  std::string configFile(const std::string& name) { return "scenes_" + name + ".csv"; }
};

// A changed scene gets a row in LightScenes whose parentID is the ROWID of the device's settings
// row, so that row must exist before any scene row can be written.
TEST_F(SceneTableTest, ChangedSceneIsStoredBelowTheSettingsRowAndReloaded)
{
  TestOutputDevicePtr device = newDevice();
  ErrorPtr error;
  // Writing a value into scene 17 through the property tree both changes the scene and enters it
  // into the table, which a read alone does not.
  accessTree(*device, accessWrite, json("{\"scenes\":{\"17\":{\"channels\":{\"brightness\":{\"value\":42}}}}}"), 3, &error);
  ASSERT_EQ(nullptr, error);
  EXPECT_EQ(1u, device->scenes().sceneCount());
  EXPECT_TRUE(device->isDirty());   // the settings row is written first, for its ROWID
  ASSERT_TRUE(Error::succeeded(device->save()));
  ASSERT_NE(0, device->scenes().rowid);
  // The CLI prints columns joined by "|", so with a settings ROWID of 1 the expected text is
  // "1|17|42.0".
  EXPECT_EQ(formatString("%lld|17|42.0", static_cast<long long>(device->scenes().rowid)),
    sqliteCli(storePath(), "SELECT parentID, sceneNo, brightness FROM LightScenes"));
  // A new device built over the same store, which loads the settings row and then the scene rows
  // that point to it.
  TestOutputDevicePtr fresh = reloaded(device);
  KvScenePtr scene = fresh->scenes().getScene(17);
  EXPECT_DOUBLE_EQ(42, scene->sceneValue(0));
  // The command is not among the stored columns; the reloaded scene takes Invoke from row 17 of
  // the defaults.
  EXPECT_EQ(sceneCmdInvoke, scene->sceneCmd);
  // A loaded scene knows its own row, so a later save updates that row instead of adding one.
  EXPECT_NE(0, scene->rowid);
  EXPECT_FALSE(fresh->isDirty());
}

// Saving the same scene twice must update its one row: two rows would load as a duplicate of scene
// 3.
TEST_F(SceneTableTest, ResavedSceneUpdatesItsRow)
{
  TestOutputDevicePtr device = newDevice();
  KvScenePtr scene = device->scenes().getScene(3);
  // Row 3 of the defaults has dontCare false, so this makes scene 3 differ from its defaults.
  scene->setDontCare(true);
  device->scenes().updateScene(scene);
  ASSERT_TRUE(Error::succeeded(device->save()));
  // Row 3 has ignoreLocalPriority true, so clearing it is a second, separate change to the same
  // scene.
  scene->setIgnoreLocalPriority(false);
  device->scenes().updateScene(scene);
  ASSERT_TRUE(Error::succeeded(device->save()));
  EXPECT_EQ("1", sqliteCli(storePath(), "SELECT count(*) FROM LightScenes"));
  TestOutputDevicePtr fresh = reloaded(device);
  EXPECT_TRUE(fresh->scenes().getScene(3)->isDontCare());
  EXPECT_FALSE(fresh->scenes().getScene(3)->ignoresLocalPriority());
  EXPECT_EQ(3, fresh->scenes().getScene(3)->sceneArea);   // not stored: from the defaults
}

// Forgetting a device removes its scene rows together with its settings row, leaving no orphan
// rows behind.
TEST_F(SceneTableTest, ForgettingDeletesSceneRows)
{
  TestOutputDevicePtr device = newDevice();
  KvScenePtr scene = device->scenes().getScene(20);
  scene->setSceneValue(0, 10);
  device->scenes().updateScene(scene);
  ASSERT_TRUE(Error::succeeded(device->save()));
  device->forget();
  EXPECT_EQ("0", sqliteCli(storePath(), "SELECT count(*) FROM LightScenes"));
  EXPECT_EQ("0", sqliteCli(storePath(), "SELECT count(*) FROM DeviceSettings"));
}

// Preset files are read in the order written here; a later file changes a scene that an earlier
// file already set only when its line starts with "!".
TEST_F(SceneTableTest, PresetFilesSetScenesFirstFileWinsUnlessOverridden)
{
  TestOutputDevicePtr device = newDevice();
  writeFile(configFile("vkvd_" + device->getKvUid().getString()),
    "# comment\n17;dontCare;true\n\n#18;dontCare;true\nbad;dontCare;true\n");
  // Scene 17 was already set by the first file and this line has no "!", so it is not applied;
  // "!19" sets a scene that no earlier file set.
  writeFile(configFile("testdevice_device"), "17;ignoreLocalPriority;true\n!19;effect;3\n");
  // The "!" lets this third file change scene 17 although the first file already set it.
  writeFile(configFile("output_behaviour"), "!17;effect;2\n");
  // 300 lies outside the scene numbers, so the line is rejected like a non-numeric one.
  writeFile(configFile("Test_Container"), "300;dontCare;true\n");
  LogCapture log;
  device->load();
  SceneDeviceSettings& scenes = device->scenes();
  KvScenePtr scene17 = scenes.getScene(17);
  EXPECT_TRUE(scene17->isDontCare());
  EXPECT_FALSE(scene17->ignoresLocalPriority());   // the second file has no "!"
  EXPECT_EQ(2, static_cast<SimpleScene&>(*scene17).getEffect());   // overridden
  EXPECT_EQ(3, static_cast<SimpleScene&>(*scenes.getScene(19)).getEffect());
  EXPECT_FALSE(scenes.getScene(18)->isDontCare());   // a comment line
  EXPECT_TRUE(log.has(LOG_ERR_LVL, formatString("%s:5 - no or invalid scene number",
    (dir.withSlash() + configFile("vkvd_" + device->getKvUid().getString())).c_str())));
  EXPECT_EQ(1, log.count("Test_Container.csv:1 - no or invalid scene number"));   // 300 is no scene number
  // All four files were written, so no open failure may be logged at error level.
  EXPECT_EQ(0, log.count(LOG_ERR_LVL, "failed opening"));
  EXPECT_TRUE(log.has(LOG_INFO_LVL, "Customized scene 17 (with override) from config file"));
  // A scene named in no file keeps its defaults: row 44 has dontCare false.
  EXPECT_FALSE(scenes.getScene(44)->isDontCare());
  // presets are applied afresh at every start, never stored
  ASSERT_TRUE(Error::succeeded(device->save()));
  // Presets alone leave no scene changed, so saving writes no scene row.
  EXPECT_EQ("0", sqliteCli(storePath(), "SELECT count(*) FROM LightScenes"));
}

// Once a preset scene is changed by other means, its whole row is stored, and that row includes
// the values the preset set.
TEST_F(SceneTableTest, PresetSceneChangedLaterIsStored)
{
  TestOutputDevicePtr device = newDevice();
  writeFile(configFile("testdevice_device"), "21;effect;3\n");
  device->load();
  KvScenePtr scene = device->scenes().getScene(21);
  scene->setSceneValue(0, 5);
  device->scenes().updateScene(scene);
  ASSERT_TRUE(Error::succeeded(device->save()));
  // Brightness 5 from the change, effect 3 from the preset file.
  EXPECT_EQ("21|5.0|3", sqliteCli(storePath(), "SELECT sceneNo, brightness, effect FROM LightScenes"));
}

// The last newDevice argument false builds a device with no output; the "output_behaviour" file is
// then skipped while "Test_Container" is still read.
TEST_F(SceneTableTest, DeviceWithoutOutputSkipsTheBehaviourFile)
{
  TestOutputDevicePtr device = newDevice("bare", {}, TestOutputDevice::sceneSettings, false);
  writeFile(configFile("output_behaviour"), "17;dontCare;true\n");
  writeFile(configFile("Test_Container"), "18;dontCare;true\n");
  LogCapture log;
  device->load();
  EXPECT_FALSE(device->scenes().getScene(17)->isDontCare());
  EXPECT_TRUE(device->scenes().getScene(18)->isDontCare());
}

// Per-channel flags are kept as bits of the scene flags, the flag shifted left by the channel
// index, so only indexes 0 to 23 have room.
TEST_F(SceneTableTest, ChannelFlagsExistForTheFirst24ChannelsOnly)
{
  // Twenty-six channels, so indexes 24 and 25 exist on the output but lie beyond the flag bits.
  TestOutputDevicePtr device = newDevice("wide", std::vector<TestChannel::Shape>(26));
  KvScenePtr scene = device->scenes().getScene(5);
  scene->setSceneValueFlags(23, sceneValueFlagDontCare, true);
  EXPECT_TRUE(scene->hasSceneValueFlag(23, sceneValueFlagDontCare));
  EXPECT_TRUE(scene->isDirty());
  scene->clearDirty();
  // Index 24 has no bit: the call changes nothing and must not mark the scene dirty, which
  // clearDirty() above makes visible.
  scene->setSceneValueFlags(24, sceneValueFlagDontCare, true);
  EXPECT_FALSE(scene->hasSceneValueFlag(24, sceneValueFlagDontCare));
  EXPECT_FALSE(scene->isDirty());
  // Only the bit of channel 23 is set; the scene's own flags stay clear.
  EXPECT_EQ(sceneFlagChannelDontCare << 23, scene->getSceneFlags());
}

// Reading a scene through the property tree lists every channel of a two-channel device, each with
// a value and a dontCare flag.
TEST_F(SceneTableTest, ChannelValuesOfAScene)
{
  TestOutputDevicePtr device = newDevice("pair", {TestChannel::Shape(), TestChannel::Shape()});
  KvScenePtr scene = device->scenes().getScene(5);
  ApiValuePtr answer = accessTree(*device, accessRead, json("{\"scenes\":{\"5\":null}}"), 3)->get("scenes")->get("5");
  ASSERT_TRUE(answer);
  ApiValuePtr channels = answer->get("channels");
  ASSERT_TRUE(channels->get("brightness"));
  // Scene 5 defaults to 100, and a simple scene answers that one value for any channel.
  EXPECT_DOUBLE_EQ(100, channels->get("channel1")->get("value")->doubleValue());
  EXPECT_FALSE(channels->get("channel1")->get("dontCare")->boolValue());
  EXPECT_FALSE(answer->get("dontCare")->boolValue());
  EXPECT_EQ(1, answer->get("effect")->int32Value());
  // a simple scene keeps one value: only channel 0 sets it
  scene->setSceneValue(1, 20);
  // setSceneValue ignored index 1, so the one value stays at the default 100 and nothing was
  // changed.
  EXPECT_DOUBLE_EQ(100, scene->sceneValue(0));
  EXPECT_FALSE(scene->isDirty());
}

// The undo scene is built for the device but not entered into its table, so the scene count stays
// 0.
TEST_F(SceneTableTest, UndoSceneIsScene5WithInvokeAndNoArea)
{
  TestOutputDevicePtr device = newDevice();
  KvScenePtr undo = device->scenes().makeUndoScene();
  EXPECT_EQ(5, undo->sceneNo);
  EXPECT_EQ(sceneCmdInvoke, undo->sceneCmd);
  EXPECT_EQ(0, undo->sceneArea);
  EXPECT_EQ(0u, device->scenes().sceneCount());
}

} // namespace
} // namespace ruk
