#include "rukvdc/vdc_common/host/vdc_host.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "rukutils/logger.hpp"
#include "rukutils/network_utils.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/host/value_source.hpp"

namespace ruk {

namespace {

VdcHost* sharedHost = nullptr;        // not owned; the program owns its host

const char* const hostSettingsParentId = "vDChost";
const char* const hostSettingsFile = "vdchostsettings.csv";
const char* const paramStoreFile = "KvParams.sqlite3";
constexpr int paramStoreSchemaVersion = 3;

const char* const hostKvUidNamespace = "9888dd3d-b345-4109-b088-2673306d0c65";
const char* const vdcModelUidNamespace = "4E2E874A-11E1-4A6D-BDBD-D2556CAE3CE5";
const char* const defaultProductName = "rukvdc";
const char* const frameworkVendorName = "ruk";

constexpr MicroSeconds periodicTaskInterval = 5 * Second;
constexpr MicroSeconds firstPeriodicRunDelay = 1 * Second;
constexpr MicroSeconds apiQuietTime = 1 * Second;
constexpr MicroSeconds maxSaveInterval = 60 * Second;

const ColumnSpec hostFields[] = {
  {"vdcHostName", SQLITE_TEXT},
  {"vdcHostKVUID", SQLITE_TEXT}
};
constexpr size_t numHostFields = sizeof(hostFields) / sizeof(hostFields[0]);

// property levels: the host's own rows, and the elements of "x-ruk-vdcs"
char vdcHostKey;
char vdcElementKey;

enum : size_t {
  vdcsFieldKey = 0,
  valueSourcesFieldKey = 1
};

const PropertyTableRow hostProperties[] = {
  {"x-ruk-vdcs", apiValueObject | propFlagContainer, vdcsFieldKey, &vdcHostKey},
  {"x-ruk-valueSources", apiValueNull, valueSourcesFieldKey, &vdcHostKey}
};
constexpr int numHostProperties = sizeof(hostProperties) / sizeof(hostProperties[0]);

/// A path that is not empty ends with "/".
std::string directoryPath(const char* dir)
{
  std::string path = safeCStr(dir);
  appendPathFormat(path, "%s", "");
  return path;
}

bool isVdcListDescriptor(const PropertyDescriptorPtr& descriptor)
{
  return descriptor && descriptor->hasObjectKey(&vdcHostKey) && descriptor->fieldKey() == vdcsFieldKey;
}

} // namespace

// MARK: construction and instance

VdcHost::VdcHost() :
  inherited(nullptr),
  PersistentParams(hostParamStore),
  mac(macAddress()),
  productName(defaultProductName)
{
  sharedHost = this;
}

VdcHost::~VdcHost()
{
  MainLoop& loop = MainLoop::forCurrentThread();
  loop.cancelTimer(announceTicket);
  loop.cancelTimer(periodicTaskTicket);
  for (auto& deadline : helloDeadlines) loop.cancelTimer(deadline.second);
  helloDeadlines.clear();
  // connections may outlive the host: they must not call back into it
  std::list<VdcApiConnectionPtr> openConnections;
  openConnections.swap(apiConnections);
  if (vdcApiServer) vdcApiServer->setConnectionStatusHandler(nullptr);
  for (VdcApiConnectionPtr& connection : openConnections) connection->setRequestHandler(nullptr);
  for (VdcApiConnectionPtr& connection : openConnections) connection->closeConnection();
  if (sharedHost == this) sharedHost = nullptr;
}

VdcHostPtr VdcHost::hostInstance()
{
  return VdcHostPtr(sharedHost);
}

ApiValuePtr VdcHost::newApiValue()
{
  if (vdcApiServer) return vdcApiServer->newApiValue();
  return ApiValuePtr(new JsonApiValue);
}

void VdcHost::postEvent(HostEvent event)
{
  for (auto& entry : vdcs) entry.second->handleGlobalEvent(event);
  if (eventMonitor) eventMonitor(event);
}

// MARK: identity options and directories

void VdcHost::setIdMode(KvUidPtr externalId, const std::string& ifNameForMac)
{
  if (!ifNameForMac.empty()) mac = macAddress(ifNameForMac.c_str());
  if (externalId) {
    externalKvUid = true;
    kvUid = *externalId;
  }
}

void VdcHost::setIconDir(const char* dir)
{
  iconDir = directoryPath(dir);
}

void VdcHost::setDataDirectory(const char* dir)
{
  dataDir = directoryPath(dir);
}

void VdcHost::setConfigDir(const char* dir)
{
  configDir = directoryPath(dir);
}

// MARK: store and settings

void VdcHost::prepareForVdcs(bool factoryReset)
{
  std::string path = paramStorePath();
  storePrepared = true;
  ErrorPtr err = hostParamStore.openAndMigrate(path.c_str(), paramStoreSchemaVersion, paramStoreSchemaVersion,
    factoryReset);
  if (Error::notOK(err)) {
    // the daemon runs on with its settings in memory; saving tries to open the store again
    LOG(LOG_ERR_LVL, "Parameter store %s cannot be used: %s", path.c_str(), err->description().c_str());
  }
  loadAndFixKvUid();
}

std::string VdcHost::paramStorePath() const
{
  return dataDir + paramStoreFile;
}

bool VdcHost::paramStoreUsable()
{
  if (hostParamStore.isAvailable()) return true;
  if (!storePrepared) return false;   // no store was ever asked for: nothing to open
  // a file system that was full or not yet mounted at start may be back
  std::string path = paramStorePath();
  hostParamStore.setFailureLogging(false);
  ErrorPtr err = hostParamStore.openAndMigrate(path.c_str(), paramStoreSchemaVersion, paramStoreSchemaVersion,
    false);
  hostParamStore.setFailureLogging(true);
  if (Error::notOK(err)) {
    if (!storeFailureReported) {
      LOG(LOG_ERR_LVL, "Settings cannot be saved: parameter store %s cannot be used: %s", path.c_str(),
        err->description().c_str());
      storeFailureReported = true;
    }
    return false;
  }
  LOG(LOG_NOTICE_LVL, "Parameter store %s is usable again: saving settings", path.c_str());
  storeFailureReported = false;
  keepUnloadedHostSettings();
  return true;
}

void VdcHost::keepUnloadedHostSettings()
{
  if (hostSettingsLoaded) return;
  hostSettingsLoaded = true;
  bool stored = false;
  try {
    sqlite3pp::query rows(hostParamStore);
    std::string sql = formatString("SELECT ROWID FROM %s WHERE parentID=?", sqlTableName());
    if (rows.prepare(sql.c_str()) == SQLITE_OK) {
      rows.bind(1, hostSettingsParentId, false);
      stored = rows.begin() != rows.end();
    }
  }
  catch (const sqlite3pp::database_error&) {
    stored = true;   // unreadable: better not to overwrite it
  }
  if (!stored) return;
  // Settings this run could not load must not be replaced by the defaults it runs with; a change
  // made through the API from now on is written as usual.
  clearDirty();
  LOG(LOG_WARNING_LVL, "Parameter store %s holds host settings this run did not load: kept as stored",
    paramStorePath().c_str());
}

ErrorPtr VdcHost::loadAndFixKvUid()
{
  if (!externalKvUid) {
    std::string name = mac != 0 ? formatMac(mac, 0) : std::string("UnknownMACAddress");
    kvUid.deriveFromName(name, KvUid(hostKvUidNamespace));
  }
  KvUid nativeKvUid = kvUid;
  ErrorPtr err = loadFromStore(hostSettingsParentId);
  if (Error::notOK(err)) {
    LOG(LOG_ERR_LVL, "Error loading settings for vdc host: %s", err->description().c_str());
  }
  hostSettingsLoaded = Error::succeeded(err);
  loadSettingsFromFiles();
  if (externalKvUid) return ErrorPtr();
  if (storedKvUidFound) {
    if (kvUid != nativeKvUid && LOGENABLED(LOG_WARNING_LVL)) {
      LOG(LOG_WARNING_LVL, "Running a migrated configuration: kVUID collisions with original unit possible");
      LOG(LOG_WARNING_LVL, "- native vDC host kVUID of this instance would be %s", nativeKvUid.getString().c_str());
      LOG(LOG_WARNING_LVL, "- if this is not a replacement unit -> factory reset recommended!");
    }
  }
  else {
    // store the derived kVUID from the first start on (once the store can be used)
    setDirty();
    ErrorPtr err = hostParamStore.isAvailable() ? save() : ErrorPtr();
    if (Error::notOK(err)) {
      // the row stays dirty: the periodic save stores the kVUID once the store takes it
      LOG(LOG_ERR_LVL, "Host kVUID not stored yet, the next periodic save tries again: %s", err->description().c_str());
    }
  }
  return ErrorPtr();
}

ErrorPtr VdcHost::save()
{
  // the store logs its own failures; the row stays dirty and the next periodic run tries again
  return saveToStore(hostSettingsParentId, false);
}

ErrorPtr VdcHost::forget()
{
  return deleteFromStore();
}

void VdcHost::loadSettingsFromFiles()
{
  std::string path = configDir + hostSettingsFile;
  // values from preset files are applied at every start, never written to the store
  if (loadSettingsFromFile(path.c_str(), rowid != 0)) clearDirty();
}

const char* VdcHost::sqlTableName()
{
  return "VdcHostSettings";
}

size_t VdcHost::fieldCount()
{
  return PersistentParams::fieldCount() + numHostFields;
}

const ColumnSpec* VdcHost::fieldAt(size_t index)
{
  return chainedFieldAt<PersistentParams>(this, index, hostFields);
}

void VdcHost::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  PersistentParams::readRow(row, index, commonFlags);
  setName(row->get<std::string>(index++));
  if (!externalKvUid) {
    KvUid storedKvUid;
    if (row->column_type(index) != SQLITE_NULL && storedKvUid.setAsString(row->get<std::string>(index))) {
      kvUid = storedKvUid;
      storedKvUidFound = true;
    }
  }
  index++;
}

void VdcHost::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  PersistentParams::bindRow(statement, index, parentIdentifier, commonFlags);
  statement.bind(index++, getAssignedName().c_str(), false);
  if (externalKvUid) statement.bind(index++);
  else statement.bind(index++, kvUid.getString().c_str(), false);
}

// MARK: texts

std::string VdcHost::modelName() const
{
  return productName.empty() ? std::string("vDC host") : productName;
}

std::string VdcHost::modelUID() const
{
  return vdcModelUidNamespace;
}

std::string VdcHost::vendorName() const
{
  return frameworkVendorName;
}

std::string VdcHost::description() const
{
  std::string text = formatString("VdcHost with %lu vDCs:", static_cast<unsigned long>(vdcs.size()));
  for (auto& entry : vdcs) {
    text += "\n";
    text += entry.second->description();
  }
  return text;
}

std::string VdcHost::publishedDescription() const
{
  std::string text = descriptionTemplate.empty() ? std::string("%V %M%N #%S") : descriptionTemplate;
  replacePlaceholder(text, "%V", vendorName());
  replacePlaceholder(text, "%M", modelName());
  std::string name = getName();
  replacePlaceholder(text, "%N", name.empty() ? std::string() : " \"" + name + "\"");
  replacePlaceholder(text, "%S", deviceId.empty() ? kvUid.getString() : deviceId);
  return text;
}

void VdcHost::setName(const std::string& name)
{
  if (name == getAssignedName()) return;
  inherited::setName(name);
  setDirty();
  postEvent(descriptionChanged);
}

// MARK: properties

int VdcHost::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  if (isVdcListDescriptor(parentDescriptor)) return static_cast<int>(vdcs.size());
  return inherited::propertyCount(domain, parentDescriptor) + numHostProperties;
}

PropertyDescriptorPtr VdcHost::descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, hostProperties);
}

PropertyDescriptorPtr VdcHost::descriptorNamed(const std::string& propMatch, int& startIndex, int domain,
  PropertyAccessMode mode, const PropertyDescriptorPtr& parentDescriptor)
{
  if (isVdcListDescriptor(parentDescriptor)) {
    return descriptorByNumber(propMatch, startIndex, domain, parentDescriptor, &vdcElementKey);
  }
  return inherited::descriptorNamed(propMatch, startIndex, domain, mode, parentDescriptor);
}

PropertyContainerPtr VdcHost::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  if (descriptor->isArrayContainer()) return PropertyContainerPtr(this);
  if (descriptor->hasObjectKey(&vdcElementKey)) {
    size_t position = descriptor->fieldKey();
    if (position >= vdcs.size()) return PropertyContainerPtr();
    auto vdc = vdcs.begin();
    std::advance(vdc, position);
    return vdc->second;
  }
  return inherited::subContainer(descriptor, domain);
}

bool VdcHost::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (mode == accessRead && descriptor->hasObjectKey(&vdcHostKey) && descriptor->fieldKey() == valueSourcesFieldKey) {
    propValue->setType(apiValueObject);
    return createValueSourcesList(propValue);
  }
  return inherited::accessValue(mode, propValue, descriptor);
}

namespace {

/// The behaviour as a value source; null for one that is none.
ValueSource* asValueSource(const KvBehaviourPtr& behaviour)
{
  return dynamic_cast<ValueSource*>(behaviour.get());
}

/// Adds every value source of the list under "<device kVUID>_<letter><index>".
void addValueSources(ApiValuePtr value, const std::string& deviceUid, char letter,
  const std::vector<KvBehaviourPtr>& behaviours)
{
  for (const KvBehaviourPtr& behaviour : behaviours) {
    ValueSource* source = asValueSource(behaviour);
    if (!source) continue;
    value->add(formatString("%s_%c%zu", deviceUid.c_str(), letter, behaviour->getIndex()),
      value->newString(source->getSourceName()));
  }
}

/// The value source at a position of the list; null beyond it and for a behaviour that is none.
ValueSource* valueSourceAt(const std::vector<KvBehaviourPtr>& behaviours, long position)
{
  if (position < 0 || static_cast<unsigned long>(position) >= behaviours.size()) return nullptr;
  return asValueSource(behaviours[static_cast<size_t>(position)]);
}

} // namespace

bool VdcHost::createValueSourcesList(ApiValuePtr value)
{
  value->setType(apiValueObject);
  for (const auto& entry : devices) {
    std::string deviceUid = entry.first.getString();
    // per device, its sensors first, then its binary inputs
    addValueSources(value, deviceUid, 'S', entry.second->getSensors());
    addValueSources(value, deviceUid, 'I', entry.second->getInputs());
  }
  return true;
}

ValueSource* VdcHost::getValueSource(const std::string& valueSourceId)
{
  size_t separator = valueSourceId.find('_');
  if (separator == std::string::npos) return nullptr;
  auto device = devices.find(KvUid(valueSourceId.substr(0, separator)));
  if (device == devices.end()) return nullptr;
  // one letter and a decimal number, as "%d" reads it; anything out of range names nothing
  const char* kind = valueSourceId.c_str() + separator + 1;
  if (*kind != 'S' && *kind != 'I') return nullptr;
  char* end = nullptr;
  errno = 0;
  long position = std::strtol(kind + 1, &end, 10);
  if (end == kind + 1 || errno == ERANGE) return nullptr;
  return valueSourceAt(*kind == 'S' ? device->second->getSensors() : device->second->getInputs(), position);
}

// MARK: initialisation

void VdcHost::initialize(StatusCallback completedCB, bool factoryReset)
{
  if (LOGENABLED(LOG_NOTICE_LVL)) {
    LOG(LOG_NOTICE_LVL,
      "\n\n\n*** starting initialisation of vcd host '%s'\n*** kVUID (%s) = %s, MAC: %s, IP = %s\n",
      publishedDescription().c_str(), externalKvUid ? "external" : "MAC-derived", shortDesc().c_str(),
      formatMac(mac, ':').c_str(), formatIpv4(getIpV4Address()).c_str());
  }
  if (vdcApiServer) {
    vdcApiServer->setConnectionStatusHandler(
      [this](VdcApiConnectionPtr connection, ErrorPtr& status) { vdcApiConnectionStatusHandler(connection, status); });
    ErrorPtr err = vdcApiServer->start();
    if (Error::notOK(err)) {
      // without its API the host is of no use: the program reports the failure and ends
      if (completedCB) completedCB(err);
      return;
    }
  }
  initializeNextVdc(completedCB, factoryReset, vdcs.begin());
}

void VdcHost::initializeNextVdc(StatusCallback completedCB, bool factoryReset, VdcMap::iterator position)
{
  if (position != vdcs.end()) {
    VdcPtr vdc = position->second;
    // a vDC may complete later, from its own request: the completion holds the host, and with it
    // the map the position points into
    VdcHostPtr self(this);
    vdc->initialize(
      [self, completedCB, factoryReset, position](ErrorPtr error) {
        self->vdcInitialized(completedCB, factoryReset, position, error);
      },
      factoryReset);
    return;
  }
  postEvent(vdcsInitialized);
  if (completedCB) completedCB(ErrorPtr());
}

void VdcHost::vdcInitialized(StatusCallback completedCB, bool factoryReset, VdcMap::iterator position,
  ErrorPtr error)
{
  if (Error::notOK(error)) {
    LOG(LOG_ERR_LVL, "vDC %s: failed to initialize: %s", position->second->shortDesc().c_str(),
      error->description().c_str());
    position->second->setVdcErr(error);
  }
  ++position;
  // the next vDC starts in a later loop cycle, not inside this vDC's completion; the host is held
  // until then, for the position points into its vDC map
  VdcHostPtr self(this);
  MainLoop::forCurrentThread().scheduleOnce(
    [self, completedCB, factoryReset, position](MLTimer&, MicroSeconds) {
      self->initializeNextVdc(completedCB, factoryReset, position);
    },
    0);
}

// MARK: running phase

void VdcHost::startRunning()
{
  isNetworkConnected();
  MainLoop::forCurrentThread().replaceTimer(periodicTaskTicket,
    [this](MLTimer&, MicroSeconds now) { periodicTask(now); }, firstPeriodicRunDelay);
}

void VdcHost::periodicTask(MicroSeconds now)
{
  MainLoop& loop = MainLoop::forCurrentThread();
  loop.cancelTimer(periodicTaskTicket);
  if (lastActivity + apiQuietTime < now || lastPeriodicRun + maxSaveInterval < now) {
    lastPeriodicRun = now;
    if (!collecting) {
      isNetworkConnected();
      startAnnouncing();
      saveAll();
    }
  }
  periodicTaskTicket = loop.scheduleOnce([this](MLTimer&, MicroSeconds now) { periodicTask(now); },
    periodicTaskInterval);
}

void VdcHost::saveAll()
{
  if (!paramStoreUsable()) return;
  // What fails stays dirty and is written by a later run. The store logs every failed statement;
  // here each owner is named once per spell of failures, not at every run.
  bool failed = false;
  auto check = [this, &failed](KvAddressable& owner, const ErrorPtr& err) {
    if (Error::succeeded(err)) return;
    if (!saveFailureReported) {
      LOG(LOG_ERR_LVL, "Settings of %s not saved, the next periodic save tries again: %s", owner.shortDesc().c_str(),
        err->description().c_str());
    }
    failed = true;
  };
  check(*this, save());
  for (auto& entry : vdcs) check(*entry.second, entry.second->save());
  // a save may not change the map, but hold the devices anyway while their code runs
  DeviceMap snapshot = devices;
  for (auto& entry : snapshot) check(*entry.second, entry.second->save());
  if (!failed && saveFailureReported) LOG(LOG_NOTICE_LVL, "Settings saved again");
  saveFailureReported = failed;
}

bool VdcHost::isNetworkConnected()
{
  uint32_t address = getIpV4Address();
  bool connected = address != 0 && (address >> 16) != 0xA9FE;
  if (connected != networkConnected) {
    networkConnected = connected;
    LOG(LOG_NOTICE_LVL, "*** Network connection %s", connected ? "re-established" : "lost");
    postEvent(connected ? networkReconnected : networkLost);
  }
  return networkConnected;
}

uint32_t VdcHost::getIpV4Address() const
{
  return ipv4Address(connectivityIfName.empty() ? nullptr : connectivityIfName.c_str());
}

// MARK: collecting and device registry

void VdcHost::collectDevices(StatusCallback completedCB, RescanFlags mode)
{
  if (collecting) return;
  collecting = true;
  if ((mode & rescanIncremental) == 0) {
    if (sessionConnection) {
      LOG(LOG_NOTICE_LVL, "requested to re-collect devices -> closing vDC API connection");
      VdcApiConnectionPtr connection = sessionConnection;
      connection->closeConnection();
      // the close may have been reported at once, ending the session already
      if (sessionConnection == connection) endSession();
    }
    // the host forgets its devices; their stored settings stay
    devices.clear();
  }
  collectFromNextVdc(completedCB, mode, vdcs.begin());
}

void VdcHost::collectFromNextVdc(StatusCallback completedCB, RescanFlags mode, VdcMap::iterator position)
{
  if (position != vdcs.end()) {
    VdcPtr vdc = position->second;
    LOG(LOG_NOTICE_LVL, "=== collecting devices from vdc %s (%s #%d)", vdc->shortDesc().c_str(), vdc->vdcClassId(),
      vdc->getInstanceNumber());
    VdcHostPtr self(this);   // the scan may complete later; the position points into the vDC map
    vdc->collectDevices(
      [self, completedCB, mode, position](ErrorPtr error) { self->vdcCollected(completedCB, mode, position, error); },
      mode);
    return;
  }
  postEvent(devicesCollected);
  LOG(LOG_NOTICE_LVL, "=== collected devices from all vdcs -> initializing devices now\n");
  initializeNextDevice(completedCB, true, KvUid());
}

void VdcHost::vdcCollected(StatusCallback completedCB, RescanFlags mode, VdcMap::iterator position, ErrorPtr error)
{
  VdcPtr vdc = position->second;
  if (Error::notOK(error)) {
    LOG(LOG_ERR_LVL, "vDC %s: error collecting devices: %s", vdc->shortDesc().c_str(), error->description().c_str());
  }
  ErrorPtr loadErr = vdc->load();
  if (Error::notOK(loadErr)) {
    // the vDC logged the cause; it goes on with the settings it has
    LOG(LOG_WARNING_LVL, "vDC %s: settings not reloaded after collecting: %s", vdc->shortDesc().c_str(),
      loadErr->description().c_str());
  }
  LOG(LOG_NOTICE_LVL, "=== done collecting from %s\n", vdc->shortDesc().c_str());
  ++position;
  collectFromNextVdc(completedCB, mode, position);
}

void VdcHost::initializeNextDevice(StatusCallback completedCB, bool fromStart, KvUid after)
{
  auto next = fromStart ? devices.begin() : devices.upper_bound(after);
  if (next != devices.end()) {
    DevicePtr device = next->second;
    KvUid deviceKvUid = next->first;
    walkingDevices = true;
    walkPosition = deviceKvUid;
    VdcHostPtr self(this);   // a device may take its time
    device->initializeDevice(
      [self, completedCB, deviceKvUid](ErrorPtr error) { self->deviceInitialized(completedCB, deviceKvUid, error); },
      false);
    return;
  }
  walkingDevices = false;
  postEvent(devicesInitialized);
  ErrorPtr vdcError;
  for (auto& entry : vdcs) {
    if (Error::notOK(entry.second->getVdcErr())) {
      vdcError = entry.second->getVdcErr();
      break;
    }
  }
  if (Error::notOK(vdcError)) {
    LOG(LOG_ERR_LVL, "*** initial device collecting incomplete because of error: %s", vdcError->description().c_str());
  }
  if (completedCB) completedCB(vdcError);
  LOG(LOG_NOTICE_LVL, "=== initialized all collected devices\n");
  collecting = false;
}

void VdcHost::deviceInitialized(StatusCallback completedCB, KvUid initialized, ErrorPtr error)
{
  auto entry = devices.find(initialized);
  if (entry != devices.end()) {
    DevicePtr device = entry->second;
    if (Error::notOK(error)) {
      LOG(LOG_ERR_LVL, "*** error initializing device %s: %s", device->shortDesc().c_str(),
        error->description().c_str());
    }
    else {
      LOG(LOG_NOTICE_LVL, "--- initialized device: %s", device->description().c_str());
    }
  }
  initializeNextDevice(completedCB, false, initialized);
}

void VdcHost::addVdc(VdcPtr vdc)
{
  if (!vdc) return;
  vdcs[vdc->getKvUid()] = vdc;
}

bool VdcHost::addDevice(DevicePtr device)
{
  if (!device) return false;
  if (devices.find(device->getKvUid()) != devices.end()) {
    LOG(LOG_INFO_LVL, "- device %s already registered, not added again", device->shortDesc().c_str());
    // released in a later loop cycle, not inside the caller's stack
    MainLoop::forCurrentThread().scheduleOnce(
      [device](MLTimer&, MicroSeconds) {
        LOG(LOG_NOTICE_LVL, "--- ignored duplicate device: %s", device->shortDesc().c_str());
      },
      0);
    return false;
  }
  devices[device->getKvUid()] = device;
  LOG(LOG_NOTICE_LVL, "--- added device: %s (not yet initialized)", device->shortDesc().c_str());
  ErrorPtr loadErr = device->load();
  if (Error::notOK(loadErr)) {
    // the device logged the cause; it runs on what it could load and its defaults
    LOG(LOG_WARNING_LVL, "--- device %s: stored settings not loaded: %s", device->shortDesc().c_str(),
      loadErr->description().c_str());
  }
  // during a collection the device walk initialises it, unless the walk has already passed its place
  if (!collecting || (walkingDevices && !(walkPosition < device->getKvUid()))) {
    VdcHostPtr self(this);   // a device may take its time
    device->initializeDevice(
      [self, device](ErrorPtr) {
        LOG(LOG_NOTICE_LVL, "--- initialized device: %s", device->description().c_str());
        self->startAnnouncing();
      },
      false);
  }
  return true;
}

void VdcHost::removeDevice(DevicePtr device, bool forget)
{
  if (!device) return;
  ErrorPtr err = forget ? device->forget() : device->save();
  if (Error::notOK(err)) {
    // the device leaves the host: no later save takes care of it
    LOG(LOG_ERR_LVL, "--- device %s: settings could not be %s: %s", device->shortDesc().c_str(),
      forget ? "deleted" : "saved", err->description().c_str());
  }
  auto entry = devices.find(device->getKvUid());
  // another object with the same kVUID (a refused duplicate) must not take the registered one along
  if (entry != devices.end() && entry->second == device) devices.erase(entry);
  LOG(LOG_NOTICE_LVL, "--- removed device: %s", device->shortDesc().c_str());
}

// MARK: learning and user actions

void VdcHost::startLearning(LearnCallback handler, bool disableProximityCheck)
{
  learnHandler = std::move(handler);
  learningMode = true;
  LOG(LOG_NOTICE_LVL, "=== start learning%s", disableProximityCheck ? " with proximity check disabled" : "");
  for (auto& entry : vdcs) entry.second->setLearnMode(true, disableProximityCheck, tristateUndecided);
}

void VdcHost::stopLearning()
{
  for (auto& entry : vdcs) entry.second->setLearnMode(false, false, tristateUndecided);
  LOG(LOG_NOTICE_LVL, "=== stopped learning");
  learningMode = false;
  learnHandler = nullptr;
}

void VdcHost::reportLearnEvent(bool learnIn, ErrorPtr error)
{
  if (Error::succeeded(error)) {
    LOG(LOG_NOTICE_LVL, "%s", learnIn ? "--- learned in (paired) new device(s)" : "--- learned out (unpaired) device(s)");
  }
  if (learnHandler) {
    LearnCallback handler = learnHandler;   // the handler may replace itself
    handler(learnIn, error);
  }
}

bool VdcHost::signalDeviceUserAction(Device& device, bool regular)
{
  LOG(LOG_INFO_LVL, "vkVD %s: reports %s user action", device.shortDesc().c_str(),
    regular ? "regular" : "identification");
  if (userActionMonitor) {
    DeviceUserActionCallback monitor = userActionMonitor;   // the monitor may remove itself
    monitor(DevicePtr(&device), regular);
    return true;
  }
  if (regular) return false;
  if (sessionConnection) device.sendRequest("identify", ApiValuePtr(), VdcApiResponseCallback());
  return true;
}

void VdcHost::checkForLocalClickHandling(ButtonBehaviour& button, int clickType)
{
  if (!sessionConnection) handleClickLocally(button, clickType);
}

void VdcHost::handleClickLocally(ButtonBehaviour& button, int clickType)
{
  (void)button;
  (void)clickType;
}

} // namespace ruk
