/*
 * Gives the RGB colour light two beam position channels and carries them between the channels and
 * the scenes. The constructor appends the two channels after the inherited ones, so their indexes
 * follow the colour channels. Scene recall and scene save let the inherited colour code run first,
 * and they touch the positions only for a MovingLightScene.
 */
#include "rukvdc/vdc_common/behaviours/lights/moving_light_behaviour.hpp"

#include "rukvdc/vdc_common/behaviours/lights/moving_light_scene.hpp"

namespace ruk {

MovingLightBehaviour::MovingLightBehaviour(Device& device, bool ctOnly) :
  inherited(device, ctOnly)
{
  hPos = new HPosChannel(*this);
  addChannel(hPos);
  vPos = new VPosChannel(*this);
  addChannel(vPos);
}

bool MovingLightBehaviour::positionTransitionStep(double stepSize)
{
  // Both steps run before the results are combined. A short-circuiting || would stop the vertical
  // transition while the horizontal one still runs.
  bool horizontalMoves = hPos->transitionStep(stepSize);
  bool verticalMoves = vPos->transitionStep(stepSize);
  return horizontalMoves || verticalMoves;
}

void MovingLightBehaviour::appliedPosition()
{
  hPos->channelValueApplied(false);
  vPos->channelValueApplied(false);
}

void MovingLightBehaviour::channelsFromScene(KvScenePtr scene)
{
  inherited::channelsFromScene(scene);
  MovingLightScenePtr movingScene = boost::dynamic_pointer_cast<MovingLightScene>(scene);
  if (!movingScene) return;
  MicroSeconds up = transitionTimeForEffect(movingScene->getEffect(), movingScene->getEffectParam(), true);
  MicroSeconds down = transitionTimeForEffect(movingScene->getEffect(), movingScene->getEffectParam(), false);
  hPos->setChannelValueUnlessDontCare(scene, movingScene->getHPos(), up, down, true);
  vPos->setChannelValueUnlessDontCare(scene, movingScene->getVPos(), up, down, true);
}

void MovingLightBehaviour::channelsToScene(KvScenePtr scene)
{
  inherited::channelsToScene(scene);
  if (!boost::dynamic_pointer_cast<MovingLightScene>(scene)) return;
  for (const ChannelBehaviourPtr& position : {hPos, vPos}) {
    int index = static_cast<int>(position->getChannelIndex());
    // Clearing don't-care is what makes a saved scene move the beam when it is called later.
    scene->setSceneValueFlags(index, sceneValueFlagDontCare, false);
    scene->setSceneValue(index, position->getChannelValue());
  }
}

} // namespace ruk
