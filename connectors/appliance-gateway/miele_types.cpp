/*
 * Holds the gateway's key texts in the order of Miele::StateKey, so each key indexes its own text.
 */
#include "miele_types.hpp"

namespace ruk {

namespace Miele {

const char* const stateKeyNames[numStateKeys] = {
  "Status",
  "InternalState",
  "ProgramType",
  "ProgramID",
  "ProgramPhase",
  "RemaningTime",
  "StartTime",
  "TargetTemperature",
  "Temperature",
  "SignalInfo",
  "SignalFailure",
  "SignalDoor",
  "RemoteEnable",
  "ProcessAction",
  "Light",
  "ElapsedTime",
};

} // namespace Miele

} // namespace ruk
