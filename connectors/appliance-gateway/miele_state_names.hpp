#pragma once

#include <cstddef>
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

/// One row of an appliance's program-name table.
struct ProgramNameRow
{
  int programId;
  const char* english;
  const char* german;
};

/// The program's name from the rows; an id they do not list gets "Not known program: %d" (English)
/// or "Unbekanntes Programm: %d" (German); id 0 has no name.
std::optional<std::string> programNameFromRows(const ProgramNameRow* rows, size_t count, int programId, bool german);

template <size_t N>
std::optional<std::string> programNameFromTable(const ProgramNameRow (&table)[N], int programId, bool german)
{
  return programNameFromRows(table, N, programId, german);
}

} // namespace ruk
