#pragma once

#include "miele_device.hpp"

namespace ruk {

/// A wine fridge (appliance type 33): its kind's door state, light actions and failure event, and of
/// its own the target and current temperature and the top status.
class MieleDeviceWineFridge : public MieleDevice
{
  typedef MieleDevice inherited;

public:
  MieleDeviceWineFridge(Vdc* vdc, MieleDeviceProperties properties);

  bool configureDevice() override;
  void handleStateValue(const std::string& key, JsonObjectPtr value) override;

  ValueDescriptorPtr getTargetTempProperty() const { return targetTempProperty; }
  ValueDescriptorPtr getCurrentTempProperty() const { return currentTempProperty; }
  DeviceStatePtr getStatusTopState() const { return statusTopState; }

private:
  ValueDescriptorPtr targetTempProperty;    // "WineFridgeTargetTemp"
  ValueDescriptorPtr currentTempProperty;   // "WineFridgeCurrentTemp"
  DeviceStatePtr statusTopState;            // "WineFridgeStatusTop"
};

} // namespace ruk
