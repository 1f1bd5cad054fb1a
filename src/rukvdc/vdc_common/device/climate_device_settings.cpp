/*
 * Factory methods of two scene settings classes: each builds its own scene type for the scene
 * number and fills it with that type's preset defaults before handing it out.
 */
#include "rukvdc/vdc_common/device/climate_device_settings.hpp"

#include "rukvdc/vdc_common/device/climate_control_scene.hpp"
#include "rukvdc/vdc_common/device/fan_coil_unit_scene.hpp"

namespace ruk {

KvScenePtr ClimateDeviceSettings::makeDefaultScene(SceneNumber sceneNo)
{
  KvScenePtr scene(new ClimateControlScene(*this, sceneNo));
  scene->setDefaultSceneValues(sceneNo);
  return scene;
}

KvScenePtr FanCoilUnitDeviceSettings::makeDefaultScene(SceneNumber sceneNo)
{
  KvScenePtr scene(new FanCoilUnitScene(*this, sceneNo));
  scene->setDefaultSceneValues(sceneNo);
  return scene;
}

} // namespace ruk
