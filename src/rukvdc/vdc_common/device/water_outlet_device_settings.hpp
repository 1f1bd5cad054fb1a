#pragma once

#include "rukvdc/vdc_common/device/scene_device_settings.hpp"

namespace ruk {

/// Scene settings of a water outlet device; its scenes carry numOutlets outlets.
class WaterOutletDeviceSettings : public SceneDeviceSettings
{
  typedef SceneDeviceSettings inherited;

public:
  explicit WaterOutletDeviceSettings(Device& device) : inherited(device) {}

  int getNumOutlets() const { return numOutlets; }
  /// Kept within 0 to 8, the outlets a scene can store.
  void setNumOutlets(int count);

  KvScenePtr makeDefaultScene(SceneNumber sceneNo) override;

private:
  int numOutlets = 0;
};

} // namespace ruk
