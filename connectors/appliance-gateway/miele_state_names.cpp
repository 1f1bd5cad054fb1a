/*
 * Maps codes from an appliance's state document to the connector's label texts. Several status
 * codes share one mode label, and an unknown status code is logged and given no label.
 */
#include "miele_state_names.hpp"

#include "rukutils/logger.hpp"

namespace ruk {

namespace {

constexpr int remoteControlEnabledCode = 15;

} // namespace


// Indexed by ProgramEvent, so this order must match the enum's.
const char* const programEventNames[numProgramEvents] = {
  "EvProgramFinished",
  "EvProgramFailure",
  "EvProgramStarted",
};


std::optional<std::string> operationModeName(int code)
{
  switch (code) {
    case 1: case 144: return std::string("ModeOff");
    case 2: return std::string("ModeStandby");
    case 3: return std::string("ModeReady");
    case 4: return std::string("ModeWaitingDelayedStart");
    case 5: return std::string("ModeRunning");
    case 6: return std::string("ModePaused");
    case 7: return std::string("ModeFinished");
    case 8: case 255: return std::string("ModeFailure");
    case 9: return std::string("ModeStoppedPrematurely");
    case 10: case 11: case 12: case 13: case 14: case 15: case 39: case 145: case 146: return std::string("ModeIdle");
    default: break;
  }
  // Only codes without a label get here; for example, 16 logs a warning and yields nullopt.
  LOG(LOG_WARNING_LVL, "Unknown operation mode state: '%d'", code);
  return std::nullopt;
}


std::string remoteControlStateName(int code)
{
  return code == remoteControlEnabledCode ? "RemoteControlEnabled" : "RemoteControlDisabled";
}


std::string doorStateName(bool open)
{
  return open ? "DoorStateOpen" : "DoorStateClosed";
}

} // namespace ruk
