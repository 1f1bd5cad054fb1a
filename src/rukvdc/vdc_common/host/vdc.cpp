/*
 * A vDC groups devices under the host and takes its kvUid from its class id and instance number,
 * derived under the host's kvUid. Its flags, name and default zone are persisted through
 * PersistentParams, first from the stored row and then from preset CSV files. It answers the
 * scanDevices and pair API methods. A pair request waits one at a time across all vDCs, and ends
 * by its timer, by a learn result routed through the host's learnHandler, or by a newer pair
 * request. Collection is guarded by the collecting flag and followed by an optional recollect
 * timer. Identification retries through the main loop before devices are added to the host and to
 * the local list, which is also exposed as numbered property elements.
 */
#include "rukvdc/vdc_common/host/vdc.hpp"

#include <cstdint>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// Namespace under which modelUID derives the model kvUID from the class id alone, so all instances
// of one class share a model UID.
const char* const modelUidNamespace = "4E2E874A-11E1-4A6D-BDBD-D2556CAE3CE5";
// Used when a pair request has no "timeout" parameter.
constexpr int defaultPairingTimeoutSeconds = 30;

// Columns appended after PersistentParams' own; readRow and bindRow must use this same order.
const ColumnSpec vdcFields[] = {
  {"vdcFlags", SQLITE_INTEGER},
  {"vdcName", SQLITE_TEXT},
  {"defaultZoneID", SQLITE_INTEGER}
};
constexpr size_t numVdcFields = sizeof(vdcFields) / sizeof(vdcFields[0]);

// property levels: the vDC's own rows, its capabilities, and the elements of its device list
char vdcKey;
// Only the addresses of these chars are used, as object keys that tell which property level a
// descriptor belongs to.
char capabilitiesKey;
char deviceListKey;
char deviceElementKey;

// Field keys that accessValue switches on; the table rows carry them as their field key.
enum : size_t {
  zoneIdFieldKey = 0,
  capabilitiesFieldKey,
  implementationIdFieldKey,
  devicesFieldKey,
  instanceNoFieldKey,
  rescanModesFieldKey
};

// Rows keyed with &vdcKey are values served by accessValue; the capabilities and x-ruk-devices
// rows are containers that lead to the capability rows and to the numbered device elements.
const PropertyTableRow vdcProperties[] = {
  {"zoneID", apiValueUint64, zoneIdFieldKey, &vdcKey},
  {"capabilities", apiValueObject | propFlagContainer, capabilitiesFieldKey, &capabilitiesKey},
  {"implementationId", apiValueString, implementationIdFieldKey, &vdcKey},
  {"x-ruk-devices", apiValueObject | propFlagContainer | propFlagNoWildcard, devicesFieldKey, &deviceListKey},
  {"x-ruk-instanceNo", apiValueUint64, instanceNoFieldKey, &vdcKey},
  {"x-ruk-rescanModes", apiValueUint64, rescanModesFieldKey, &vdcKey}
};
constexpr int numVdcProperties = sizeof(vdcProperties) / sizeof(vdcProperties[0]);

enum : size_t {
  meteringFieldKey = 0,
  dynamicDefinitionsFieldKey
};

const PropertyTableRow capabilityProperties[] = {
  {"metering", apiValueBool, meteringFieldKey, &capabilitiesKey},
  {"dynamicDefinitions", apiValueBool, dynamicDefinitionsFieldKey, &capabilitiesKey}
};
constexpr int numCapabilityProperties = sizeof(capabilityProperties) / sizeof(capabilityProperties[0]);

} // namespace

// MARK: construction

Vdc::Vdc(int instanceNumber, VdcHost* vdcHost) :
  PersistentParams(vdcHost->paramStore()),
  inherited(vdcHost),
  ownerHost(vdcHost),
  instanceNumber(instanceNumber)
{
}

// The pairing and recollect timers capture a raw this, so they are cancelled before the vDC is
// gone.
Vdc::~Vdc()
{
  MainLoop& loop = MainLoop::forCurrentThread();
  loop.cancelTimer(recollectTicket);
  loop.cancelTimer(pairingTicket);
}

void Vdc::addVdcToVdcHost()
{
  // The kvUid is derived before registering, so the host sees the final identity.
  deriveKvUid();
  getVdcHost().addVdc(VdcPtr(this));
}

void Vdc::deriveKvUid()
{
  // For class id "x" and instance 1 the name "x.1" is derived under the host's kvUid.
  kvUid.deriveFromName(formatString("%s.%d", vdcClassId(), instanceNumber), getVdcHost().getKvUid());
}

std::string Vdc::vdcInstanceId() const
{
  // For example "x.1@" followed by the host's kvUid string.
  return formatString("%s.%d@%s", vdcClassId(), instanceNumber, getVdcHost().getKvUid().getString().c_str());
}

const char* Vdc::dataDirectory() const
{
  return getVdcHost().dataDirectory();
}

void Vdc::initialize(StatusCallback completedCB, bool factoryReset)
{
  (void)factoryReset;
  // The base vDC has nothing to set up and completes at once; factoryReset is ignored here.
  if (completedCB) completedCB(ErrorPtr());
}

void Vdc::setLearnMode(bool enableLearning, bool disableProximityCheck, Tristate onlyEstablish)
{
  (void)enableLearning;
  (void)disableProximityCheck;
  (void)onlyEstablish;
}

// MARK: persistence

const char* Vdc::sqlTableName()
{
  return "VdcSettings";
}

size_t Vdc::fieldCount()
{
  // The base columns plus the three vdcFields.
  return PersistentParams::fieldCount() + numVdcFields;
}

const ColumnSpec* Vdc::fieldAt(size_t index)
{
  return chainedFieldAt<PersistentParams>(this, index, vdcFields);
}

void Vdc::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  // The base columns come first and advance index past themselves; then the three own columns
  // follow in vdcFields order.
  PersistentParams::readRow(row, index, commonFlags);
  // getIfNotNull leaves the current value in place when the column is NULL.
  row->getIfNotNull(index++, vdcFlags);
  setName(row->get<std::string>(index++));
  row->getIfNotNull(index++, defaultZoneID);
}

void Vdc::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier, uint64_t commonFlags)
{
  PersistentParams::bindRow(statement, index, parentIdentifier, commonFlags);
  statement.bind(index++, vdcFlags);
  statement.bind(index++, getAssignedName().c_str(), false);
  // The 16-bit zone is bound as an int.
  statement.bind(index++, static_cast<int>(defaultZoneID));
}

ErrorPtr Vdc::load()
{
  ErrorPtr err = loadFromStore(kvUid.getString().c_str());
  // A load error is logged and returned, but the preset files below are applied in any case.
  if (Error::notOK(err) && LOGENABLED(LOG_ERR_LVL)) entityLog(LOG_ERR_LVL, "Error loading settings: %s", err->description().c_str());
  // the preset files apply all the same: the vDC runs on them and its defaults
  loadSettingsFromFiles();
  return err;
}

ErrorPtr Vdc::save()
{
  return saveToStore(kvUid.getString().c_str(), false);
}

ErrorPtr Vdc::forget()
{
  return deleteFromStore();
}

void Vdc::loadSettingsFromFiles()
{
  // When rowid is non-zero, the files are read with only explicitly overridden values applied.
  const bool onlyExplicitlyOverridden = rowid != 0;
  const char* dir = getVdcHost().getConfigDir();
  // The instance's own file, named after its kvUid, and then the class-wide file, named after
  // vdcClassId; written records whether either of them changed anything.
  bool written = loadSettingsFromFile(pathInDirectory(dir, "vdcsettings_" + kvUid.getString() + ".csv").c_str(),
    onlyExplicitlyOverridden);
  written |= loadSettingsFromFile(pathInDirectory(dir, std::string("vdcsettings_") + vdcClassId() + ".csv").c_str(),
    onlyExplicitlyOverridden);
  // values from preset files are applied at every start, never written to the store
  if (written) clearDirty();
}

// MARK: texts

std::string Vdc::getName() const
{
  const std::string& name = getAssignedName();
  // An assigned name wins; otherwise the name is "<host name> <model suffix>", or empty when the
  // host has no name.
  if (!name.empty()) return name;
  std::string hostName = getVdcHost().getName();
  if (hostName.empty()) return std::string();
  return formatString("%s %s", hostName.c_str(), vdcModelSuffix().c_str());
}

void Vdc::setName(const std::string& name)
{
  // Setting the same name again does not mark the settings dirty.
  if (name == getAssignedName()) return;
  inherited::setName(name);
  setDirty();
}

std::string Vdc::modelName() const
{
  VdcHost& host = getVdcHost();
  std::string text = host.getVdcModelNameTemplate();
  // The default template is "%M %m": with host model "Hub" and suffix "Lights" the result is "Hub
  // Lights". %S becomes the device id, or the host's kvUid when there is none.
  if (text.empty()) text = "%M %m";
  replacePlaceholder(text, "%V", vendorName());
  replacePlaceholder(text, "%M", host.modelName());
  replacePlaceholder(text, "%m", vdcModelSuffix());
  std::string deviceId = host.getDeviceId();
  replacePlaceholder(text, "%S", deviceId.empty() ? host.getKvUid().getString() : deviceId);
  return text;
}

std::string Vdc::modelVersion() const
{
  std::string version = getVdcHost().modelVersion();
  std::string own = vdcModelVersion();
  // For example "1.2" and an own version "3" give "1.2 / 3"; without an own version only the
  // host's version is returned.
  if (!own.empty()) version += " / " + own;
  return version;
}

std::string Vdc::modelUID() const
{
  KvUid modelKvUid;
  modelKvUid.deriveFromName(vdcClassId(), KvUid(modelUidNamespace));
  return modelKvUid.getString();
}

std::string Vdc::vendorName() const
{
  return getVdcHost().vendorName();
}

bool Vdc::getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const
{
  // The vDC's own "vdc" icon is tried first, then the inherited one.
  if (getIcon("vdc", icon, withData, resolutionPrefix)) return true;
  return inherited::getDeviceIcon(icon, withData, resolutionPrefix);
}

std::string Vdc::description() const
{
  return formatString("%s #%d: %s (%ld devices), status %s", vdcClassId(), instanceNumber, shortDesc().c_str(),
    static_cast<long>(devices.size()), Error::notOK(vdcErr) ? vdcErr->description().c_str() : "OK");
}

std::string Vdc::getStatusText() const
{
  if (Error::notOK(vdcErr)) return "Error";
  return inherited::getStatusText();
}

// MARK: methods

ErrorPtr Vdc::handleMethod(const VdcApiRequestPtr& request, const std::string& method, const ApiValuePtr& params)
{
  if (method == "scanDevices") {
    bool incremental = true;
    bool exhaustive = false;
    bool clearSettings = false;
    // a missing parameter keeps its default
    checkBoolParam(params, "incremental", incremental);
    checkBoolParam(params, "exhaustive", exhaustive);
    checkBoolParam(params, "clearconfig", clearSettings);
    // exhaustive wins over incremental: with both false the scan is rescanNormal, and clearconfig
    // adds rescanClearSettings to whichever mode was chosen.
    int flags = exhaustive ? rescanExhaustive : (incremental ? rescanIncremental : rescanNormal);
    if (clearSettings) flags |= rescanClearSettings;
    // self keeps the vDC alive until the scan completes; the request is answered then by
    // methodCompleted, so the empty error returned here sends no answer yet.
    VdcPtr self(this);
    collectDevices([self, request](ErrorPtr error) { self->methodCompleted(request, error); },
      static_cast<RescanFlags>(flags));
    return ErrorPtr();
  }
  if (method == "pair") {
    Tristate onlyEstablish = tristateUndecided;
    ApiValuePtr establish = params ? params->get("establish") : ApiValuePtr();
    // A missing or null "establish" leaves it undecided; otherwise true and false map to
    // tristateYes and tristateNo.
    if (establish && !establish->isNull()) onlyEstablish = establish->boolValue() ? tristateYes : tristateNo;
    bool disableProximityCheck = false;
    checkBoolParam(params, "disableProximityCheck", disableProximityCheck);
    int64_t timeoutSeconds = defaultPairingTimeoutSeconds;
    ApiValuePtr timeout = params ? params->get("timeout") : ApiValuePtr();
    // A timeout that apiIntegerInRange rejects within 32 bits is refused with 400; zero or
    // negative values pass here and act as a stop in startPairing.
    if (timeout && !apiIntegerInRange(timeout, INT32_MIN, INT32_MAX, timeoutSeconds)) {
      return VdcApiError::err(400, "Invalid Parameters - '%s' out of range", "timeout");
    }
    // Seconds are converted to MicroSeconds, so 30 becomes 30 * Second.
    startPairing(request, timeoutSeconds * Second, onlyEstablish, disableProximityCheck);
    return ErrorPtr();
  }
  return inherited::handleMethod(request, method, params);
}

// MARK: pairing

void Vdc::startPairing(VdcApiRequestPtr request, MicroSeconds timeout, Tristate onlyEstablish,
  bool disableProximityCheck)
{
  MainLoop& loop = MainLoop::forCurrentThread();
  // every "pair" gets an answer: one still waiting, on this vDC or another, is ended by the newer
  // one, and its time-out must not later stop the learning started here
  abortPairing();
  // Every vDC's pending pair request is answered 404 before this one starts; abortPairing does
  // nothing on a vDC that has none waiting.
  for (auto& entry : getVdcHost().getVdcs()) entry.second->abortPairing();
  getVdcHost().stopLearning();
  // A timeout of zero or less only stops: the earlier waits are ended above, and this request is
  // answered 404.
  if (timeout <= 0) {
    LOG(LOG_NOTICE_LVL, "- pairing aborted");
    request->sendError(VdcApiError::err(404, "pairing/unpairing aborted"));
    return;
  }
  LOG(LOG_NOTICE_LVL, "Starting single vDC pairing");
  pairingRequest = request;
  // The timer captures this; the destructor cancels it.
  pairingTicket = loop.scheduleOnce([this](MLTimer&, MicroSeconds) { pairingTimedOut(); }, timeout);
  VdcPtr self(this);
  // Replaces any earlier handler; the request it captures lets pairingResult ignore events meant
  // for a request that has already been answered.
  getVdcHost().learnHandler = [self, request](bool learnIn, ErrorPtr error) {
    self->pairingResult(request, learnIn, error);
  };
  setLearnMode(true, disableProximityCheck, onlyEstablish);
}

void Vdc::abortPairing()
{
  // Cancels the timer, then answers 404 only if a request is waiting.
  MainLoop::forCurrentThread().cancelTimer(pairingTicket);
  answerPairing(VdcApiError::err(404, "pairing/unpairing aborted"));
}

void Vdc::pairingTimedOut()
{
  // The timer has fired, so its ticket no longer names a live timer.
  pairingTicket = 0;
  getVdcHost().stopLearning();
  LOG(LOG_NOTICE_LVL, "- timeout: no pairing or unpairing occurred");
  answerPairing(VdcApiError::err(404, "timeout, no (un)pairing event occurred"));
}

void Vdc::pairingResult(VdcApiRequestPtr request, bool learnIn, ErrorPtr error)
{
  // learning goes on after the answer; later events must not answer the same request again
  if (!pairingRequest || request != pairingRequest) return;
  MainLoop::forCurrentThread().cancelTimer(pairingTicket);
  // An error is passed on, unlearning is answered 410, and learning in is answered with success.
  if (Error::notOK(error)) {
    answerPairing(error);
  }
  else if (!learnIn) {
    LOG(LOG_NOTICE_LVL, "- pairing removed");
    answerPairing(VdcApiError::err(410, "device unpaired"));
  }
  else {
    LOG(LOG_NOTICE_LVL, "- pairing established");
    answerPairing(ErrorPtr());
  }
}

void Vdc::answerPairing(ErrorPtr status)
{
  if (!pairingRequest) return;
  VdcApiRequestPtr request = pairingRequest;
  // Cleared before sending, so a call that comes back in while the status is sent finds no request
  // and cannot answer twice.
  pairingRequest.reset();
  request->sendStatus(status);
}

// MARK: collecting

void Vdc::collectDevices(StatusCallback completedCB, RescanFlags flags)
{
  // A vDC in error state reports that error to the caller without scanning.
  if (Error::notOK(vdcErr)) {
    if (completedCB) completedCB(vdcErr);
    return;
  }
  // A second collection while one runs is refused with alreadyCollecting.
  if (collecting) {
    LOG(LOG_WARNING_LVL, "requested collecting while already collecting");
    if (completedCB) completedCB(VdcError::err(VdcError::alreadyCollecting, "already collecting"));
    return;
  }
  collecting = true;
  VdcPtr self(this);
  scanForDevices([self, completedCB](ErrorPtr error) { self->vdcCollected(completedCB, error); }, flags);
}

void Vdc::vdcCollected(StatusCallback completedCB, ErrorPtr error)
{
  // The callback runs while collecting is still true, so a collection started from inside it is
  // refused; the recollect timer is armed afterwards.
  if (completedCB) completedCB(error);
  collecting = false;
  armRecollectTimer();
}

void Vdc::armRecollectTimer()
{
  MainLoop& loop = MainLoop::forCurrentThread();
  loop.cancelTimer(recollectTicket);
  // Any pending recollect is cancelled first; an interval of 0 leaves none armed.
  if (recollectInterval == 0) return;
  RescanFlags mode = recollectMode;
  // The mode is copied when the timer is armed, so a later change of recollectMode takes effect
  // only when the timer is armed again.
  recollectTicket = loop.scheduleOnce([this, mode](MLTimer&, MicroSeconds) { initiateRecollect(mode); },
    recollectInterval);
}

void Vdc::setRecollectInterval(MicroSeconds interval, RescanFlags mode)
{
  recollectInterval = interval;
  recollectMode = mode;
  // During a collection the timer is armed instead by vdcCollected once the collection ends.
  if (!collecting) armRecollectTimer();
}

void Vdc::scheduleRecollect(RescanFlags mode, MicroSeconds delay)
{
  // Replaces whatever recollect timer is pending, the periodic one included.
  MainLoop::forCurrentThread().replaceTimer(recollectTicket,
    [this, mode](MLTimer&, MicroSeconds) { initiateRecollect(mode); }, delay);
}

void Vdc::initiateRecollect(RescanFlags mode)
{
  recollectTicket = 0;
  LOG(LOG_NOTICE_LVL, "starting in-operation recollect");
  // If a collection is already running this one is refused, and the callback still logs "done";
  // the running collection's vdcCollected arms the timer again.
  collectDevices([](ErrorPtr) { LOG(LOG_NOTICE_LVL, "in-operation recollect done"); }, mode);
}

// MARK: identifying and adding devices

void Vdc::identifyDevice(DevicePtr device, IdentifyDeviceCallback identifyCB, int maxRetries,
  MicroSeconds retryDelay)
{
  VdcPtr self(this);
  bool instant = device->identifyDevice([self, device, identifyCB, maxRetries, retryDelay](ErrorPtr error,
    Device* identified) {
    self->identifyDeviceResult(device, identifyCB, maxRetries, retryDelay, error, identified);
  });
  // An identification that finishes at once is handled here with the device itself as the result.
  if (instant) {
    if (LOGENABLED(LOG_WARNING_LVL)) {
      entityLog(LOG_WARNING_LVL, "has instant identification, but vdc seems to expect it to be non-instant!");
    }
    identifyDeviceResult(device, identifyCB, maxRetries, retryDelay, ErrorPtr(), device.get());
  }
}

void Vdc::identifyDeviceResult(DevicePtr device, IdentifyDeviceCallback identifyCB, int maxRetries,
  MicroSeconds retryDelay, ErrorPtr error, Device* identified)
{
  if (Error::succeeded(error)) {
    if (identified) {
      if (identifyCB) identifyCB(ErrorPtr(), identified);
      return;
    }
    // Success without a device is treated as a failure and goes through the retries.
    error = VdcError::err(VdcError::noDevice, "identifyDevice returned no device");
  }
  MainLoop& loop = MainLoop::forCurrentThread();
  // With no retries left, the callback runs from the loop with a delay of 0, so it is never called
  // from inside this call.
  if (maxRetries < 1) {
    loop.scheduleOnce([identifyCB, error](MLTimer&, MicroSeconds) {
      if (identifyCB) identifyCB(error, nullptr);
    }, 0);
    return;
  }
  LOG(LOG_WARNING_LVL, "device identification failed: %s -> retrying %d times", error->description().c_str(),
    maxRetries);
  VdcPtr self(this);
  // Each retry counts one down, so maxRetries 2 allows up to three attempts, each after
  // retryDelay.
  loop.scheduleOnce([self, device, identifyCB, maxRetries, retryDelay](MLTimer&, MicroSeconds) {
    self->identifyDevice(device, identifyCB, maxRetries - 1, retryDelay);
  }, retryDelay);
}

void Vdc::addIdentifiedDevice(DevicePtr device)
{
  // The device joins the local list only if the host accepts it.
  if (getVdcHost().addDevice(device)) devices.push_back(device);
}

bool Vdc::addDeviceIfIdentified(DevicePtr device)
{
  // Only identification that finishes at once counts here; with no callback given, anything else
  // is ignored.
  if (!device->identifyDevice(IdentifyDeviceCallback())) {
    LOG(LOG_WARNING_LVL, "Could not identify device or device not supported -> ignored");
    return false;
  }
  size_t before = devices.size();
  addIdentifiedDevice(device);
  // Comparing the sizes tells whether the host accepted the device.
  return devices.size() > before;
}

void Vdc::identifyAndAddDevice(DevicePtr device, StatusCallback completedCB, int maxRetries, MicroSeconds retryDelay)
{
  VdcPtr self(this);
  identifyDevice(device, [self, completedCB](ErrorPtr error, Device* identified) {
    if (Error::notOK(error)) {
      LOG(LOG_ERR_LVL, "Could not get device identification: %s -> ignored", error->description().c_str());
    }
    else {
      self->addIdentifiedDevice(DevicePtr(identified));
    }
    // completedCB gets the identification error; a device that the host refused still reports
    // success.
    if (completedCB) completedCB(error);
  }, maxRetries, retryDelay);
}

void Vdc::identifyAndAddDevices(std::list<DevicePtr> devicesToAdd, StatusCallback completedCB, int maxRetries,
  MicroSeconds retryDelay, MicroSeconds addDelay)
{
  if (devicesToAdd.empty()) {
    if (completedCB) completedCB(ErrorPtr());
    return;
  }
  DevicePtr device = devicesToAdd.front();
  devicesToAdd.pop_front();
  VdcPtr self(this);
  // The remaining list is copied into the callback; each next device starts after addDelay
  // whatever the previous result was, and completedCB finally gets no error.
  identifyAndAddDevice(device, [self, devicesToAdd, completedCB, maxRetries, retryDelay, addDelay](ErrorPtr) {
    MainLoop::forCurrentThread().scheduleOnce([self, devicesToAdd, completedCB, maxRetries, retryDelay,
      addDelay](MLTimer&, MicroSeconds) {
      self->identifyAndAddDevices(devicesToAdd, completedCB, maxRetries, retryDelay, addDelay);
    }, addDelay);
  }, maxRetries, retryDelay);
}

// MARK: removing devices

void Vdc::removeDevice(DevicePtr device, bool forget)
{
  // Only the first matching entry is erased; the host is asked to remove the device even if it was
  // not in the list.
  for (auto pos = devices.begin(); pos != devices.end(); ++pos) {
    if (*pos == device) {
      devices.erase(pos);
      break;
    }
  }
  getVdcHost().removeDevice(device, forget);
}

void Vdc::removeDevices(bool forget)
{
  std::vector<DevicePtr> removed;
  // Swapped out first, so nothing that runs during reportVanished or the host's removal can change
  // the vector that is being iterated.
  removed.swap(devices);
  for (DevicePtr& device : removed) {
    device->reportVanished();
    getVdcHost().removeDevice(device, forget);
  }
}

// MARK: properties

int Vdc::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  // The device list has one element per device, the capabilities level has two rows, and the vDC's
  // own level has the base count plus six.
  if (parentDescriptor && parentDescriptor->hasObjectKey(&deviceListKey)) return static_cast<int>(devices.size());
  if (parentDescriptor && parentDescriptor->hasObjectKey(&capabilitiesKey)) return numCapabilityProperties;
  return inherited::propertyCount(domain, parentDescriptor) + numVdcProperties;
}

PropertyDescriptorPtr Vdc::descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  if (parentDescriptor && parentDescriptor->hasObjectKey(&capabilitiesKey)) {
    // Out-of-range indexes give no descriptor.
    if (propIndex < 0 || propIndex >= numCapabilityProperties) return PropertyDescriptorPtr();
    return PropertyDescriptorPtr(new StaticPropertyDescriptor(&capabilityProperties[propIndex], parentDescriptor));
  }
  // Device elements are not reached by index here, only by name through descriptorNamed.
  if (parentDescriptor && parentDescriptor->hasObjectKey(&deviceListKey)) return PropertyDescriptorPtr();
  return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, vdcProperties);
}

PropertyDescriptorPtr Vdc::descriptorNamed(const std::string& propMatch, int& startIndex, int domain,
  PropertyAccessMode mode, const PropertyDescriptorPtr& parentDescriptor)
{
  if (parentDescriptor && parentDescriptor->hasObjectKey(&deviceListKey)) {
    // The element is chosen by a number string such as "0"; subContainer uses the descriptor's
    // field key as the index into devices.
    return descriptorByNumber(propMatch, startIndex, domain, parentDescriptor, &deviceElementKey);
  }
  return inherited::descriptorNamed(propMatch, startIndex, domain, mode, parentDescriptor);
}

PropertyContainerPtr Vdc::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  // Array containers resolve to the vDC itself.
  if (descriptor->isArrayContainer()) return PropertyContainerPtr(this);
  if (descriptor->hasObjectKey(&deviceElementKey)) {
    size_t index = descriptor->fieldKey();
    // An index past the end, for a device that has been removed in the meantime, gives no
    // container.
    if (index < devices.size()) return devices[index];
    return PropertyContainerPtr();
  }
  return inherited::subContainer(descriptor, domain);
}

bool Vdc::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue, const PropertyDescriptorPtr& descriptor)
{
  if (descriptor->hasObjectKey(&capabilitiesKey)) {
    // Capabilities are read-only; metering is always false.
    if (mode != accessRead) return false;
    switch (descriptor->fieldKey()) {
      case meteringFieldKey: propValue->setBoolValue(false); return true;
      case dynamicDefinitionsFieldKey: propValue->setBoolValue(dynamicDefinitions()); return true;
      default: return false;
    }
  }
  if (descriptor->hasObjectKey(&vdcKey)) {
    if (mode == accessRead) {
      switch (descriptor->fieldKey()) {
        // The default zone is read as a 16-bit value.
        case zoneIdFieldKey: propValue->setUint16Value(defaultZoneID); return true;
        case implementationIdFieldKey: propValue->setStringValue(vdcClassId()); return true;
        case instanceNoFieldKey: propValue->setUint32Value(static_cast<uint32_t>(instanceNumber)); return true;
        case rescanModesFieldKey: propValue->setUint32Value(static_cast<uint32_t>(rescanModes())); return true;
        default: break;
      }
    }
    else if (descriptor->fieldKey() == zoneIdFieldKey) {
      int64_t zone = 0;
      // a zone that does not fit 16 bits is refused rather than cut into another zone's number
      if (!apiIntegerInRange(propValue, 0, UINT16_MAX, zone)) return false;
      setField(defaultZoneID, static_cast<uint16_t>(zone));
      return true;
    }
  }
  // Other writes and other fields go to the base class.
  return inherited::accessValue(mode, propValue, descriptor);
}

} // namespace ruk
