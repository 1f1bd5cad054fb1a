#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ruk {

/// A constant table: its rows and their number. Empty by default.
template <class Row>
struct TableRows
{
  constexpr TableRows() = default;
  template <size_t N>
  constexpr TableRows(const Row (&table)[N]) : rows(table), count(N) {}

  const Row* begin() const { return rows; }
  const Row* end() const { return rows + count; }
  bool empty() const { return count == 0; }

  const Row* rows = nullptr;          // not owned; a static table
  size_t count = 0;
};

/// One row of a phase table: a "ProgramPhase" code of the state document and the label it selects.
struct PhaseCodeRow
{
  int code;
  const char* label;
};

/// One row of a program-name table.
struct ProgramNameRow
{
  int programId;
  const char* english;
  const char* german;
};

/// The device actions an appliance offers (bits of MieleDevice::createActions).
enum MieleActionBit : uint8_t {
  actionStart = 0x01,
  actionStop = 0x02,
  actionDelayedStart = 0x04,
  actionLightOn = 0x08,
  actionLightOff = 0x10
};

/// The program events an appliance sends (bits of MieleDevice::createEvents).
enum MieleEventBit : uint8_t {
  eventFinished = 0x01,
  eventFailure = 0x02,
  eventStarted = 0x04
};

/// The states and properties that several kinds share; an appliance has those its kind names.
enum MieleFeatureBit : uint8_t {
  featureProgramId = 0x01,            // property "ProgramID"
  featureRemainingTime = 0x02,        // property "RemainingProgramTime"
  featureDoorState = 0x04,            // state "DoorState"
  featureStartTime = 0x08,            // property "StartTime"
  featureLightingState = 0x10         // state "LightingStatus"
};

/// What one kind of appliance is made of where kinds differ only in vocabulary: its icon, the default
/// command of scene 76, its actions, events, shared states and properties, program phases and program
/// names. The appliance device builds itself from it; a device class adds code only for the keys of
/// the state document that its kind alone knows.
struct MieleApplianceKind
{
  const char* creationLog;            // logged when a device of the kind is made
  const char* icon;
  const char* scene76Command;         // an action id; "" leaves scene 76 doing nothing
  uint8_t actions;                    // MieleActionBit
  uint8_t events;                     // MieleEventBit
  uint8_t features;                   // MieleFeatureBit
  TableRows<const char*> phaseLabels;     // of the "ProgramPhase" state, value = position; empty: no such state
  TableRows<PhaseCodeRow> phaseCodes;
  TableRows<ProgramNameRow> programs;     // empty: the kind has no program names

  /// The label a "ProgramPhase" code selects; none for a code outside the table.
  std::optional<std::string> phaseLabel(int code) const;
  /// None for id 0 and for a kind without program names; an id the table does not list is
  /// "Not known program: %d" (English) or "Unbekanntes Programm: %d" (German).
  std::optional<std::string> programName(int programId, bool german) const;
};

} // namespace ruk
