#pragma once

#include <string>

#include "rukvdc/vdc_common/device/cmd_scene_device_settings.hpp"
#include "rukvdc/vdc_common/device/simple_cmd_scene.hpp"

namespace ruk {

class MieleDevice;
class MieleDeviceSettings;
using MieleDeviceSettingsPtr = boost::intrusive_ptr<MieleDeviceSettings>;

/// The scene table of an appliance: a few scene numbers invoke a device action by default (scene 76
/// stops the program on most appliances); every other scene does nothing unless the vkVM stores a
/// command for it. The default commands are set by the device class and are not stored.
class MieleDeviceSettings : public CmdSceneDeviceSettings
{
  typedef CmdSceneDeviceSettings inherited;

public:
  explicit MieleDeviceSettings(MieleDevice& device);
  ~MieleDeviceSettings() override;

  KvScenePtr makeDefaultScene(SceneNumber sceneNo) override;

  std::string scene76Command;         // default command (an action id) of scene 76; empty: none
  std::string scene72Command;
  std::string scene68Command;
  std::string scene69Command;
};

class MieleScene;
using MieleScenePtr = boost::intrusive_ptr<MieleScene>;

/// A command scene whose defaults come from its settings' default commands.
class MieleScene : public SimpleCmdScene
{
  typedef SimpleCmdScene inherited;

public:
  MieleScene(MieleDeviceSettings& settings, SceneNumber sceneNo);
  ~MieleScene() override;

  /// The base defaults, then the default command of the scene number; scenes without one are
  /// dontCare. Defaults are never stored.
  void setDefaultSceneValues(SceneNumber sceneNo) override;
  /// Empty: the scene does nothing (dontCare). Otherwise the scene invokes the command's action.
  void setSceneCommand(const std::string& newCommand);

private:
  MieleDeviceSettings& deviceSettings;   // not owned; owns this scene through its scene table
};

} // namespace ruk
