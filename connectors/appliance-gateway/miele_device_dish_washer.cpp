#include "miele_device_dish_washer.hpp"

#include "miele_device_settings.hpp"
#include "miele_state_names.hpp"

namespace ruk {

namespace {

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

} // namespace


MieleDeviceDishWasher::MieleDeviceDishWasher(Vdc* vdc, MieleDeviceProperties properties) :
  inherited(vdc, properties)
{
  DEVICE_LOG(*this, LOG_DEBUG_LVL, "Creating Miele dishwasher");
  MieleDeviceSettingsPtr scenes(new MieleDeviceSettings(*this));
  scenes->scene76Command = "std.ActionStop";
  setDeviceSettings(scenes);
}


MieleDeviceDishWasher::~MieleDeviceDishWasher() = default;


std::optional<std::string> MieleDeviceDishWasher::programPhaseName(int code)
{
  switch (code) {
    case 1794: case 1801: return std::string("PhasePreRins");
    case 1795: return std::string("PhaseWashing");
    case 1796: case 1797: case 1798: return std::string("PhaseRinse");
    case 1799: return std::string("PhaseDrying");
    case 1800: return std::string("PhaseDone");
    default: return std::nullopt;
  }
}


bool MieleDeviceDishWasher::getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const
{
  if (getIcon("miele_dishwasher", icon, withData, resolutionPrefix)) return true;
  return Device::getDeviceIcon(icon, withData, resolutionPrefix);
}


bool MieleDeviceDishWasher::configureDevice()
{
  createActions(7);
  createEvents(7);
  programPhaseState = addEnumState("ProgramPhase", "Program Phase",
    {"PhaseWashing", "PhaseRinse", "PhasePreRins", "PhaseDrying", "PhaseDone"});
  createProgramIdProperty();
  createRemainingTimeProperty();
  createDoorState();
  createStartTimeProperty();
  return inherited::configureDevice();
}


void MieleDeviceDishWasher::stateChanged(DeviceStatePtr state, DeviceEventsList& events)
{
  inherited::stateChanged(state, events);
}


void MieleDeviceDishWasher::handleStateValue(const std::string& key, JsonObjectPtr value)
{
  if (!isReady()) {
    invalidateState(programPhaseState, "Device not ready: invalidating the Program Phase.");
    inherited::handleStateValue(key, value);
    return;
  }
  if (key == "ProgramPhase") {
    const int code = value->int32Value();
    updateProgramPhase(programPhaseState, code, programPhaseName(code));
    return;
  }
  inherited::handleStateValue(key, value);
}


std::optional<std::string> MieleDeviceDishWasher::programNameEnglish(int programId)
{
  return programNameFromTable(dishWasherPrograms, programId, false);
}


std::optional<std::string> MieleDeviceDishWasher::programNameGerman(int programId)
{
  return programNameFromTable(dishWasherPrograms, programId, true);
}

} // namespace ruk
