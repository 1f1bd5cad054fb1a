/*
 * Presents a cooker hood. A fixed kind table gives the shared MieleDevice its stop and light
 * actions, its failure event, and its lighting, program-id and remaining-time features. The class
 * adds a fan power value, read from the "HoodPower" key, and hands every other key to the shared
 * handling.
 */
#include "miele_device_hood.hpp"

#include "rukvdc/vdc_common/device/numeric_value_descriptor.hpp"

namespace ruk {

namespace {

const MieleApplianceKind hoodKind = {
  "Creating Miele hood",
  "miele_dishwasher",                 // the hood shows the dishwasher's icon
  "std.ActionStop",                   // scene 76
  actionStop | actionLightOn | actionLightOff,
  eventFailure,
  featureProgramId | featureRemainingTime | featureLightingState,
  {},                                 // no program phase
  {},
  {},                                 // no program names: "ProgramID" never gets a value
};

} // namespace


MieleDeviceHood::MieleDeviceHood(Vdc* vdc, MieleDeviceProperties properties) :
  inherited(vdc, properties, hoodKind)
{}


bool MieleDeviceHood::configureDevice()
{
  // Created before the base configuration. handleStateValue writes into it for every "HoodPower"
  // key, so it must exist before any state document is handled.
  hoodPowerValue = new NumericValueDescriptor("HoodPower", valueTypeNumeric, 0x0A01, 0, 5, 1, 0, false);
  return inherited::configureDevice();
}


void MieleDeviceHood::handleStateValue(const std::string& key, JsonObjectPtr value)
{
  if (key == "HoodPower") {
    // Returning here keeps the key away from the shared rules, so "HoodPower" never reaches the
    // not-ready check that invalidates the times.
    updateNumber(hoodPowerValue, value, "New Hood Power value: '%s'");
    return;
  }
  inherited::handleStateValue(key, value);
}

} // namespace ruk
