#pragma once

#include <cstdint>

namespace ruk {

namespace Miele {

/// Keys of an appliance's state document, indexing stateKeyNames.
enum StateKey : int {
  keyStatus = 0,
  keyInternalState,
  keyProgramType,
  keyProgramId,
  keyProgramPhase,
  keyRemainingTime,
  keyStartTime,
  keyTargetTemperature,
  keyTemperature,
  keySignalInfo,
  keySignalFailure,
  keySignalDoor,
  keyRemoteEnable,
  keyProcessAction,
  keyLight,
  keyElapsedTime,
  numStateKeys
};

/// The gateway's texts of the state keys. The remaining-time entry is spelt as the commands carry it;
/// the state documents name that key "RemainingTime".
extern const char* const stateKeyNames[numStateKeys];

/// The gateway's appliance type code ("DeviceType"); codes without a name are passed on as they are.
enum DeviceType : int32_t {
  deviceTypeWasher = 1,
  deviceTypeDishWasher = 7,
  deviceTypeHood = 18,
  deviceTypeWineFridge = 33
};

} // namespace Miele

} // namespace ruk
