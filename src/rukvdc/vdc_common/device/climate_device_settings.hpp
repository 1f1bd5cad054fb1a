#pragma once

#include "rukvdc/vdc_common/device/scene_device_settings.hpp"

namespace ruk {

/// Scene settings of a heating valve, whose scenes are climate control scenes.
class ClimateDeviceSettings : public SceneDeviceSettings
{
  typedef SceneDeviceSettings inherited;

public:
  explicit ClimateDeviceSettings(Device& device) : inherited(device) {}

  KvScenePtr makeDefaultScene(SceneNumber sceneNo) override;
};

/// Scene settings of a fan coil unit, whose scenes are fan coil unit scenes.
class FanCoilUnitDeviceSettings : public SceneDeviceSettings
{
  typedef SceneDeviceSettings inherited;

public:
  explicit FanCoilUnitDeviceSettings(Device& device) : inherited(device) {}

  KvScenePtr makeDefaultScene(SceneNumber sceneNo) override;
};

} // namespace ruk
