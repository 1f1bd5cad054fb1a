#pragma once

#include "rukvdc/vdc_common/device/scene_device_settings.hpp"
#include "rukvdc/vdc_common/device/simple_scene.hpp"

namespace ruk {

class LightScene;
using LightScenePtr = boost::intrusive_ptr<LightScene>;

/// A light's scene: brightness, effect and effect parameter, with the simple scene's defaults and
/// table ("LightScenes"). Effects: 0 no transition, 1 to 3 the light's dim times, 4 blink, 5 a
/// transition of effectParam milliseconds.
class LightScene : public SimpleScene
{
  typedef SimpleScene inherited;

public:
  LightScene(SceneDeviceSettings& settings, SceneNumber sceneNo) : inherited(settings, sceneNo) {}
};

/// Scene settings of a light: the default scenes are LightScenes.
class LightDeviceSettings : public SceneDeviceSettings
{
  typedef SceneDeviceSettings inherited;

public:
  explicit LightDeviceSettings(Device& device) : inherited(device) {}

  KvScenePtr makeDefaultScene(SceneNumber sceneNo) override;
};

} // namespace ruk
