/*
 * Builds an audio output with volume, power state and content source channels and maps audio
 * scenes onto them. applyScene handles the mute and unmute commands itself and passes other scenes
 * to the base output; channelsFromScene loads the channels from a scene and keeps its command
 * text, and channelsToScene writes the three channels and that command back into a captured scene.
 * volumeBeforeMute links a mute to the next unmute, and restoreCommand links the last loaded scene
 * to later captures.
 */
#include "rukvdc/vdc_common/behaviours/audio_behaviour.hpp"

#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/device/audio_scene.hpp"

namespace ruk {

namespace {

// The power state value that canDim and channelsFromScene treat as on.
constexpr double powerStateOn = 2;

} // namespace

AudioBehaviour::AudioBehaviour(Device& device) :
  inherited(device)
{
  setGroupMembership(4, true);
  setHardwareName("volume");
  volumeChannel = new AudioVolumeChannel(*this);
  addChannel(volumeChannel);
  powerStateChannel = new AudioPowerStateChannel(*this);
  addChannel(powerStateChannel);
  contentSourceChannel = new AudioContentSourceChannel(*this);
  addChannel(contentSourceChannel);
}

AudioBehaviour::~AudioBehaviour() = default;

Tristate AudioBehaviour::featureEnabled(ModelFeature feature)
{
  if (feature == modelFeatureOutmodegeneric) return tristateYes;
  return inherited::featureEnabled(feature);
}

bool AudioBehaviour::canDim(ChannelBehaviourPtr channel)
{
  return channel && channel->getChannelType() == channelTypeAudioVolume
    && powerStateChannel->getChannelValue() == powerStateOn;
}

// MARK: scenes

bool AudioBehaviour::applyScene(KvScenePtr scene)
{
  // Non-audio scenes skip the mute handling and go straight to the base output.
  if (!boost::dynamic_pointer_cast<AudioScene>(scene)) return inherited::applyScene(scene);
  // A running scene action is cancelled before the command is looked at, also for scenes that the
  // default case then passes to the base.
  cancelSceneActions();
  switch (static_cast<int>(scene->sceneCmd)) {
    case sceneCmdAudioMute: {
      // muting again must not overwrite the volume to come back to with the muted 0
      double volume = volumeChannel->getChannelValue();
      if (volume > 0) volumeBeforeMute = volume;
      volumeChannel->setChannelValue(0, 0, false);
      return true;
    }
    case sceneCmdAudioUnmute:
      // With no saved volume (0 before the first mute), unmute falls back to 1, so unmuting a
      // fresh player gives volume 1.
      volumeChannel->setChannelValue(volumeBeforeMute > 0 ? volumeBeforeMute : 1, 0, false);
      return true;
    default:
      return inherited::applyScene(scene);
  }
}

void AudioBehaviour::channelsFromScene(KvScenePtr scene)
{
  AudioScenePtr audioScene = boost::dynamic_pointer_cast<AudioScene>(scene);
  if (!audioScene) return;
  // while the player is on, a scene keeps the listener's volume unless it fixes one
  if (powerStateChannel->getChannelValue() != powerStateOn || volumeFromSceneAlways
      || audioScene->hasFlag(audioSceneFlagFixVol)) {
    volumeChannel->setChannelValueUnlessDontCare(scene, audioScene->getValue(), 0, 0, true);
  }
  powerStateChannel->setChannelValueUnlessDontCare(scene, audioScene->getPowerState(), 0, 0, false);
  const std::string& command = audioScene->getCommand();
  // The last argument is true only when the scene carries a command text.
  contentSourceChannel->setChannelValueUnlessDontCare(scene, audioScene->getContentSource(), 0, 0, !command.empty());
  // Stored even when empty, so loading a scene without a command also clears what later captures
  // receive.
  restoreCommand = command;
  hasRestoreCommand = !command.empty();
}

void AudioBehaviour::channelsToScene(KvScenePtr scene)
{
  AudioScenePtr audioScene = boost::dynamic_pointer_cast<AudioScene>(scene);
  if (!audioScene) return;
  // Each channel is stored under its own index with its dontCare flag cleared, so a captured scene
  // fixes all three channels.
  for (ChannelBehaviour* channel : {static_cast<ChannelBehaviour*>(volumeChannel.get()),
         static_cast<ChannelBehaviour*>(powerStateChannel.get()),
         static_cast<ChannelBehaviour*>(contentSourceChannel.get())}) {
    int channelIndex = static_cast<int>(channel->getChannelIndex());
    audioScene->setSceneValue(channelIndex, channel->getChannelValue());
    audioScene->setSceneValueFlags(channelIndex, sceneValueFlagDontCare, false);
  }
  // Only a command from a loaded scene is written; otherwise the captured scene keeps its own
  // command text.
  if (hasRestoreCommand) audioScene->setCommand(restoreCommand);
}

// MARK: texts

std::string AudioBehaviour::description() const
{
  std::string text = formatString("%s behaviour\n", displayTypeName().c_str());
  appendFormat(text, "\n- volume = %.1f, powerstate = %d, contentsource = %u", volumeChannel->getChannelValue(),
    static_cast<int>(powerStateChannel->getChannelValue()),
    static_cast<unsigned>(contentSourceChannel->getChannelValue()));
  return text + inherited::description();
}

} // namespace ruk
