#include "miele_vdc.hpp"

#include <iterator>
#include <set>

#include "miele_device.hpp"
#include "miele_gateway_paths.hpp"
#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

namespace ruk {

namespace {

constexpr MicroSeconds pollInterval = 2 * Second;
constexpr MicroSeconds gatewayRecollectInterval = 30 * Minute;

const ColumnSpec mieleVdcFields[] = {
  {"mieleHostIp", SQLITE_TEXT},
};

char mieleVdcKey;

/// Empty (the gateway is found by DNS-SD) or an address the gateway may be at; one written through
/// the API and one read from the store are held to the same rule, for both end up in URLs.
bool isAcceptableAddress(const std::string& address)
{
  return address.empty() || MieleGatewayPaths::isGatewayAddress(address);
}

enum : size_t {
  mieleHostIpFieldKey = 0
};

const PropertyTableRow mieleVdcProperties[] = {
  {"mieleHostIp", apiValueString, mieleHostIpFieldKey, &mieleVdcKey},
};

} // namespace


MieleVdc::MieleVdc(int instanceNumber, VdcHost* vdcHost, std::unique_ptr<MieleDeviceFactory> factory) :
  inherited(instanceNumber, vdcHost),
  deviceFactory(std::move(factory)),
  mieleComm(new MieleComm(std::string()))
{
  initializeName("Miele Controller");
}


MieleVdc::~MieleVdc()
{
  MainLoop::forCurrentThread().cancelTimer(pollTicket);
  // the client is counted and may outlive this vDC: its enumeration's callback must not reach it
  mieleComm->terminate();
}

// MARK: persistence

size_t MieleVdc::fieldCount()
{
  return inherited::fieldCount() + std::size(mieleVdcFields);
}


const ColumnSpec* MieleVdc::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, mieleVdcFields);
}


void MieleVdc::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  inherited::readRow(row, index, commonFlags);
  std::string stored;
  row->getIfNotNull<std::string>(index++, stored);
  LOG(LOG_DEBUG_LVL, "Host IP read from DB : %s", MieleGatewayPaths::printable(stored).c_str());
  // written by hand, or before addresses were checked
  if (!isAcceptableAddress(stored)) {
    LOG(LOG_WARNING_LVL, "Stored mieleHostIp '%s' is no host name, IPv4 address or bracketed IPv6 address "
      "(with an optional port): the gateway is looked for by DNS-SD", MieleGatewayPaths::printable(stored).c_str());
    stored.clear();
  }
  useGatewayHostIp(stored);
}


void MieleVdc::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  statement.bind(index++, mieleHostIp.c_str(), false);
}

// MARK: Vdc

void MieleVdc::initialize(StatusCallback completedCB, bool factoryReset)
{
  (void)factoryReset;
  LOG(LOG_DEBUG_LVL, "Initializing Miele VDC");
  // Settings that cannot be read (the store may open only later, when the data directory appears)
  // are logged by load; the vDC runs on its defaults rather than being marked failed, which would
  // keep it from ever collecting its appliances. The host's periodic save opens the store later.
  load();
  setRecollectInterval(gatewayRecollectInterval, rescanIncremental);
  armNextPass();
  if (completedCB) completedCB(ErrorPtr());
}


std::string MieleVdc::hardwareVersion() const
{
  return mieleComm->getGatewayInfo();
}


bool MieleVdc::getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const
{
  if (getIcon("omblar", icon, withData, resolutionPrefix)) return true;
  return inherited::getDeviceIcon(icon, withData, resolutionPrefix);
}


void MieleVdc::pollState()
{
  // a copy: a poll's completion may change the list, though only later, on the main loop
  const std::vector<DevicePtr> polled = devices;
  for (const DevicePtr& device : polled) static_cast<MieleDevice&>(*device).pollState();
  armNextPass();
}


void MieleVdc::armNextPass()
{
  // the one ticket, cancelled by the destructor: a pass started out of turn replaces the pending one
  MainLoop::forCurrentThread().replaceTimer(pollTicket, [this](MLTimer&, MicroSeconds) {
    pollTicket = 0;
    pollState();
  }, pollInterval, 0);
}


void MieleVdc::scanForDevices(StatusCallback completedCB, RescanFlags mode)
{
  if (!(mode & rescanIncremental)) {
    // what is queued for the devices would reach them once they are gone, and keep them: it goes first
    std::set<std::string> removedUrls;
    for (const DevicePtr& device : devices) removedUrls.insert(static_cast<MieleDevice&>(*device).getStateUrl());
    mieleComm->cancelRequestsFor(removedUrls);
    removeDevices((mode & rescanClearSettings) != 0);
  }
  mieleComm->queryDeviceList([this](MieleDeviceList list, ErrorPtr error) { devicesListed(std::move(list), error); });
  if (completedCB) completedCB(ErrorPtr());
}


void MieleVdc::devicesListed(MieleDeviceList list, ErrorPtr error)
{
  if (Error::notOK(error)) {
    LOG(LOG_WARNING_LVL, "Cannot query devices");
    return;
  }
  for (MieleDeviceListEntry& entry : list) {
    DevicePtr device = deviceFactory->createDevice(entry.first, this, entry.second);
    if (device) addDeviceIfIdentified(device);
  }
}


void MieleVdc::useGatewayHostIp(const std::string& ip)
{
  mieleHostIp = ip;
  mieleComm->setGatewayHostIp(ip);
}


void MieleVdc::setGatewayHostIp(const std::string& ip)
{
  useGatewayHostIp(ip);
  setDirty();
  ErrorPtr error = save();
  // the row stays dirty: the host's periodic save writes the address later
  if (Error::notOK(error)) LOG(LOG_WARNING_LVL, "Gateway address not saved yet: %s", error->description().c_str());
  scanForDevices(StatusCallback(), rescanNormal);
}

// MARK: property tree

int MieleVdc::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  int count = inherited::propertyCount(domain, parentDescriptor);
  if (parentDescriptor && parentDescriptor->isRootOfObject()) count += static_cast<int>(std::size(mieleVdcProperties));
  return count;
}


PropertyDescriptorPtr MieleVdc::descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  if (!parentDescriptor || !parentDescriptor->isRootOfObject()) {
    return inherited::descriptorAt(propIndex, domain, parentDescriptor);
  }
  return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, mieleVdcProperties);
}


ErrorPtr MieleVdc::checkWriteValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (descriptor->hasObjectKey(&mieleVdcKey) && descriptor->fieldKey() == mieleHostIpFieldKey) {
    const std::string address = propValue ? propValue->stringValue() : std::string();
    if (!isAcceptableAddress(address)) {
      return VdcApiError::err(400, "mieleHostIp must be a host name, an IPv4 address or a bracketed IPv6 address, "
        "with an optional port");
    }
  }
  return inherited::checkWriteValue(mode, propValue, descriptor);
}


bool MieleVdc::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (descriptor->hasObjectKey(&mieleVdcKey) && descriptor->fieldKey() == mieleHostIpFieldKey) {
    if (mode == accessRead) {
      propValue->setStringValue(mieleHostIp);
    }
    else {
      setGatewayHostIp(propValue->stringValue());
    }
    return true;
  }
  return inherited::accessValue(mode, propValue, descriptor);
}

} // namespace ruk
