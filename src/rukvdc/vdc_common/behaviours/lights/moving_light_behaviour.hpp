#pragma once

#include <string>

#include "rukvdc/vdc_common/behaviours/lights/rgb_color_light_behaviour.hpp"

namespace ruk {

/// Horizontal beam position in percent.
class HPosChannel : public ChannelBehaviour
{
public:
  explicit HPosChannel(OutputBehaviour& output) : ChannelBehaviour(output, "hPos") { resolution = 0.01; }

  ChannelType getChannelType() const override { return 193; }
  UnitCode getChannelUnit() const override { return 0x0A02; }   // percent
  const char* getName() const override { return "horizontal position"; }
  double getMin() const override { return 0; }
  double getMax() const override { return 100; }
};

/// Vertical beam position in percent.
class VPosChannel : public ChannelBehaviour
{
public:
  explicit VPosChannel(OutputBehaviour& output) : ChannelBehaviour(output, "vPos") { resolution = 0.01; }

  ChannelType getChannelType() const override { return 192; }
  UnitCode getChannelUnit() const override { return 0x0A02; }   // percent
  const char* getName() const override { return "vertical position"; }
  double getMin() const override { return 0; }
  double getMax() const override { return 100; }
};

class MovingLightBehaviour;
using MovingLightBehaviourPtr = boost::intrusive_ptr<MovingLightBehaviour>;

/// An RGB light whose beam can be pointed: a horizontal and a vertical position channel behind the
/// colour channels, kept in its scenes (MovingLightScene) next to the colour.
class MovingLightBehaviour : public RGBColorLightBehaviour
{
  typedef RGBColorLightBehaviour inherited;

public:
  MovingLightBehaviour(Device& device, bool ctOnly);

  ChannelBehaviourPtr getHPos() const { return hPos; }
  ChannelBehaviourPtr getVPos() const { return vPos; }

  /// Advances the transitions of both positions; true while one still runs.
  bool positionTransitionStep(double stepSize);
  /// Both positions are on the hardware.
  void appliedPosition();

  std::string displayTypeName() const override { return "MovingColorLight"; }
  void channelsFromScene(KvScenePtr scene) override;
  void channelsToScene(KvScenePtr scene) override;

private:
  ChannelBehaviourPtr hPos;           // owned; an output channel
  ChannelBehaviourPtr vPos;           // owned; an output channel
};

} // namespace ruk
