// MieleDevice: the polling of the appliance's state document and the keys all appliances share.
#include "miele_device.hpp"

#include <cstdio>
#include <cstring>

#include "miele_comm.hpp"
#include "miele_state_names.hpp"
#include "miele_types.hpp"

namespace ruk {

namespace {

// The state document keys that the shared rules compare exactly; a subclass handles its own keys
// before passing the rest here.
const char* const statusKey = "Status";
const char* const remoteEnableKey = "RemoteEnable";
const char* const signalDoorKey = "SignalDoor";
const char* const lightKey = "Light";
const char* const programIdKey = "ProgramID";
const char* const programPhaseKey = "ProgramPhase";
// the state documents spell it so, unlike the command key table
const char* const remainingTimeKey = "RemainingTime";
const char* const startTimeKey = "StartTime";

// A locale line counts only if it contains this marker; every other line is skipped.
const char* const localeMarker = "VARN7_LOCALE";

} // namespace

const char* const MieleDevice::localeFilePath = "/etc/default/locale";


// Reads one element of a JSON array as a 32-bit integer. It returns false, leaving number
// untouched, for a null or non-array value, a negative index, an index past the end, or a null
// element. For [1, 30], index 1 yields 30 and index 2 yields false.
bool jsonArrayInt(JsonObjectPtr value, int index, int32_t& number)
{
  if (!value || !value->isType(json_type_array) || index < 0 || value->elementCount() <= index) return false;
  JsonObjectPtr element = value->elementAt(index);
  if (!element) return false;
  number = element->int32Value();
  return true;
}

// MARK: polling

void MieleDevice::pollState()
{
  // the answer keeps the device alive, also when it is removed meanwhile
  MieleDevicePtr self(this);
  getMieleComm().queryState(stateUrl, [self](JsonObjectPtr document, ErrorPtr error) {
    self->handleStateResponse(document, error);
  });
}


void MieleDevice::handleStateResponse(JsonObjectPtr document, ErrorPtr error)
{
  // A failed or empty answer changes nothing, so states keep their last values instead of being
  // invalidated.
  if (!document || Error::notOK(error)) return;
  if (!document->rewindMembers()) return;
  std::string key;
  JsonObjectPtr value;
  // Members are handled one at a time in the order nextMember gives them, so a Status met earlier
  // in a document already counts for the readiness checks of later keys.
  while (document->nextMember(key, value)) {
    // A JSON null leaves its state or property as it was.
    if (!value) {
      DEVICE_LOG(*this, LOG_DEBUG_LVL, "Value for key:'%s' is null", key.c_str());
      continue;
    }
    handleStateValue(key, value);
  }
}


// MARK: state and property helpers

bool MieleDevice::setStateLabel(DeviceStatePtr state, const std::string& label, const char* logFormat,
  const std::string& what)
{
  // When setStringValue reports no change, nothing is logged or pushed, which keeps one push per
  // real change.
  if (!state->value()->setStringValue(label)) return false;
  DEVICE_LOG(*this, LOG_NOTICE_LVL, logFormat, what.c_str());
  state->push();
  return true;
}


bool MieleDevice::invalidateState(DeviceStatePtr state, const char* logText)
{
  // Only a real change logs and pushes, so invalidating an already invalid state stays silent.
  // logText may be null to push without a log line.
  if (!state->value()->invalidate()) return false;
  if (logText) DEVICE_LOG(*this, LOG_NOTICE_LVL, "%s", logText);
  state->push();
  return true;
}


void MieleDevice::invalidateProperty(ValueDescriptorPtr property, const char* logText)
{
  // Properties are never pushed; a kind lacking the property passes null, which is ignored here.
  if (!property) return;
  if (property->invalidate()) DEVICE_LOG(*this, LOG_NOTICE_LVL, "%s", logText);
}


bool MieleDevice::updateNumber(ValueDescriptorPtr target, JsonObjectPtr value, const char* logFormat)
{
  // Logs the JSON text only when the stored number actually changed.
  if (!target->setInt32Value(value->int32Value())) return false;
  DEVICE_LOG(*this, LOG_NOTICE_LVL, logFormat, value->toText().c_str());
  return true;
}


bool MieleDevice::updateWholeDegrees(ValueDescriptorPtr target, JsonObjectPtr value, const char* logFormat)
{
  int32_t hundredths = 0;
  // Takes the first element as hundredths of a degree and keeps whole degrees, truncating toward
  // zero: [1250] gives 12 and [-150] gives -1. A non-array or empty array changes nothing.
  if (!jsonArrayInt(value, 0, hundredths)) return false;
  if (!target->setInt32Value(hundredths / 100)) return false;
  DEVICE_LOG(*this, LOG_NOTICE_LVL, logFormat, target->getInt32Value());
  return true;
}

// MARK: the program phase of the kinds that have one

bool MieleDevice::handleProgramPhase(const std::string& key, JsonObjectPtr value)
{
  // Runs for every key, not just "ProgramPhase", so a device that stops being ready drops its
  // phase whatever key arrives first; kinds without the state skip all of this.
  if (!programPhaseState) return false;
  if (!isReady()) {
    // the phase of a program that is not running means nothing; the key goes on to the shared rules
    invalidateState(programPhaseState, "Device not ready: invalidating the Program Phase.");
    return false;
  }
  // A ready device's other keys are left to the shared rules.
  if (key != programPhaseKey) return false;
  const int code = value->int32Value();
  std::optional<std::string> label = kind.phaseLabel(code);
  if (label) {
    setStateLabel(programPhaseState, *label, "New Program Phase State: '%s'", *label);
  }
  else if (programPhaseState->value()->invalidate()) {
    DEVICE_LOG(*this, LOG_NOTICE_LVL, "Unknown Program Phase State: %d", code);
    programPhaseState->push();
  }
  return true;
}

// MARK: the keys all appliances share

void MieleDevice::handleStateValue(const std::string& key, JsonObjectPtr value)
{
  // Order matters. The phase rule runs first. Status, RemoteEnable, SignalDoor, Light and
  // ProgramID are then handled whether or not the device is ready, and only keys that pass all of
  // them meet the readiness check.
  if (handleProgramPhase(key, value)) return;
  if (key == statusKey) {
    updateOperationMode(value);
    return;
  }
  if (key == remoteEnableKey) {
    int32_t code = 0;
    // a short or malformed array leaves the state as it was
    if (remoteControlState && jsonArrayInt(value, 0, code)) {
      const std::string label = remoteControlStateName(code);
      setStateLabel(remoteControlState, label, "New Remote Control State: '%s'", label);
    }
    return;
  }
  // If a kind lacks the state, the key is not consumed and falls through to the readiness check
  // below, like an unknown key.
  if (key == signalDoorKey && doorState) {
    setStateLabel(doorState, doorStateName(value->boolValue()), "New Door State: '%s'", value->toText());
    return;
  }
  if (key == lightKey && lightingState) {
    // Only 1 counts as on; 0, 2 or any other number gives "Off".
    const std::string label = value->int32Value() == 1 ? "On" : "Off";
    setStateLabel(lightingState, label, "New Light State: '%s'", label);
    return;
  }
  if (key == programIdKey && programIdProperty) {
    updateProgramId(value);
    return;
  }
  // Any key reaching this point on a device that is not ready, known or not, invalidates both
  // times; a kind lacking either passes null.
  if (!isReady()) {
    invalidateProperty(remainingTimeProperty, "Device not ready: invalidating the Remaining Program Time.");
    invalidateProperty(startTimeProperty, "Device not ready: invalidating the Delayed Time.");
    return;
  }
  if (key == remainingTimeKey && remainingTimeProperty) {
    updateMinutes(remainingTimeProperty, value, "New Remaining Program Time value: '%s'");
    return;
  }
  if (key == startTimeKey && startTimeProperty) {
    updateMinutes(startTimeProperty, value, "New Start Time value: '%s'");
  }
}


void MieleDevice::updateOperationMode(JsonObjectPtr value)
{
  if (!operationModeState) return;
  std::optional<std::string> mode = operationModeName(value->int32Value());
  if (!mode) {
    // An unmapped status invalidates the mode without a log line here; a repeat of it pushes
    // nothing.
    invalidateState(operationModeState, nullptr);
    return;
  }
  // An unchanged mode returns before the event lookup, so a repeated Status never sends a second
  // event.
  if (!operationModeState->value()->setStringValue(*mode)) return;
  const char* eventId = nullptr;
  // Only failure, finished and running carry a program event; every other mode pushes the state
  // alone.
  if (*mode == "ModeFailure") eventId = programEventNames[programFailure];
  else if (*mode == "ModeFinished") eventId = programEventNames[programFinished];
  else if (*mode == "ModeRunning") eventId = programEventNames[programStarted];
  DEVICE_LOG(*this, LOG_NOTICE_LVL, "New Operation State: '%s'", mode->c_str());
  // A kind that does not list the event gets none here (the hood has no EvProgramStarted), and the
  // state is then pushed without it.
  DeviceEventPtr event = eventId ? deviceEvents->getEvent(eventId) : DeviceEventPtr();
  if (event) operationModeState->pushWithEvent(event);
  else operationModeState->push();
}


void MieleDevice::updateMinutes(ValueDescriptorPtr property, JsonObjectPtr value, const char* logFormat)
{
  int32_t hours = 0;
  int32_t minutes = 0;
  // Both hours and minutes must be present: [1, 30] gives 1*60+30 = 90, while [1] changes nothing.
  if (!jsonArrayInt(value, 0, hours) || !jsonArrayInt(value, 1, minutes)) return;
  // any number may come: computed wide, then held within 32 bits
  if (property->setInt32Value(int32FromInt64(static_cast<int64_t>(hours) * 60 + minutes))) {
    DEVICE_LOG(*this, LOG_NOTICE_LVL, logFormat, value->toText().c_str());
  }
}

// MARK: readiness and program names

bool MieleDevice::isOperating()
{
  if (!operationModeState) return false;
  const std::string mode = operationModeState->value()->getStringValue();
  // A missing operation mode state, "ModeOff" or "ModeStandby" mean not operating; any other label
  // counts as operating.
  return mode != "ModeOff" && mode != "ModeStandby";
}


bool MieleDevice::isReady()
{
  // A kind with a program id is ready only once that id holds a value; a kind without one depends
  // on the mode alone.
  if (programIdProperty && !programIdProperty->hasCurrentValue()) return false;
  return isOperating();
}


std::optional<std::string> MieleDevice::programNameEnglish(int programId) const
{
  return kind.programName(programId, false);
}


std::optional<std::string> MieleDevice::programNameGerman(int programId) const
{
  return kind.programName(programId, true);
}


void MieleDevice::updateProgramId(JsonObjectPtr value)
{
  // The locale file is read again for every ProgramID key, so a changed language shows with the
  // next poll.
  const Language language = readLanguage();
  const int programId = value->int32Value();
  std::optional<std::string> name = language == languageGerman ? programNameGerman(programId)
                                                               : programNameEnglish(programId);
  // Uses isOperating rather than isReady, because isReady needs the program id to have a value
  // already and would never let it get one.
  if (name && isOperating()) {
    if (programIdProperty->setStringValue(*name)) {
      DEVICE_LOG(*this, LOG_NOTICE_LVL, "New Program ID value: '%s'", name->c_str());
    }
    return;
  }
  // An id without a name, or any id while off or in standby, invalidates the property.
  invalidateProperty(programIdProperty, "Unknown Program ID, or device not ready.");
}


MieleDevice::Language MieleDevice::readLanguage()
{
  FILE* file = fopen(localeFilePath, "r");
  if (!file) {
    DEVICE_LOG(*this, LOG_WARNING_LVL, "Cannot open locale file, using default language");
    // With no readable file, German is the default.
    return languageGerman;
  }
  Language language = languageGerman;
  bool decided = false;
  char* line = nullptr;
  size_t capacity = 0;
  // Scans until the first marked line that names en_US or de_DE. A marked line naming neither
  // keeps the scan going, and if nothing decides, German stays.
  while (!decided && getline(&line, &capacity, file) >= 0) {
    if (!strstr(line, localeMarker)) continue;
    if (strstr(line, "en_US")) {
      language = languageEnglish;
      decided = true;
    }
    else if (strstr(line, "de_DE")) {
      decided = true;
    }
  }
  // getline reuses one heap buffer across all lines; it is freed once here, after the loop.
  free(line);
  fclose(file);
  if (!decided) {
    DEVICE_LOG(*this, LOG_WARNING_LVL, "Did not find language info in locale file, using default language");
  }
  return language;
}

} // namespace ruk
