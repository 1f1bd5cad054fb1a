/*
 * Builds a fan output from five channels and ties it to VentilationScenes: channelsFromScene
 * copies a scene's values into the channels, channelsToScene copies the channels back when a scene
 * is saved, and applyScene clears the automatic airflow before the base class applies a level
 * command. The order in which the channels are added gives their indexes 0 to 4, which scene flags
 * and saved values are keyed by.
 */
#include "rukvdc/vdc_common/behaviours/lights/ventilation_behaviour.hpp"

#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/behaviours/lights/ventilation_scene.hpp"

namespace ruk {

VentilationBehaviour::VentilationBehaviour(Device& device, VentilationKind kind) :
  inherited(device),
  kind(kind)
{
  // The order of addChannel sets each channel's index: intensity 0, direction 1, louver position
  // 2, louver auto 3, airflow auto 4.
  airflowIntensity = new AirflowIntensityChannel(*this);
  addChannel(airflowIntensity);
  airflowDirection = new AirflowDirectionChannel(*this);
  addChannel(airflowDirection);
  louverPosition = new LouverPositionChannel(*this);
  addChannel(louverPosition);
  louverAuto = new LouverAutoChannel(*this);
  addChannel(louverAuto);
  airflowAuto = new AirflowAutoChannel(*this);
  addChannel(airflowAuto);
}

// Blinking and the generic output mode are off, the fan-coil feature is on; every other feature is
// decided by the base output.
Tristate VentilationBehaviour::featureEnabled(ModelFeature feature)
{
  switch (feature) {
    case modelFeatureBlink: return tristateNo;
    case modelFeatureOutmodegeneric: return tristateNo;
    case modelFeatureFcu: return tristateYes;
    default: return inherited::featureEnabled(feature);
  }
}

bool VentilationBehaviour::applyScene(KvScenePtr scene)
{
  switch (scene->sceneCmd) {
    case sceneCmdOff:
    case sceneCmdMin:
    case sceneCmdMax:
    case sceneCmdIncrement:
    case sceneCmdDecrement:
      // an explicit level ends the unit's own choice of intensity
      airflowAuto->setChannelValue(0, 0, false);
      break;
    default:
      break;
  }
  return inherited::applyScene(scene);
}

void VentilationBehaviour::channelsFromScene(KvScenePtr scene)
{
  // A scene of another type leaves every channel as it is.
  VentilationScenePtr fanScene = boost::dynamic_pointer_cast<VentilationScene>(scene);
  if (!fanScene) return;
  // Each channel is set only where the scene does not flag it dontCare; the two automatic modes
  // become 1 or 0.
  airflowIntensity->setChannelValueUnlessDontCare(scene, fanScene->getAirflowIntensity(), 0, 0, true);
  airflowAuto->setChannelValueUnlessDontCare(scene, fanScene->isAirflowAuto() ? 1 : 0, 0, 0, true);
  airflowDirection->setChannelValueUnlessDontCare(scene, fanScene->getAirflowDirection(), 0, 0, true);
  louverPosition->setChannelValueUnlessDontCare(scene, fanScene->getLouverPosition(), 0, 0, true);
  louverAuto->setChannelValueUnlessDontCare(scene, fanScene->isLouverAuto() ? 1 : 0, 0, 0, true);
}

void VentilationBehaviour::channelsToScene(KvScenePtr scene)
{
  if (!boost::dynamic_pointer_cast<VentilationScene>(scene)) return;
  // A saved scene holds all five channels: each value is written and its dontCare flag cleared.
  for (const ChannelBehaviourPtr& channel : {airflowIntensity, airflowAuto, airflowDirection, louverPosition, louverAuto}) {
    // the scene takes a flag channel as on when its value is not 0, the direction as a whole number
    int index = static_cast<int>(channel->getChannelIndex());
    scene->setSceneValue(index, channel->getChannelValue());
    scene->setSceneValueFlags(index, sceneValueFlagDontCare, false);
  }
}

std::string VentilationBehaviour::description() const
{
  // The kind only picks the word in brackets, e.g. "Ventilation behaviour (recirculation)", before
  // the base description.
  std::string text = formatString("%s behaviour (%s)", displayTypeName().c_str(),
    kind == ventilationKindRecirculation ? "recirculation" : "ventilation");
  return text + inherited::description();
}

} // namespace ruk
