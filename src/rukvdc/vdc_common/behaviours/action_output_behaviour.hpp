#pragma once

#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"

namespace ruk {

class ActionOutputBehaviour;
using ActionOutputBehaviourPtr = boost::intrusive_ptr<ActionOutputBehaviour>;

/// The output of a single device, without channels: it lets the device take part in scene calls
/// (scenes whose command invokes a device action or that the connector interprets) while offering
/// none of the settings and states of a channel output.
class ActionOutputBehaviour : public OutputBehaviour
{
  typedef OutputBehaviour inherited;

public:
  explicit ActionOutputBehaviour(Device& device);

  BehaviourType getType() const override { return behaviourActionOutput; }
  int descriptionCount() const override { return 0; }
  int settingsCount() const override { return 0; }
  int stateCount() const override { return 0; }
  /// No for "blink", "outmodegeneric" and "outvalue8", which need a channel; the device decides the rest.
  Tristate featureEnabled(ModelFeature feature) override;
};

} // namespace ruk
