#pragma once

#include "rukvdc/vdc_common/device/simple_scene.hpp"

namespace ruk {

// scene commands of climate scenes
enum : int {
  sceneCmdClimateIdle = 25,           // the valve's climate control goes idle
  sceneCmdClimateActive = 26,
  sceneCmdClimateSignal = 27,
  sceneCmdClimateStateOn = 28,
  sceneCmdClimateStateOff = 29,
  sceneCmdClimateStateOff2 = 30         // clears the state flag as well
};

/// The scene of a heating valve; its value is the heating power level (table "LightScenes").
class ClimateControlScene : public SimpleScene
{
  typedef SimpleScene inherited;

public:
  ClimateControlScene(SceneDeviceSettings& settings, SceneNumber sceneNo) : inherited(settings, sceneNo) {}

  /// The simple scene's defaults with the climate commands of the presets.
  void setDefaultSceneValues(SceneNumber sceneNo) override;
};

} // namespace ruk
