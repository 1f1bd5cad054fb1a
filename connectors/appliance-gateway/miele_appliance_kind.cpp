/*
 * Looks up a kind's phase label by code and its program name by id, each by a linear scan of the
 * kind's static table; the first matching row wins, so a duplicated code or id yields its first
 * row.
 */
#include "miele_appliance_kind.hpp"

#include "rukutils/string_utils.hpp"

namespace ruk {

std::optional<std::string> MieleApplianceKind::phaseLabel(int code) const
{
  for (const PhaseCodeRow& row : phaseCodes) {
    if (row.code == code) return std::string(row.label);
  }
  return std::nullopt;
}


std::optional<std::string> MieleApplianceKind::programName(int programId, bool german) const
{
  if (programs.empty() || programId == 0) return std::nullopt;
  for (const ProgramNameRow& row : programs) {
    if (row.programId == programId) return std::string(german ? row.german : row.english);
  }
  // Reached only for a kind with names and a nonzero id that no row lists.
  return formatString(german ? "Unbekanntes Programm: %d" : "Not known program: %d", programId);
}

} // namespace ruk
