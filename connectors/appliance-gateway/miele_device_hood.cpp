#include "miele_device_hood.hpp"

#include "miele_device_settings.hpp"
#include "rukvdc/vdc_common/device/numeric_value_descriptor.hpp"

namespace ruk {

MieleDeviceHood::MieleDeviceHood(Vdc* vdc, MieleDeviceProperties properties) :
  inherited(vdc, properties)
{
  DEVICE_LOG(*this, LOG_DEBUG_LVL, "Creating Miele hood");
  MieleDeviceSettingsPtr scenes(new MieleDeviceSettings(*this));
  scenes->scene76Command = "std.ActionStop";
  setDeviceSettings(scenes);
}


MieleDeviceHood::~MieleDeviceHood() = default;


bool MieleDeviceHood::getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const
{
  // the hood shows the dishwasher's icon
  if (getIcon("miele_dishwasher", icon, withData, resolutionPrefix)) return true;
  return Device::getDeviceIcon(icon, withData, resolutionPrefix);
}


bool MieleDeviceHood::configureDevice()
{
  hoodPowerValue = new NumericValueDescriptor("HoodPower", valueTypeNumeric, 0x0A01, 0, 5, 1, 0, false);
  createActions(26);
  createEvents(2);
  createProgramIdProperty();
  createRemainingTimeProperty();
  createLightingState();
  return inherited::configureDevice();
}


void MieleDeviceHood::stateChanged(DeviceStatePtr state, DeviceEventsList& events)
{
  inherited::stateChanged(state, events);
}


void MieleDeviceHood::handleStateValue(const std::string& key, JsonObjectPtr value)
{
  if (key == "HoodPower") {
    if (hoodPowerValue->setInt32Value(value->int32Value())) {
      DEVICE_LOG(*this, LOG_NOTICE_LVL, "New Hood Power value: '%s'", value->toText().c_str());
    }
    return;
  }
  inherited::handleStateValue(key, value);
}

} // namespace ruk
