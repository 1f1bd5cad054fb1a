#pragma once

#include <optional>
#include <string>

namespace ruk {

// The connector's vocabulary for the codes of an appliance's state document: operation modes, the
// remote-control and door labels, and the program events.

/// The "OperationMode" label of a "Status" code; none (and a level-4 log line) for a code without one.
std::optional<std::string> operationModeName(int code);
/// "RemoteControlEnabled" for the code 15, "RemoteControlDisabled" for every other one.
std::string remoteControlStateName(int code);
std::string doorStateName(bool open);

/// The program events; each is pushed along with the operation mode that causes it.
enum ProgramEvent : int {
  programFinished = 0,
  programFailure,
  programStarted,
  numProgramEvents
};
extern const char* const programEventNames[numProgramEvents];

} // namespace ruk
