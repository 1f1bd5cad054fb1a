#pragma once

#include "miele_device.hpp"

namespace ruk {

/// A cooker hood (appliance type 18): its lighting state, program id and remaining time, the stop
/// and light actions, the failure event and its fan power.
class MieleDeviceHood : public MieleDevice
{
  typedef MieleDevice inherited;

public:
  MieleDeviceHood(Vdc* vdc, MieleDeviceProperties properties);
  ~MieleDeviceHood() override;

  bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const override;
  bool configureDevice() override;
  void stateChanged(DeviceStatePtr state, DeviceEventsList& events) override;
  void handleStateValue(const std::string& key, JsonObjectPtr value) override;

  ValueDescriptorPtr getHoodPowerValue() const { return hoodPowerValue; }

private:
  ValueDescriptorPtr hoodPowerValue;   // "HoodPower": followed and logged, not shown to the vkVM
};

} // namespace ruk
