/*
 * Builds the device side of a gateway appliance: its identity strings and kVUID, the check whether
 * its model has a configuration file, and the states, properties, events and actions its kind
 * names. Construction only installs the scene settings. identifyDevice runs configureDevice, which
 * creates the kind's features, the group and the action output, then reads the per-model file and
 * its GTIN. Only when that succeeds is the kVUID derived. initializeDevice then queues the first
 * state poll. The tables in the anonymous namespace fix each label's value by its position and the
 * order in which events and actions are created.
 */
#include "miele_device.hpp"

#include <algorithm>
#include <cctype>

#include "miele_action.hpp"
#include "miele_device_settings.hpp"
#include "miele_gateway_paths.hpp"
#include "miele_state_names.hpp"
#include "miele_types.hpp"
#include "miele_vdc.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/behaviours/action_output_behaviour.hpp"
#include "rukvdc/vdc_common/device/numeric_value_descriptor.hpp"
#include "rukvdc/vdc_common/device/text_value_descriptor.hpp"
#include "rukvdc/vdc_common/host/kv_uid.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// Namespace of the name-based kVUID; changing it, like changing the prefix, gives every appliance
// a new identity.
const char* const kvUidNamespace = "441A1FED-F449-4058-BEBA-13B1C4AB6A93";
// the prefix is hashed as it stands: it is part of every appliance's identity
const char* const kvUidPrefix = "mieleApplicanceId::";
// Joined with the model, e.g. "AB12", it names singledevicesettings_miele_AB12.json.
const char* const configFilePrefix = "singledevicesettings_miele_";
// Key of the configuration file whose string value becomes the GTIN in oemModelGUID; a file
// without it makes the model unsupported.
const char* const gtinKey = "kVGTIN";

constexpr int appliancePrimaryGroup = 9;
constexpr int actionOutputGroup = 8;
constexpr UnitCode unitMinute = 0x0A1D;

/// The characters that isspace knows in the C locale.
bool isWhiteSpace(char c)
{
  // Kept apart from std::isspace so that stripping the model does not depend on the process
  // locale.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// A model text that can name a file in the configuration directory and nothing else: letters,
/// digits, ".", "_" and "-", not beginning with ".". The gateway is free to send any text.
bool namesConfigurationFile(const std::string& model)
{
  // An empty model fails here, as does any starting with ".", such as "." or "..".
  if (model.empty() || model[0] == '.') return false;
  return std::all_of(model.begin(), model.end(), [](char c) {
    // The cast keeps a negative char away from isalnum, where it would be undefined; the u < 0x80
    // test limits letters and digits to ASCII whatever the locale, so "AB-12_x.v2" passes while
    // "a/b" and "Ab\xE9" fail.
    const unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u)) || c == '.' || c == '_' || c == '-';
  });
}

// the labels of the shared states, value = position
const char* const operationModeLabels[] = {"ModeOff", "ModeIdle", "ModeStandby", "ModeReady",
  "ModeWaitingDelayedStart", "ModeRunning", "ModePaused", "ModeFinished", "ModeStoppedPrematurely", "ModeFailure"};
// As in operationModeLabels, where "ModeRunning" is 5, each label's value is its index:
// "RemoteControlDisabled", "DoorStateClosed" and "On" are all 1, and inserting or reordering
// labels renumbers the values the vkVM sees.
const char* const remoteControlLabels[] = {"RemoteControlEnabled", "RemoteControlDisabled"};
const char* const doorLabels[] = {"DoorStateOpen", "DoorStateClosed"};
const char* const lightingLabels[] = {"Off", "On"};

// One program event a kind may have: its bit in the kind's event mask, its index into
// programEventNames and its description.
struct EventRow
{
  MieleEventBit bit;
  ProgramEvent event;
  const char* description;
};

// in the order they are created: failure first
const EventRow eventRows[] = {
  {eventFailure, programFailure, "Program Failure"},
  {eventFinished, programFinished, "Program Finished"},
  {eventStarted, programStarted, "Program Started"},
};

// One action a kind may have: its bit in the kind's action mask, the id and description given to
// MieleAction, and a maker of its fixed command body.
struct ActionRow
{
  MieleActionBit bit;
  const char* actionId;
  const char* description;
  JsonObjectPtr (*body)();            // null: built at every call from the action's parameter
};

// in the order they are created
const ActionRow actionRows[] = {
  {actionStart, "std.ActionStart", "Start", [] { return makeCommandBody(Miele::processStart); }},
  {actionStop, "std.ActionStop", "Stop", [] { return makeCommandBody(Miele::processStop); }},
  {actionDelayedStart, "std.ActionChangeDelayedStart", "Modify Delayed Start", nullptr},
  {actionLightOn, "std.ActionLightOn", "Light on", [] { return makeCommandBody(Miele::lightOn); }},
  {actionLightOff, "std.ActionLightOff", "Light off", [] { return makeCommandBody(Miele::lightOff); }},
};

} // namespace


// Only logs and installs the settings; no state, action or behaviour exists until configureDevice
// runs.
MieleDevice::MieleDevice(Vdc* vdc, MieleDeviceProperties properties, const MieleApplianceKind& kind) :
  inherited(vdc, true),
  deviceId(properties.deviceId),
  stateUrl(properties.stateUrl),
  releaseVersion(properties.releaseVersion),
  techType(properties.techType),
  kind(kind)
{
  DEVICE_LOG(*this, LOG_DEBUG_LVL, "%s", kind.creationLog);
  MieleDeviceSettingsPtr scenes(new MieleDeviceSettings(*this));
  scenes->scene76Command = kind.scene76Command;
  setDeviceSettings(scenes);
}


MieleDevice::~MieleDevice() = default;


MieleComm& MieleDevice::getMieleComm() const
{
  // appliances are made by the gateway vDC's factory and live in no other vDC
  return static_cast<MieleVdc&>(getVdc()).getMieleComm();
}

// MARK: identity

void MieleDevice::checkPresence(PresenceCallback presenceResultHandler)
{
  // Answers before returning, which disconnect relies on when its handler writes a local captured
  // by reference.
  if (presenceResultHandler) presenceResultHandler(true);
}


std::string MieleDevice::hardwareGUID() const
{
  // E.g. deviceId "000123" gives "deviceId:000123".
  return formatString("deviceId:%s", deviceId.c_str());
}


std::string MieleDevice::oemModelGUID() const
{
  // gtin is empty until configureDevice has read it, so before that this yields just "gs1:(01)".
  return "gs1:(01)" + gtin;
}


std::string MieleDevice::vendorName() const
{
  return "Miele";
}


bool MieleDevice::getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const
{
  if (getIcon(kind.icon, icon, withData, resolutionPrefix)) return true;
  return inherited::getDeviceIcon(icon, withData, resolutionPrefix);
}


std::string MieleDevice::description() const
{
  std::string text = inherited::description();
  appendFormat(text, "\n- deviceId: %s", deviceId.c_str());
  return text;
}


void MieleDevice::deriveKvUid()
{
  // Hashes the prefix joined with deviceId under the fixed namespace, so the kVUID depends on
  // deviceId alone and is the same at every start.
  kvUid.deriveFromName(kvUidPrefix + deviceId, KvUid(kvUidNamespace));
}

// MARK: life cycle

bool MieleDevice::identifyDevice(IdentifyDeviceCallback identifyCB)
{
  (void)identifyCB;
  // configureDevice adds states, actions and the output behaviour before it can fail, so a
  // rejected model returns false with those already added.
  if (!configureDevice()) {
    LOG(LOG_WARNING_LVL, "Miele device model '%s' not implemented -> ignored", MieleGatewayPaths::printable(techType).c_str());
    return false;
  }
  // Derived only once the model is accepted.
  deriveKvUid();
  return true;
}


void MieleDevice::initializeDevice(StatusCallback completedCB, bool factoryReset)
{
  (void)factoryReset;
  // Only queues the poll: completedCB gets a null error before any state value has arrived.
  pollState();
  if (completedCB) completedCB(ErrorPtr());
}


void MieleDevice::disconnect(bool forgetParams, DisconnectCallback disconnectCB)
{
  bool present = true;
  // checkPresence here always reports true, so this path always answers false and keeps the
  // device; only a subclass that reports absence reaches the inherited disconnect.
  checkPresence([&present](bool isPresent) { present = isPresent; });
  if (present) {
    if (disconnectCB) disconnectCB(false);
    return;
  }
  inherited::disconnect(forgetParams, disconnectCB);
}

// MARK: configuration

bool MieleDevice::configureDevice()
{
  // Kind features come first, so their states precede OperationMode and RemoteControlState in the
  // device's state list.
  createKindFeatures();
  setPrimaryGroup(appliancePrimaryGroup);
  OutputBehaviourPtr output(new ActionOutputBehaviour(*this));
  output->setGroupMembership(actionOutputGroup, true);
  addBehaviour(output);
  // Strips the model in place, so modelName and later logs see the stripped text: "AB 12" becomes
  // "AB12".
  techType.erase(std::remove_if(techType.begin(), techType.end(), isWhiteSpace), techType.end());
  if (!namesConfigurationFile(techType)) {
    DEVICE_LOG(*this, LOG_WARNING_LVL, "Model '%s' cannot name a configuration file", MieleGatewayPaths::printable(techType).c_str());
    return false;
  }
  // E.g. model "AB12" reads singledevicesettings_miele_AB12.json from the host's configuration
  // directory.
  const std::string path = pathInDirectory(getVdcHost().getConfigDir(), configFilePrefix + techType + ".json");
  JsonObjectPtr config = JsonObject::loadFromFile(path.c_str());
  if (!config) {
    DEVICE_LOG(*this, LOG_WARNING_LVL, "Cannot read configuration file: '%s'", path.c_str());
    return false;
  }
  // Set only after the file has loaded, so modelName stays empty for a model without a file.
  deviceModel = techType;
  DEVICE_LOG(*this, LOG_DEBUG_LVL, "Configuration file read successfully: '%s'", path.c_str());
  JsonObjectPtr gtinValue = config->get(gtinKey);
  if (!gtinValue) {
    DEVICE_LOG(*this, LOG_WARNING_LVL, "kVGTIN not defined in configuration file");
    return false;
  }
  // Whatever value sits under kVGTIN is taken through its string value.
  gtin = gtinValue->stringValue();
  DEVICE_LOG(*this, LOG_DEBUG_LVL, "Device GTIN read from file: '%s'", gtin.c_str());
  // Created only for a supported model, after all the kind's features.
  createOperationModeState();
  createRemoteControlState();
  return true;
}


void MieleDevice::createKindFeatures()
{
  // A kind without phase labels leaves programPhaseState null.
  if (!kind.phaseLabels.empty()) programPhaseState = addEnumState("ProgramPhase", "Program Phase", kind.phaseLabels);
  createActions(kind.actions);
  createEvents(kind.events);
  if (kind.features & featureProgramId) createProgramIdProperty();
  if (kind.features & featureRemainingTime) createRemainingTimeProperty();
  if (kind.features & featureDoorState) createDoorState();
  if (kind.features & featureStartTime) createStartTimeProperty();
  if (kind.features & featureLightingState) createLightingState();
}


EnumValueDescriptorPtr MieleDevice::addEnumValues(const char* name, TableRows<const char*> labels)
{
  EnumValueDescriptorPtr values(new EnumValueDescriptor(name, true));
  int position = 0;
  // Values count from 0: operationModeLabels gives ModeOff 0 through ModeFailure 9.
  for (const char* label : labels) values->addEnum(label, position++, false);
  return values;
}


DeviceStatePtr MieleDevice::addState(const char* stateId, const char* description, ValueDescriptorPtr value)
{
  // no appliance adds events of its own when a state changes
  DeviceStatePtr state(new DeviceState(*this, stateId, description, value, StateChangedCallback()));
  deviceStates->addState(state);
  return state;
}


DeviceStatePtr MieleDevice::addEnumState(const char* stateId, const char* description,
  TableRows<const char*> labels)
{
  return addState(stateId, description, addEnumValues(stateId, labels));
}


void MieleDevice::createOperationModeState()
{
  operationModeState = addEnumState("OperationMode", "Status", operationModeLabels);
}


void MieleDevice::createRemoteControlState()
{
  remoteControlState = addEnumState("RemoteControlState", "Remote Control", remoteControlLabels);
}


void MieleDevice::createDoorState()
{
  doorState = addEnumState("DoorState", "Door State", doorLabels);
}


void MieleDevice::createLightingState()
{
  lightingState = addEnumState("LightingStatus", "Lighting status", lightingLabels);
}


void MieleDevice::createProgramIdProperty()
{
  // Starts as empty text; as a property, not a state, its changes are read rather than pushed.
  programIdProperty = new TextValueDescriptor("ProgramID", false, "");
  deviceProperties->addProperty(programIdProperty, false, false, false);
}


void MieleDevice::createRemainingTimeProperty()
{
  // 0 to 1440 minutes, i.e. up to 24 hours.
  remainingTimeProperty = addNumericProperty("RemainingProgramTime", unitMinute, 0, 1440);
}


void MieleDevice::createStartTimeProperty()
{
  startTimeProperty = addNumericProperty("StartTime", unitMinute, 0, 255);
}


ValueDescriptorPtr MieleDevice::addNumericProperty(const char* name, UnitCode unit, double min, double max)
{
  ValueDescriptorPtr property(new NumericValueDescriptor(name, valueTypeNumeric, unit, min, max, 1, 0, false));
  deviceProperties->addProperty(property, false, false, false);
  return property;
}


void MieleDevice::createEvents(uint8_t mask)
{
  for (const EventRow& row : eventRows) {
    // Rows run in eventRows order, so a mask with all three bits creates failure, finished, then
    // started.
    if (!(mask & row.bit)) continue;
    // programEventNames, indexed by the row's event, gives the event's name.
    deviceEvents->addEvent(DeviceEventPtr(new DeviceEvent(*this, programEventNames[row.event], row.description)));
  }
}


void MieleDevice::createActions(uint8_t mask)
{
  for (const ActionRow& row : actionRows) {
    if (!(mask & row.bit)) continue;
    // Fixed bodies are built once here and handed to the action; delayed start gets a null body.
    MieleActionPtr action(new MieleAction(*this, row.actionId, row.description, stateUrl,
      row.body ? row.body() : JsonObjectPtr()));
    if (row.bit == actionDelayedStart) {
      // Minutes 0 to 1439 in steps of 1, so a delay stays below 24 hours; 60 is passed where the
      // properties pass 0 with false, as the parameter's default.
      action->addParameter(new NumericValueDescriptor("ParamDelayedStart", valueTypeNumeric, unitMinute, 0, 1439, 1,
        60, true), false);
    }
    // Actions are added in actionRows order.
    deviceActions->addAction(action);
  }
}

} // namespace ruk
