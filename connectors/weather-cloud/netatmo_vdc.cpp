#include "netatmo_vdc.hpp"

#include <algorithm>
#include <iterator>

#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"
#include "sidekit/connector_utils.hpp"

namespace ruk {

namespace {

const char* const defaultName = "Netatmo Controller";
constexpr MicroSeconds accountRecollectInterval = 1800 * Second;
// the devices of a scan are identified and announced by then
constexpr MicroSeconds pollRestartDelay = 30 * Second;

char accountKey;   // the vDC's own rows

enum : size_t {
  accountStatusFieldKey = 0,
  userEmailFieldKey = 1
};

const PropertyTableRow accountProperties[] = {
  {"netatmoAccountStatus", apiValueString, accountStatusFieldKey, &accountKey},
  {"netatmoUserEmail", apiValueString, userEmailFieldKey, &accountKey}
};

bool isOwnLevel(const PropertyDescriptorPtr& parentDescriptor)
{
  return parentDescriptor && parentDescriptor->isRootOfObject();
}

} // namespace

NetatmoVdc::NetatmoVdc(int instanceNumber, VdcHost* vdcHost) :
  inherited(instanceNumber, vdcHost)
{
  initializeName(defaultName);
}

NetatmoVdc::~NetatmoVdc()
{
  MainLoop& loop = MainLoop::forCurrentThread();
  for (TimerTicket& ticket : pollRestartTickets) loop.cancelTimer(ticket);
  recoveryConnection.disconnect();
  enumerator.reset();
  comm.reset();
}

void NetatmoVdc::initialize(StatusCallback completedCB, bool factoryReset)
{
  (void)factoryReset;
  comm.reset(new NetatmoComm(getVdcHost().paramStore(), getKvUid().getString()));
  recoveryConnection = comm->registerRecoveryCallback([this]() { accountRecovered(); });
  comm->setStationsAnswerTaker([this](const std::string& stationsAnswer) { return resumeFailedScan(stationsAnswer); });
  setRecollectInterval(accountRecollectInterval, rescanIncremental);
  if (completedCB) completedCB(Error::ok());
}

// MARK: scanning

void NetatmoVdc::scanForDevices(StatusCallback completedCB, RescanFlags flags)
{
  if (!comm) {
    if (completedCB) completedCB(TextError::err("Cloud vDC is not initialised"));
    return;
  }
  if (!(flags & rescanIncremental)) removeDevices((flags & rescanClearSettings) != 0);
  // every completion is called once: an enumeration still running is ended before it is replaced
  if (enumerator) enumerator->cancel(TextError::err("Device enumeration superseded by a new scan"));
  enumerator.reset(new NetatmoDeviceEnumerator(this, *comm));
  const boost::optional<std::string> stationsAnswer = std::move(stationsForNextScan);
  stationsForNextScan = boost::none;
  const bool inPollsPlace = stationsAnswer.has_value();
  StatusCallback scanned = [this, completedCB, flags, inPollsPlace](ErrorPtr error) {
    if (Error::notOK(error)) failedScan = flags;
    else failedScan = boost::none;
    // restarted after such a failure, the cycle would ask every 30 s for as long as the service fails
    if (!inPollsPlace || Error::succeeded(error)) schedulePollRestart();
    if (completedCB) completedCB(error);
  };
  if (stationsAnswer) enumerator->collectDevices(std::move(scanned), *stationsAnswer);
  else enumerator->collectDevices(std::move(scanned));
}

void NetatmoVdc::schedulePollRestart()
{
  // the earlier restarts still pending each stay armed: every scan brings one of its own
  MainLoop& loop = MainLoop::forCurrentThread();
  const MicroSeconds scanEnded = MainLoop::now();
  TimerTicket ticket = loop.scheduleOnce([this, scanEnded](MLTimer& timer, MicroSeconds) {
    const TimerTicket fired = timer.ticket;
    pollRestartTickets.erase(std::remove(pollRestartTickets.begin(), pollRestartTickets.end(), fired),
      pollRestartTickets.end());
    if (!comm) return;
    // the cycle's own turn (every 30 minutes the rescan ends just before one), or the restart of an
    // earlier scan, has polled since: a second poll would only ask the same again
    if (comm->pollStartedSince(scanEnded)) {
      LOG(LOG_INFO_LVL, "NetatmoVdc: polled since the scan ended: the poll cycle goes on as it is");
      return;
    }
    comm->restartPollCycle();
  }, pollRestartDelay, 0);
  pollRestartTickets.push_back(ticket);
}

void NetatmoVdc::accountRecovered()
{
  // the scan under way asks for the same data as a poll and restarts the poll cycle when it ends
  if (isScanRunning()) {
    comm->forgoPoll();
    return;
  }
  if (!failedScan) return;
  const RescanFlags flags = *failedScan;
  failedScan = boost::none;
  LOG(LOG_NOTICE_LVL, "NetatmoVdc: the account works again: the failed scan runs again");
  // it asks for the same data as a poll, and restarts the poll cycle when it ends: a poll that failed,
  // or that waits for the token the renewal brought, is given up
  comm->forgoPoll();
  // from the main loop, not from inside the token answer that brought the account back
  scheduleRecollect(flags, 0);
}

bool NetatmoVdc::resumeFailedScan(const std::string& stationsAnswer)
{
  if (!failedScan || isScanRunning()) return false;
  LOG(LOG_NOTICE_LVL, "NetatmoVdc: the account answers again: the failed scan runs again with the poll's "
    "stations answer");
  stationsForNextScan = stationsAnswer;
  collectDevices([](ErrorPtr error) {
    if (Error::notOK(error)) LOG(LOG_NOTICE_LVL, "NetatmoVdc: the scan failed again: %s", error->description().c_str());
  }, *failedScan);
  if (!stationsForNextScan) return true;
  // not started (a collection runs already): the poll goes on
  stationsForNextScan = boost::none;
  return false;
}

// MARK: methods

ErrorPtr NetatmoVdc::handleMethod(const VdcApiRequestPtr& request, const std::string& method, const ApiValuePtr& params)
{
  if (method == "authenticate") return authenticate(params);
  if (method == "disconnect") return disconnectAccount();
  return inherited::handleMethod(request, method, params);
}

ErrorPtr NetatmoVdc::authenticate(ApiValuePtr params)
{
  // The parameter holds the account's secrets: neither it nor a part of it goes into a log line or
  // an answer.
  std::string authData;
  JsonObjectPtr json;
  if (Error::succeeded(checkStringParam(params, "authData", authData))) {
    json = JsonObject::parseText(authData.c_str(), static_cast<ssize_t>(authData.size()));
  }
  if (!json) return TextError::err("Cannot create from authData json");
  boost::optional<std::string> accessToken = getOptionalString(json, "access_token");
  boost::optional<std::string> refreshToken = getOptionalString(json, "refresh_token");
  boost::optional<std::string> clientId = getOptionalString(json, "client_id");
  boost::optional<std::string> clientSecret = getOptionalString(json, "client_secret");
  if (!accessToken || !refreshToken || !clientId || !clientSecret) {
    return TextError::err("Cannot parse authData json");
  }
  if (!comm) return TextError::err("Cloud vDC is not initialised");
  ErrorPtr stored = comm->setAccountData(AccountData{*accessToken, *refreshToken, "", *clientId, *clientSecret});
  if (Error::notOK(stored)) return stored;
  collectDevices(StatusCallback(), rescanNormal);
  return Error::ok();
}

ErrorPtr NetatmoVdc::disconnectAccount()
{
  // the account is gone from memory even when the store refuses the cleared row, which is then
  // stored with the next retry; the answer says so
  ErrorPtr stored = comm ? comm->disconnect() : ErrorPtr();
  // what the enumeration of the old account would still add must not appear after the disconnect
  if (enumerator) enumerator->cancel(TextError::err("Device enumeration cancelled: account disconnected"));
  removeDevices(false);
  return Error::notOK(stored) ? stored : Error::ok();
}

// MARK: persistence

ErrorPtr NetatmoVdc::saveChildObjects()
{
  ErrorPtr error = inherited::saveChildObjects();
  if (Error::notOK(error) || !comm) return error;
  return comm->storeUnsavedAccount();
}

// MARK: presentation

bool NetatmoVdc::getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const
{
  if (getIcon("netatmo", icon, withData, resolutionPrefix)) return true;
  return inherited::getDeviceIcon(icon, withData, resolutionPrefix);
}

int NetatmoVdc::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  int count = inherited::propertyCount(domain, parentDescriptor);
  if (isOwnLevel(parentDescriptor)) count += static_cast<int>(std::size(accountProperties));
  return count;
}

PropertyDescriptorPtr NetatmoVdc::descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  if (!isOwnLevel(parentDescriptor)) return inherited::descriptorAt(propIndex, domain, parentDescriptor);
  return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, accountProperties);
}

bool NetatmoVdc::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (!descriptor->hasObjectKey(&accountKey) || mode != accessRead) {
    return inherited::accessValue(mode, propValue, descriptor);
  }
  switch (descriptor->fieldKey()) {
    case accountStatusFieldKey:
      propValue->setStringValue(connectionStatusText(comm ? comm->getAccountStatus() : statusUnknown));
      return true;
    case userEmailFieldKey:
      propValue->setStringValue(comm ? comm->getUserEmail() : std::string());
      return true;
    default:
      return false;
  }
}

} // namespace ruk
