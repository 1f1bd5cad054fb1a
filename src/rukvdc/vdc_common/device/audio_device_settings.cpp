/*
 * Creates an audio player's scenes as audio scenes with their defaults and marks the undo scene
 * "fixvol" so that undoing restores the volume.
 */
#include "rukvdc/vdc_common/device/audio_device_settings.hpp"

#include "rukvdc/vdc_common/device/audio_scene.hpp"

namespace ruk {

KvScenePtr AudioDeviceSettings::makeDefaultScene(SceneNumber sceneNo)
{
  KvScenePtr scene(new AudioScene(*this, sceneNo));
  scene->setDefaultSceneValues(sceneNo);
  return scene;
}

KvScenePtr AudioDeviceSettings::makeUndoScene()
{
  KvScenePtr scene = inherited::makeUndoScene();
  // The flag is set only when the base undo scene really is an audio scene.
  if (dynamic_cast<AudioScene*>(scene.get())) scene->setSceneFlag(audioSceneFlagFixVol, true);
  return scene;
}

} // namespace ruk
