/*
 * Creates a light's default scenes as LightScenes, each filled with its number's default values.
 */
#include "rukvdc/vdc_common/behaviours/lights/light_scene.hpp"

namespace ruk {

KvScenePtr LightDeviceSettings::makeDefaultScene(SceneNumber sceneNo)
{
  KvScenePtr scene(new LightScene(*this, sceneNo));
  scene->setDefaultSceneValues(sceneNo);
  return scene;
}

} // namespace ruk
