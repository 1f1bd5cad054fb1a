/*
 * Sets up a disabled output with output function 127 and no channels, and vetoes the three
 * channel-dependent model features while leaving every other feature to the device.
 */
#include "rukvdc/vdc_common/behaviours/action_output_behaviour.hpp"

namespace ruk {

namespace {

constexpr OutputFunction actionOutputFunction = 127;

} // namespace

ActionOutputBehaviour::ActionOutputBehaviour(Device& device) :
  inherited(device)
{
  configureOutput(actionOutputFunction, outputModeDisabled, 0, false, -1);
}

Tristate ActionOutputBehaviour::featureEnabled(ModelFeature feature)
{
  switch (feature) {
    case modelFeatureBlink:
    case modelFeatureOutmodegeneric:
    case modelFeatureOutvalue8:
      return tristateNo;
    default:
      return tristateUndecided;
  }
}

} // namespace ruk
