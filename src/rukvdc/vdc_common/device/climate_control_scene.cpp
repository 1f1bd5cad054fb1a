/*
 * Gives a heating valve's preset scenes their climate commands on top of the simple scene's
 * defaults.
 */
#include "rukvdc/vdc_common/device/climate_control_scene.hpp"

namespace ruk {

void ClimateControlScene::setDefaultSceneValues(SceneNumber sceneNo)
{
  inherited::setDefaultSceneValues(sceneNo);
  int command;
  // Scenes 8, 15 to 28 and above 31 return early with the simple scene's values; scene 10, for
  // example, falls in 9 to 14 and gets sceneCmdClimateStateOff.
  if (sceneNo <= 5) command = sceneCmdClimateStateOn;
  else if (sceneNo == 6 || sceneNo == 7) command = sceneCmdClimateStateOff2;
  else if (sceneNo >= 9 && sceneNo <= 14) command = sceneCmdClimateStateOff;
  else if (sceneNo == 29) command = sceneCmdClimateActive;
  else if (sceneNo == 30) command = sceneCmdClimateIdle;
  else if (sceneNo == 31) command = sceneCmdClimateSignal;
  else return;   // the simple scene's command and area
  sceneCmd = static_cast<SceneCommand>(command);
  sceneArea = 0;
  clearDirty();
}

} // namespace ruk
