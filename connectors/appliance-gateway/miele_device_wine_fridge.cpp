#include "miele_device_wine_fridge.hpp"

#include "miele_device_settings.hpp"
#include "rukvdc/vdc_common/device/numeric_value_descriptor.hpp"

namespace ruk {

namespace {

constexpr UnitCode unitCelsius = 0x0A0E;
constexpr UnitCode unitNone = 0x0A01;
// described in hundredths of a degree, though the values are whole degrees
constexpr double temperatureMin = -27315;
constexpr double temperatureMax = 32767;

} // namespace


MieleDeviceWineFridge::MieleDeviceWineFridge(Vdc* vdc, MieleDeviceProperties properties) :
  inherited(vdc, properties)
{
  DEVICE_LOG(*this, LOG_DEBUG_LVL, "Creating Miele Wine Fridge");
  setDeviceSettings(new MieleDeviceSettings(*this));
}


MieleDeviceWineFridge::~MieleDeviceWineFridge() = default;


bool MieleDeviceWineFridge::getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const
{
  if (getIcon("miele_fridge", icon, withData, resolutionPrefix)) return true;
  return Device::getDeviceIcon(icon, withData, resolutionPrefix);
}


bool MieleDeviceWineFridge::configureDevice()
{
  targetTempProperty = new NumericValueDescriptor("WineFridgeTargetTemp", valueTypeNumeric, unitCelsius,
    temperatureMin, temperatureMax, 1, 0, false);
  currentTempProperty = new NumericValueDescriptor("WineFridgeCurrentTemp", valueTypeNumeric, unitCelsius,
    temperatureMin, temperatureMax, 1, 0, false);
  deviceProperties->addProperty(targetTempProperty, false, false, false);
  deviceProperties->addProperty(currentTempProperty, false, false, false);
  // one of the device's states, so that its pushes name a state the vkVM can read
  statusTopState = new DeviceState(*this, "WineFridgeStatusTop", "Wine fridge top status",
    new NumericValueDescriptor("WineFridgeStatusTop", valueTypeNumeric, unitNone, 0, 2147483647, 1, 0, false),
    [this](DeviceStatePtr changed, DeviceEventsList& events) { stateChanged(changed, events); });
  deviceStates->addState(statusTopState);
  createActions(24);
  createEvents(2);
  createDoorState();
  return inherited::configureDevice();
}


void MieleDeviceWineFridge::stateChanged(DeviceStatePtr state, DeviceEventsList& events)
{
  inherited::stateChanged(state, events);
}


void MieleDeviceWineFridge::handleStateValue(const std::string& key, JsonObjectPtr value)
{
  if (key == "TargetTemperature") {
    updateTemperature(targetTempProperty, value, "New Target Temperature value: '%d'");
    return;
  }
  if (key == "Temperature") {
    updateTemperature(currentTempProperty, value, "New Current Temperature value: '%d'");
    return;
  }
  if (key == "StatusTop") {
    if (statusTopState->value()->setInt32Value(value->int32Value())) {
      DEVICE_LOG(*this, LOG_NOTICE_LVL, "New Top Status State: '%s'", value->toText().c_str());
      statusTopState->push();
    }
    return;
  }
  inherited::handleStateValue(key, value);
}


void MieleDeviceWineFridge::updateTemperature(ValueDescriptorPtr property, JsonObjectPtr value, const char* logFormat)
{
  int32_t hundredths = 0;
  // a value without element 0 leaves the temperature as it was
  if (!jsonArrayInt(value, 0, hundredths)) return;
  if (property->setInt32Value(hundredths / 100)) {
    DEVICE_LOG(*this, LOG_NOTICE_LVL, logFormat, property->getInt32Value());
  }
}

} // namespace ruk
