#pragma once

#include "miele_device.hpp"

namespace ruk {

/// A cooker hood (appliance type 18): its kind's lighting state, program id and remaining time, stop
/// and light actions and failure event, and of its own the fan power.
class MieleDeviceHood : public MieleDevice
{
  typedef MieleDevice inherited;

public:
  MieleDeviceHood(Vdc* vdc, MieleDeviceProperties properties);

  bool configureDevice() override;
  void handleStateValue(const std::string& key, JsonObjectPtr value) override;

private:
  ValueDescriptorPtr hoodPowerValue;   // "HoodPower": followed and logged, not shown to the vkVM
};

} // namespace ruk
