/*
 * Holds the outlet count of a water outlet device and builds its default scenes as water outlet
 * scenes, which take their size from that count.
 */
#include "rukvdc/vdc_common/device/water_outlet_device_settings.hpp"

#include <algorithm>

#include "rukvdc/vdc_common/behaviours/water_outlet_behaviour.hpp"
#include "rukvdc/vdc_common/device/water_outlet_scene.hpp"

namespace ruk {

void WaterOutletDeviceSettings::setNumOutlets(int count)
{
  // Clamps into 0..maxWaterOutlets, so 12 becomes the maximum and -3 becomes 0.
  numOutlets = std::min(std::max(count, 0), maxWaterOutlets);
}

KvScenePtr WaterOutletDeviceSettings::makeDefaultScene(SceneNumber sceneNo)
{
  // The scene reads the outlet count in its constructor, so a later setNumOutlets does not resize
  // scenes already made.
  KvScenePtr scene(new WaterOutletScene(*this, sceneNo));
  scene->setDefaultSceneValues(sceneNo);
  return scene;
}

} // namespace ruk
