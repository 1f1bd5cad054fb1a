#pragma once

#include <cstdint>

#include "rukvdc/vdc_common/device/simple_cmd_scene.hpp"

namespace ruk {

// scene commands of audio scenes (10 to 24); the output handles mute and unmute, the device class
// carries out the others
enum : int {
  sceneCmdAudioMute = 17,
  sceneCmdAudioUnmute = 18
};

// audio flags in a scene's common flags, beside dontCare (0x1) and ignoreLocalPriority (0x2)
enum : uint32_t {
  audioSceneFlagFixVol = 0x04,        // the volume is set even while the player is on
  audioSceneFlagMessage = 0x08,
  audioSceneFlagPriority = 0x10,
  audioSceneFlagInterruptible = 0x20,
  audioSceneFlagPausedRestore = 0x40
};

class AudioScene;
using AudioScenePtr = boost::intrusive_ptr<AudioScene>;

/// The command scene of an audio player: the scene value is the volume, and the scene adds the power
/// state, the content source and five audio flags (table "AudioScenes").
class AudioScene : public SimpleCmdScene
{
  typedef SimpleCmdScene inherited;

public:
  AudioScene(SceneDeviceSettings& settings, SceneNumber sceneNo);

  uint32_t getContentSource() const { return contentSource; }
  int getPowerState() const { return powerState; }
  bool hasFlag(uint32_t flag) const { return (globalSceneFlags & flag) != 0; }

  /// The power state and content source channels of the device take their own members; every
  /// other channel the volume.
  double sceneValue(int channelIndex) override;
  void setSceneValue(int channelIndex, double newValue) override;
  void setDefaultSceneValues(SceneNumber sceneNo) override;

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

private:
  /// The type of the device's channel at the index; 0 without one.
  int channelTypeAt(int channelIndex) const;

  uint32_t contentSource = 0;
  int powerState = 0;
};

} // namespace ruk
