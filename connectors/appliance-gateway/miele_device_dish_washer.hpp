#pragma once

#include "miele_device.hpp"

namespace ruk {

/// A dishwasher (appliance type 7): its program phase, program names, door, program id and times,
/// the start, stop and delayed-start actions and the three program events.
class MieleDeviceDishWasher : public MieleDevice
{
  typedef MieleDevice inherited;

public:
  MieleDeviceDishWasher(Vdc* vdc, MieleDeviceProperties properties);
  ~MieleDeviceDishWasher() override;

  /// The phase label of a "ProgramPhase" code; none for a code outside the table.
  static std::optional<std::string> programPhaseName(int code);

  bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const override;
  bool configureDevice() override;
  void stateChanged(DeviceStatePtr state, DeviceEventsList& events) override;
  void handleStateValue(const std::string& key, JsonObjectPtr value) override;
  std::optional<std::string> programNameEnglish(int programId) override;
  std::optional<std::string> programNameGerman(int programId) override;

  DeviceStatePtr getProgramPhaseState() const { return programPhaseState; }

private:
  DeviceStatePtr programPhaseState;   // "ProgramPhase"
};

} // namespace ruk
