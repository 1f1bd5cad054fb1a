#pragma once

#include "rukvdc/vdc_common/device/cmd_scene_device_settings.hpp"

namespace ruk {

/// Scene settings of an audio player, whose scenes are audio scenes.
class AudioDeviceSettings : public CmdSceneDeviceSettings
{
  typedef CmdSceneDeviceSettings inherited;

public:
  explicit AudioDeviceSettings(Device& device) : inherited(device) {}

  KvScenePtr makeDefaultScene(SceneNumber sceneNo) override;
  /// The base undo scene, with "fixvol" so that undoing restores the volume too.
  KvScenePtr makeUndoScene() override;
};

} // namespace ruk
