#pragma once

#include "miele_device.hpp"

namespace ruk {

/// A washing machine (appliance type 1): its program phase, program names, target temperature and
/// spin speed, door, program id and times, the start, stop and delayed-start actions and the three
/// program events.
class MieleDeviceWasher : public MieleDevice
{
  typedef MieleDevice inherited;

public:
  MieleDeviceWasher(Vdc* vdc, MieleDeviceProperties properties);
  ~MieleDeviceWasher() override;

  /// The phase label of a "ProgramPhase" code; none for a code outside the table.
  static std::optional<std::string> programPhaseName(int code);

  bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const override;
  bool configureDevice() override;
  void stateChanged(DeviceStatePtr state, DeviceEventsList& events) override;
  void handleStateValue(const std::string& key, JsonObjectPtr value) override;
  std::optional<std::string> programNameEnglish(int programId) override;
  std::optional<std::string> programNameGerman(int programId) override;

  ValueDescriptorPtr getTargetTemperatureProperty() const { return targetTemperatureProperty; }
  ValueDescriptorPtr getSpinSpeedProperty() const { return spinSpeedProperty; }
  DeviceStatePtr getProgramPhaseState() const { return programPhaseState; }

private:
  ValueDescriptorPtr targetTemperatureProperty;   // "TargetTemperature", whole degrees
  ValueDescriptorPtr spinSpeedProperty;           // "SpinSpeed", fed by "SpinningSpeed"
  DeviceStatePtr programPhaseState;               // "ProgramPhase"
};

} // namespace ruk
