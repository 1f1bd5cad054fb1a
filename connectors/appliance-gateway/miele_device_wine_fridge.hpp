#pragma once

#include "miele_device.hpp"

namespace ruk {

/// A wine fridge (appliance type 33): its target and current temperature, its top status, the light
/// actions and the failure event.
class MieleDeviceWineFridge : public MieleDevice
{
  typedef MieleDevice inherited;

public:
  MieleDeviceWineFridge(Vdc* vdc, MieleDeviceProperties properties);
  ~MieleDeviceWineFridge() override;

  bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const override;
  bool configureDevice() override;
  void stateChanged(DeviceStatePtr state, DeviceEventsList& events) override;
  void handleStateValue(const std::string& key, JsonObjectPtr value) override;

  ValueDescriptorPtr getTargetTempProperty() const { return targetTempProperty; }
  ValueDescriptorPtr getCurrentTempProperty() const { return currentTempProperty; }
  DeviceStatePtr getStatusTopState() const { return statusTopState; }

private:
  /// Element 0 of the value, in hundredths of a degree, as whole degrees.
  void updateTemperature(ValueDescriptorPtr property, JsonObjectPtr value, const char* logFormat);

  ValueDescriptorPtr targetTempProperty;    // "WineFridgeTargetTemp"
  ValueDescriptorPtr currentTempProperty;   // "WineFridgeCurrentTemp"
  DeviceStatePtr statusTopState;            // "WineFridgeStatusTop"
};

} // namespace ruk
