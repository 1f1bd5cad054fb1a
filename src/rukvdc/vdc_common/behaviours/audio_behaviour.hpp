#pragma once

#include <string>

#include "rukvdc/vdc_common/behaviours/audio_channels.hpp"
#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"

namespace ruk {

class AudioBehaviour;
using AudioBehaviourPtr = boost::intrusive_ptr<AudioBehaviour>;

/// The output of an audio player: volume, power state and content source channels; mutes and
/// unmutes, loads and captures the three channels and carries a scene's command text on to the
/// scenes captured after it. The device class applies the channels to its hardware.
class AudioBehaviour : public OutputBehaviour
{
  typedef OutputBehaviour inherited;

public:
  /// A member of group 4 with the volume (0), power state (1) and content source (2) channels.
  explicit AudioBehaviour(Device& device);
  ~AudioBehaviour() override;

  AudioVolumeChannelPtr getVolumeChannel() const { return volumeChannel; }
  AudioPowerStateChannelPtr getPowerStateChannel() const { return powerStateChannel; }
  AudioContentSourceChannelPtr getContentSourceChannel() const { return contentSourceChannel; }
  /// The volume the last mute saved; 0 before the first.
  double getVolumeBeforeMute() const { return volumeBeforeMute; }
  /// The command text of the last scene loaded; empty when it had none.
  const std::string& getRestoreCommand() const { return restoreCommand; }

  const char* behaviourTypeIdentifier() const override { return "audio"; }
  std::string description() const override;
  std::string displayTypeName() const override { return "Audio"; }
  Tristate featureEnabled(ModelFeature feature) override;
  /// Only the volume dims, and only while the player is on.
  bool canDim(ChannelBehaviourPtr channel) override;
  void identify() override {}
  /// Mute and unmute, else the output's scene handling.
  bool applyScene(KvScenePtr scene) override;
  void channelsFromScene(KvScenePtr scene) override;
  void channelsToScene(KvScenePtr scene) override;

private:
  double volumeBeforeMute = 0;
  AudioVolumeChannelPtr volumeChannel;           // owned, also in the channel list
  AudioPowerStateChannelPtr powerStateChannel;   // owned, also in the channel list
  AudioContentSourceChannelPtr contentSourceChannel;   // owned, also in the channel list
  bool hasRestoreCommand = false;
  std::string restoreCommand;         // command text of the last scene loaded
  bool volumeFromSceneAlways = false; // every scene loads the volume; nothing sets it here
};

} // namespace ruk
