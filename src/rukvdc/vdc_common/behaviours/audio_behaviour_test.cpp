// The audio behaviour with its channels, scenes and settings: scene defaults as a table, mute and
// unmute, loading and capturing the three channels, dimming rules and scene rows in a real store.

#include "rukvdc/vdc_common/behaviours/audio_behaviour.hpp"

#include <gtest/gtest.h>

#include "rukvdc/vdc_common/device/audio_device_settings.hpp"
#include "rukvdc/vdc_common/device/audio_scene.hpp"
#include "sqlite_cli.hpp"
#include "test_behaviour_device.hpp"

namespace ruk {
namespace {

class AudioFixture : public BehaviourDeviceFixture
{
protected:
  // Each call builds a fresh device of the given name and replaces both device and audio; with 4
  // content source indices, the value 3 used by later tests is kept.
  AudioBehaviourPtr newAudioDevice(const std::string& name = "player")
  {
    device = newBehaviourDevice(name);
    device->setDeviceSettings(new AudioDeviceSettings(*device));
    audio = new AudioBehaviour(*device);
    device->addBehaviour(audio);
    audio->getContentSourceChannel()->setNumIndices(4);
    return audio;
  }

  AudioScenePtr scene(SceneNumber number)
  {
    // Null when the scene at that number is not an AudioScene.
    return boost::dynamic_pointer_cast<AudioScene>(device->getSceneDeviceSettings()->getScene(number));
  }

  /// The player reports its state, as after its last apply.
  void playerIs(double volume, double powerState, double contentSource)
  {
    audio->getVolumeChannel()->syncChannelValue(volume, true);
    audio->getPowerStateChannel()->syncChannelValue(powerState, true);
    audio->getContentSourceChannel()->syncChannelValue(contentSource, true);
  }

  void call(SceneNumber number)
  {
    device->callScene(number, true);
    // One second of test clock lets the scene call's work run before the checks.
    loop.advanceTestClock(Second);
  }

  double volume() const { return audio->getVolumeChannel()->getChannelValue(); }
  double powerState() const { return audio->getPowerStateChannel()->getChannelValue(); }
  double contentSource() const { return audio->getContentSourceChannel()->getChannelValue(); }

  TestBehaviourDevicePtr device;
  AudioBehaviourPtr audio;
};

// MARK: construction

TEST_F(AudioFixture, PlayerHasThreeChannelsInGroupFour)
{
  newAudioDevice();
  // The channels sit at indices 0, 1 and 2 in the order the constructor adds them.
  ASSERT_EQ(3, device->channelCount());
  EXPECT_EQ(channelTypeAudioVolume, device->channelAt(0, false)->getChannelType());
  EXPECT_EQ(channelTypePowerState, device->channelAt(1, false)->getChannelType());
  EXPECT_EQ(channelTypeAudioContentSource, device->channelAt(2, false)->getChannelType());
  EXPECT_EQ("audioVolume", device->channelAt(0, false)->getChannelId());
  EXPECT_EQ(0.1, device->channelAt(0, false)->getResolution());
  EXPECT_EQ(2, device->channelAt(1, false)->getMax());
  EXPECT_TRUE(audio->isMember(4));
  EXPECT_EQ("volume", audio->getHardwareName());
  EXPECT_STREQ("audio", audio->behaviourTypeIdentifier());
  // Asked through the device, the feature comes out yes because of the behaviour's outmodegeneric
  // override.
  EXPECT_EQ(tristateYes, device->featureEnabled(modelFeatureOutmodegeneric));
}

TEST_F(AudioFixture, ContentSourceWithoutSourcesStaysAtZero)
{
  newAudioDevice();
  audio->getContentSourceChannel()->setNumIndices(0);
  // With no indices, setting 3 ends at 0.
  audio->getContentSourceChannel()->setChannelValue(3, 0, true);
  EXPECT_EQ(0, contentSource());
}

TEST_F(AudioFixture, OnlyTheVolumeDimsAndOnlyWhileOn)
{
  newAudioDevice();
  // Power state 1 is not the on value 2, so the volume may not dim yet.
  playerIs(40, 1, 0);
  EXPECT_FALSE(audio->canDim(audio->getVolumeChannel()));
  playerIs(40, 2, 0);
  EXPECT_TRUE(audio->canDim(audio->getVolumeChannel()));
  EXPECT_FALSE(audio->canDim(audio->getPowerStateChannel()));
  EXPECT_FALSE(audio->canDim(audio->getContentSourceChannel()));
  // The other two channels never dim and report a dim step of 0.
  EXPECT_EQ(0, audio->getPowerStateChannel()->dimStepPerMs());
  EXPECT_EQ(0, audio->getContentSourceChannel()->dimStepPerMs());
  audio->getVolumeChannel()->setDimPerMs(0.5);
  EXPECT_EQ(0.5, audio->getVolumeChannel()->dimStepPerMs());
}

// MARK: scene defaults

struct AudioDefaults
{
  int scene;
  double volume;
  int powerState;
  uint32_t audioFlags;
  int command;
  bool powerStateDontCare;
  bool contentSourceDontCare;
};

// Prints only the scene number, which is enough to tell failing instances apart.
std::ostream& operator<<(std::ostream& out, const AudioDefaults& d)
{
  return out << "scene " << d.scene;
}

class AudioDefaultsTest : public AudioFixture, public ::testing::WithParamInterface<AudioDefaults> {};

TEST_P(AudioDefaultsTest, PresetOfTheScene)
{
  const AudioDefaults& expected = GetParam();
  newAudioDevice();
  AudioScenePtr preset = scene(static_cast<SceneNumber>(expected.scene));
  ASSERT_TRUE(preset);
  EXPECT_EQ(expected.volume, preset->sceneValue(0));
  EXPECT_EQ(expected.powerState, preset->sceneValue(1));
  // The content source value is 0 in every preset.
  EXPECT_EQ(0, preset->sceneValue(2));
  // Only these five audio flag bits are compared, so other scene flags do not affect the check.
  const uint32_t audioFlags = audioSceneFlagFixVol | audioSceneFlagMessage | audioSceneFlagPriority
    | audioSceneFlagInterruptible | audioSceneFlagPausedRestore;
  EXPECT_EQ(expected.audioFlags, preset->getSceneFlags() & audioFlags);
  EXPECT_EQ(expected.command, static_cast<int>(preset->sceneCmd));
  EXPECT_EQ(expected.powerStateDontCare, preset->hasSceneValueFlag(1, sceneValueFlagDontCare));
  EXPECT_EQ(expected.contentSourceDontCare, preset->hasSceneValueFlag(2, sceneValueFlagDontCare));
  // The volume is never dontCare in a preset.
  EXPECT_FALSE(preset->hasSceneValueFlag(0, sceneValueFlagDontCare));
  // Presets come from the defaults and not from a change, so none is dirty.
  EXPECT_FALSE(preset->isDirty());
}

// Short aliases keep each table row on one line.
constexpr uint32_t fix = audioSceneFlagFixVol;
constexpr uint32_t msg = audioSceneFlagMessage;
constexpr uint32_t prio = audioSceneFlagPriority;
constexpr uint32_t paused = audioSceneFlagPausedRestore;

// Scene 65 is the only row with both power state and content source dontCare; scene 79 has only
// power state dontCare, and scenes 67, 68 and 72 only content source.
INSTANTIATE_TEST_SUITE_P(Scenes, AudioDefaultsTest, ::testing::Values(
  AudioDefaults{0, 0, 0, fix, sceneCmdOff, false, false},
  AudioDefaults{5, 30, 2, 0, sceneCmdInvoke, false, false},
  AudioDefaults{7, 30, 0, 0, 10, false, false},
  AudioDefaults{9, 30, 0, 0, 12, false, false},
  AudioDefaults{17, 30, 2, 0, sceneCmdInvoke, false, false},
  AudioDefaults{32, 0, 0, fix, sceneCmdOff, false, false},
  AudioDefaults{39, 30, 2, 0, sceneCmdInvoke, false, false},
  AudioDefaults{42, 0, 0, 0, 13, false, false},
  AudioDefaults{46, 0, 0, 0, sceneCmdAudioMute, false, false},
  AudioDefaults{47, 0, 0, 0, sceneCmdAudioUnmute, false, false},
  AudioDefaults{49, 0, 0, 0, 20, false, false},
  AudioDefaults{52, 0, 0, 0, 21, false, false},
  AudioDefaults{55, 0, 0, 0, 24, false, false},
  AudioDefaults{65, 0, 0, fix, sceneCmdInvoke, true, true},
  AudioDefaults{67, 0, 1, 0, sceneCmdInvoke, false, true},
  AudioDefaults{68, 0, 0, 0, sceneCmdInvoke, false, true},
  AudioDefaults{72, 0, 1, 0, sceneCmdInvoke, false, true},
  AudioDefaults{73, 30, 0, fix | msg, sceneCmdInvoke, false, false},
  AudioDefaults{74, 30, 0, prio | fix | msg, sceneCmdInvoke, false, false},
  AudioDefaults{76, 30, 0, paused | prio | fix | msg, sceneCmdInvoke, false, false},
  AudioDefaults{79, 30, 0, paused | prio | fix | msg, sceneCmdInvoke, true, false},
  AudioDefaults{82, 30, 0, fix | msg, sceneCmdInvoke, false, false},
  AudioDefaults{85, 30, 0, prio | fix | msg, sceneCmdInvoke, false, false},
  AudioDefaults{90, 30, 0, fix | msg, sceneCmdInvoke, false, false},
  AudioDefaults{91, 0, 0, 0, sceneCmdInvoke, false, false}
));

TEST_F(AudioFixture, DontCareMarksNeedAnAudioOutput)
{
  device = newBehaviourDevice("plain");
  device->setDeviceSettings(new AudioDeviceSettings(*device));
  OutputBehaviourPtr output(new OutputBehaviour(*device));
  // Three test channels stand where the audio channels would be, so that only the behaviour's type
  // differs.
  for (int i = 0; i < 3; i++) output->addChannel(new TestChannel(*output, "c" + std::to_string(i), TestChannel::Shape()));
  device->addBehaviour(output);
  AudioScenePtr preset = scene(65);
  // With a plain output, scene 65 gets none of the channel dontCare bits this mask covers, while
  // its fix-volume flag stays.
  EXPECT_EQ(0u, preset->getSceneFlags() & (sceneFlagChannelDontCare * 0x7));
  EXPECT_TRUE(preset->hasFlag(audioSceneFlagFixVol));
}

TEST_F(AudioFixture, UndoSceneFixesTheVolume)
{
  newAudioDevice();
  KvScenePtr undo = device->getSceneDeviceSettings()->makeUndoScene();
  AudioScenePtr audioUndo = boost::dynamic_pointer_cast<AudioScene>(undo);
  ASSERT_TRUE(audioUndo);
  // The undo scene is an audio scene with a fixed volume, so undoing restores the volume even on a
  // playing player.
  EXPECT_TRUE(audioUndo->hasFlag(audioSceneFlagFixVol));
  EXPECT_EQ(sceneCmdInvoke, undo->sceneCmd);
  EXPECT_EQ(5, undo->sceneNo);
}

// MARK: scene calls

TEST_F(AudioFixture, MuteRemembersTheVolumeAndUnmuteRestoresIt)
{
  newAudioDevice();
  playerIs(45, 2, 1);
  // The mute saves 45 and sets the volume to 0, which the last apply shows reaching the hardware
  // at channel index 0.
  call(46);
  EXPECT_EQ(0, volume());
  EXPECT_EQ(45, audio->getVolumeBeforeMute());
  ASSERT_FALSE(device->applies.empty());
  EXPECT_EQ(0, device->applies.back()[0]);
  // Unmute restores the saved 45.
  call(47);
  EXPECT_EQ(45, volume());
  EXPECT_EQ(2, powerState()) << "mute and unmute touch only the volume";
  EXPECT_EQ(1, contentSource());
}

TEST_F(AudioFixture, MutingTwiceKeepsTheFirstSavedVolume)
{
  newAudioDevice();
  playerIs(45, 2, 0);
  call(46);
  // The second mute sees volume 0 and so does not overwrite the saved 45.
  call(46);
  EXPECT_EQ(45, audio->getVolumeBeforeMute());
  call(47);
  EXPECT_EQ(45, volume());
}

TEST_F(AudioFixture, UnmuteWithoutMuteGivesTheLowestAudibleVolume)
{
  newAudioDevice();
  // volumeBeforeMute is still 0 here, so unmute falls back to 1.
  call(47);
  EXPECT_EQ(1, volume());
}

TEST_F(AudioFixture, SceneWithoutFixedVolumeKeepsTheVolumeOfAPlayingPlayer)
{
  newAudioDevice();
  AudioScenePtr preset = scene(18);
  preset->setSceneValue(2, 3);   // content source 3
  // updateScene stores the changed preset so that the following call uses content source 3.
  device->getSceneDeviceSettings()->updateScene(preset);
  playerIs(45, 2, 0);
  // Scene 18 has no fix-volume flag, so at power state 2 the player keeps 45 while the content
  // source changes to 3.
  call(18);
  EXPECT_EQ(45, volume());
  EXPECT_EQ(2, powerState());
  EXPECT_EQ(3, contentSource());
  playerIs(45, 0, 0);
  call(18);
  EXPECT_EQ(30, volume()) << "a player that is off takes the scene's volume";
}

TEST_F(AudioFixture, FixedVolumeSceneSetsTheVolumeOfAPlayingPlayer)
{
  newAudioDevice();
  playerIs(45, 2, 2);
  // Scene 65 has the fix-volume flag, so even a playing player goes to its volume 0.
  call(65);
  EXPECT_EQ(0, volume());
  EXPECT_EQ(2, powerState()) << "power state is dontCare in scene 65";
  EXPECT_EQ(2, contentSource()) << "content source is dontCare in scene 65";
  // Scene 68 loads power state 0, but its content source is dontCare, so 2 stays.
  call(68);
  EXPECT_EQ(0, powerState());
  EXPECT_EQ(2, contentSource());
}

TEST_F(AudioFixture, CaptureTakesTheChannelsAndTheLastCommand)
{
  newAudioDevice();
  AudioScenePtr preset = scene(65);
  preset->setCommand("radio");
  device->getSceneDeviceSettings()->updateScene(preset);
  playerIs(20, 2, 3);
  // Loading scene 65 keeps its command "radio" as the restore command.
  call(65);
  EXPECT_EQ("radio", audio->getRestoreCommand());
  playerIs(55, 1, 3);
  // The capture takes the player's current 55, 1 and 3 and clears every dontCare flag.
  device->saveScene(65);
  loop.advanceTestClock(Second);
  AudioScenePtr saved = scene(65);
  EXPECT_EQ(55, saved->sceneValue(0));
  EXPECT_EQ(1, saved->getPowerState());
  EXPECT_EQ(3u, saved->getContentSource());
  for (int i = 0; i < 3; i++) EXPECT_FALSE(saved->hasSceneValueFlag(i, sceneValueFlagDontCare)) << i;
  // Scene 20 had no "radio" of its own; the capture copies in the command of the last loaded
  // scene.
  device->saveScene(20);
  loop.advanceTestClock(Second);
  EXPECT_EQ("radio", scene(20)->getCommand()) << "the last loaded command goes into captured scenes";
}

// MARK: properties and store

TEST_F(AudioFixture, AudioFlagsAreSceneProperties)
{
  newAudioDevice();
  ErrorPtr error;
  // Writes two audio flags of scene 20 through the property tree; depth 3 reaches the flag fields.
  accessTree(*device, accessWrite, json("{\"scenes\":{\"20\":{\"pausedRestore\":true,\"message\":true}}}"), 3, &error);
  ASSERT_TRUE(Error::succeeded(error)) << error->description();
  ApiValuePtr answer = accessTree(*device, accessRead, json("{\"scenes\":{\"20\":{\"pausedRestore\":null,\"fixvol\":null,"
    "\"message\":null,\"priority\":null,\"interruptible\":null}}}"), 3);
  ApiValuePtr flags = answer->get("scenes")->get("20");
  EXPECT_TRUE(flags->get("pausedRestore")->boolValue());
  EXPECT_TRUE(flags->get("message")->boolValue());
  EXPECT_FALSE(flags->get("fixvol")->boolValue());
  ASSERT_TRUE(Error::succeeded(device->save()));
  // The stored flags column is compared as the text the sqlite command-line tool prints, so this
  // value has to follow any change in the flag bits.
  EXPECT_EQ("72", sqliteCli(storePath(), "SELECT commonFlags FROM AudioScenes WHERE sceneNo = 20"));
}

TEST_F(AudioFixture, ScenesSurviveARestart)
{
  newAudioDevice();
  AudioScenePtr preset = scene(33);
  preset->setSceneValue(0, 12.5);
  preset->setSceneValue(1, 1);
  preset->setSceneValue(2, 3);
  preset->setCommand("cd");
  device->getSceneDeviceSettings()->updateScene(preset);
  ASSERT_TRUE(Error::succeeded(device->save()));
  // The volume is stored in the brightness column, and the columns print in the order selected:
  // 12.5, 3, 1 and cd.
  EXPECT_EQ("12.5|3|1|cd", sqliteCli(storePath(), "SELECT brightness, contentSource, powerState, command "
    "FROM AudioScenes WHERE sceneNo = 33"));
  // A fresh device and behaviour, so the values checked next can only come from the store.
  newAudioDevice();
  device->load();
  AudioScenePtr loaded = scene(33);
  EXPECT_EQ(12.5, loaded->sceneValue(0));
  EXPECT_EQ(1, loaded->getPowerState());
  EXPECT_EQ(3u, loaded->getContentSource());
  EXPECT_EQ("cd", loaded->getCommand());
  EXPECT_EQ(sceneCmdInvoke, loaded->sceneCmd);
  // A scene just loaded from the store is not dirty.
  EXPECT_FALSE(loaded->isDirty());
}

} // namespace
} // namespace ruk
