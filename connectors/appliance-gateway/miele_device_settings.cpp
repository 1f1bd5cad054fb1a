/*
 * Builds an appliance's scene table. The settings make each scene as a MieleScene. On creation a
 * scene takes the base defaults, then the default command that the device class put into the
 * settings for scene 76, 72, 68 or 69. Any other number, or an empty command, leaves the scene
 * dontCare.
 */
#include "miele_device_settings.hpp"

#include "miele_device.hpp"

namespace ruk {

// MARK: MieleDeviceSettings

MieleDeviceSettings::MieleDeviceSettings(MieleDevice& device) :
  inherited(device)
{}


MieleDeviceSettings::~MieleDeviceSettings() = default;


KvScenePtr MieleDeviceSettings::makeDefaultScene(SceneNumber sceneNo)
{
  KvScenePtr scene(new MieleScene(*this, sceneNo));
  scene->setDefaultSceneValues(sceneNo);
  return scene;
}

// MARK: MieleScene

MieleScene::MieleScene(MieleDeviceSettings& settings, SceneNumber sceneNo) :
  inherited(settings, sceneNo),
  deviceSettings(settings)
{}


MieleScene::~MieleScene() = default;


void MieleScene::setDefaultSceneValues(SceneNumber sceneNo)
{
  inherited::setDefaultSceneValues(sceneNo);
  switch (sceneNo) {
    // The command is read while defaults are applied, so a command set in the settings after a
    // scene exists does not reach that scene.
    case 76: setSceneCommand(deviceSettings.scene76Command); break;
    case 72: setSceneCommand(deviceSettings.scene72Command); break;
    case 68: setSceneCommand(deviceSettings.scene68Command); break;
    case 69: setSceneCommand(deviceSettings.scene69Command); break;
    default: setDontCare(true); break;
  }
  // Marks the defaults clean, so they are never written to storage as if the vkVM had set them.
  clearDirty();
}


void MieleScene::setSceneCommand(const std::string& newCommand)
{
  if (newCommand.empty()) {
    setDontCare(true);
    return;
  }
  setDontCare(false);
  setSceneValue(0, 0);
  setCommand(newCommand);
}

} // namespace ruk
