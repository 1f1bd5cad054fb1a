/*
 * Supplies the dishwasher's kind: its phase labels, the phase codes mapped onto them, the English
 * and German program names by program id, and its action, event and feature masks. The constructor
 * only hands this kind to MieleDevice, which builds everything from it.
 */
#include "miele_device_dish_washer.hpp"

namespace ruk {

namespace {

// the "ProgramPhase" state's labels, value = position
const char* const dishWasherPhaseLabels[] = {"PhaseWashing", "PhaseRinse", "PhasePreRins", "PhaseDrying", "PhaseDone"};

// Several codes share a label, and a code absent here gets no label from this table; e.g. 1797
// maps to "PhaseRinse", whose value is 1 from its place in the labels above.
const PhaseCodeRow dishWasherPhaseCodes[] = {
  {1794, "PhasePreRins"},
  {1795, "PhaseWashing"},
  {1796, "PhaseRinse"},
  {1797, "PhaseRinse"},
  {1798, "PhaseRinse"},
  {1799, "PhaseDrying"},
  {1800, "PhaseDone"},
  {1801, "PhasePreRins"},
};

// Rows by program id, English name then German; ids may repeat a name (3 and 22 are both "ECO"),
// and an id without a row, such as 6, has no name.
const ProgramNameRow dishWasherPrograms[] = {
  {1, "Pots & Pans", "Intensiv"},
  {2, "Clean Machine", "Maschinenreinigung"},
  {3, "ECO", "ECO"},
  {4, "Express", "Schnell"},
  {5, "Normal", "Normal"},
  {8, "Energy Saver", "SolarSpar"},
  {9, "Sensor Wash", "Automatic"},
  {10, "China & Crystal", "Fein"},
  {11, "Extra Quiet", "ExtraLeise"},
  {12, "SaniWash", "Hygiene"},
  {14, "Starch & Cheese", "Pasta/Paella"},
  {17, "Tall items", "Ohne Oberkorb"},
  {19, "Glasses No Rinse Aid", "Biergläser warm"},
  {22, "ECO", "ECO"},
  {23, "Normal", "Normal"},
  {24, "Rinse & Hold", "Vorspülen"},
  {25, "Grates & Filters", "Topfträger & Filter"},
  {26, "Pots & Pans", "Intensiv"},
  {27, "Clean Machine", "Maschinenreinigung"},
  {28, "Economy", "ECO"},
  {30, "Normal", "Normal"},
  {31, "Sensor Wash", "Automatic"},
  {32, "Sensor Wash", "Automatic"},
  {33, "Sensor Wash", "Automatic"},
  {34, "Energy Saver", "SolarSpar"},
  {35, "China & Crystal", "Fein"},
  {36, "Extra Quiet", "ExtraLeise"},
  {37, "SaniWash", "Hygiene"},
  {38, "QuickPowerWash", "QuickPowerWash"},
  {39, "Starch & Cheese", "Pasta/Paella"},
  {42, "Tall items", "Ohne Oberkorb"},
  {44, "Glasses - No Rinse Aid", "Biergläser warm"},
  {46, "QuickIntenseWash", "Schnell & Intensiv"},
  {48, "Normal", "Normal"},
  {49, "Rinse & Hold", "Vorspülen"},
  {50, "Grates & Filters", "Topfträger & Filter"},
};

// The light bits are not set, so the dishwasher gets neither light actions nor a lighting state;
// scene 76 maps to the stop action.
const MieleApplianceKind dishWasherKind = {
  "Creating Miele dishwasher",
  "miele_dishwasher",
  "std.ActionStop",                   // scene 76
  actionStart | actionStop | actionDelayedStart,
  eventFailure | eventFinished | eventStarted,
  featureProgramId | featureRemainingTime | featureDoorState | featureStartTime,
  dishWasherPhaseLabels,
  dishWasherPhaseCodes,
  dishWasherPrograms,
};

} // namespace


MieleDeviceDishWasher::MieleDeviceDishWasher(Vdc* vdc, MieleDeviceProperties properties) :
  inherited(vdc, properties, dishWasherKind)
{}

} // namespace ruk
