/*
 * Builds a command scene for a scene number and fills in its preset defaults before returning it.
 */
#include "rukvdc/vdc_common/device/cmd_scene_device_settings.hpp"

#include "rukvdc/vdc_common/device/simple_cmd_scene.hpp"

namespace ruk {

KvScenePtr CmdSceneDeviceSettings::makeDefaultScene(SceneNumber sceneNo)
{
  KvScenePtr scene(new SimpleCmdScene(*this, sceneNo));
  scene->setDefaultSceneValues(sceneNo);
  return scene;
}

} // namespace ruk
