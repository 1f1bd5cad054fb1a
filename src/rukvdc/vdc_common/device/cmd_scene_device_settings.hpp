#pragma once

#include "rukvdc/vdc_common/device/scene_device_settings.hpp"

namespace ruk {

/// Scene settings whose scenes carry commands (SimpleCmdScene).
class CmdSceneDeviceSettings : public SceneDeviceSettings
{
  typedef SceneDeviceSettings inherited;

public:
  explicit CmdSceneDeviceSettings(Device& device) : inherited(device) {}

  KvScenePtr makeDefaultScene(SceneNumber sceneNo) override;
};

} // namespace ruk
