#pragma once

#include "miele_device.hpp"

namespace ruk {

/// A washing machine (appliance type 1): its kind's program phase, program names, door, program id
/// and times, start, stop and delayed-start actions and program events, and of its own the target
/// temperature and spin speed, which lose their values while the washer is not ready.
class MieleDeviceWasher : public MieleDevice
{
  typedef MieleDevice inherited;

public:
  MieleDeviceWasher(Vdc* vdc, MieleDeviceProperties properties);

  bool configureDevice() override;
  void handleStateValue(const std::string& key, JsonObjectPtr value) override;

  ValueDescriptorPtr getTargetTemperatureProperty() const { return targetTemperatureProperty; }
  ValueDescriptorPtr getSpinSpeedProperty() const { return spinSpeedProperty; }

private:
  ValueDescriptorPtr targetTemperatureProperty;   // "TargetTemperature", whole degrees
  ValueDescriptorPtr spinSpeedProperty;           // "SpinSpeed", fed by "SpinningSpeed"
};

} // namespace ruk
