#include "miele_device_wine_fridge.hpp"

#include "rukvdc/vdc_common/device/numeric_value_descriptor.hpp"

namespace ruk {

namespace {

constexpr UnitCode unitCelsius = 0x0A0E;
constexpr UnitCode unitNone = 0x0A01;
// described in hundredths of a degree, though the values are whole degrees
constexpr double temperatureMin = -27315;
constexpr double temperatureMax = 32767;

const MieleApplianceKind wineFridgeKind = {
  "Creating Miele Wine Fridge",
  "miele_fridge",
  "",                                 // scene 76 does nothing by default
  actionLightOn | actionLightOff,
  eventFailure,
  featureDoorState,
  {},                                 // no program phase
  {},
  {},                                 // no program names
};

} // namespace


MieleDeviceWineFridge::MieleDeviceWineFridge(Vdc* vdc, MieleDeviceProperties properties) :
  inherited(vdc, properties, wineFridgeKind)
{}


bool MieleDeviceWineFridge::configureDevice()
{
  targetTempProperty = addNumericProperty("WineFridgeTargetTemp", unitCelsius, temperatureMin, temperatureMax);
  currentTempProperty = addNumericProperty("WineFridgeCurrentTemp", unitCelsius, temperatureMin, temperatureMax);
  // one of the device's states, so that its pushes name a state the vkVM can read
  statusTopState = addState("WineFridgeStatusTop", "Wine fridge top status",
    new NumericValueDescriptor("WineFridgeStatusTop", valueTypeNumeric, unitNone, 0, 2147483647, 1, 0, false));
  return inherited::configureDevice();
}


void MieleDeviceWineFridge::handleStateValue(const std::string& key, JsonObjectPtr value)
{
  if (key == "TargetTemperature") {
    updateWholeDegrees(targetTempProperty, value, "New Target Temperature value: '%d'");
    return;
  }
  if (key == "Temperature") {
    updateWholeDegrees(currentTempProperty, value, "New Current Temperature value: '%d'");
    return;
  }
  if (key == "StatusTop") {
    if (updateNumber(statusTopState->value(), value, "New Top Status State: '%s'")) statusTopState->push();
    return;
  }
  inherited::handleStateValue(key, value);
}

} // namespace ruk
