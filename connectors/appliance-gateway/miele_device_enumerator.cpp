/*
 * Enumerates the appliances behind a home-appliance gateway as one chain of HTTP GETs on the
 * creating thread's main loop. start() either uses the configured address or browses DNS-SD until
 * a matching instance is reported. The root document then yields the collection path, the XML list
 * yields queued uids, and the JSON list is walked member by member. Each appliance costs two
 * requests: its path document and its identification. Each answer handler either starts the next
 * step or ends the pass through complete(), so one request runs at a time under the single
 * deadline timer, and after complete() the object may be gone.
 */
#include "miele_device_enumerator.hpp"

#include <algorithm>

#include "miele_gateway_documents.hpp"
#include "miele_gateway_limits.hpp"
#include "miele_gateway_paths.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/operation_queue.hpp"
#include "rukvdc/vdc_common/dnssd/discovery_manager.hpp"

namespace ruk {

namespace {

// The DNS-SD type browsed for; only instances whose name contains the marker below are used.
const char* const gatewayServiceType = "_mieleathome._tcp";
const char* const gatewayInstanceMarker = "XGW3000";
// The interface path used with a configured address; a discovered gateway supplies its own through
// the TXT record "path".
const char* const defaultApiPath = "/Rest/";
// The XML list lies at this path of the host itself, not under the interface path.
const char* const xmlListPath = "/homebus/devices";
// Sent as Accept on the root document's request and, as headers are not reset in between, on every
// later request of the pass.
const char* const acceptedType = "application/vnd.miele.v1+json";

// The wait before asking the discovery manager for a browser again.
constexpr MicroSeconds browseRetryDelay = 15 * Second;
// for each request, whatever the gateway sends meanwhile: a trickled answer ends as a silent one
// does; generous, as the lists name every appliance
constexpr MicroSeconds requestDeadline = 10 * Second;

} // namespace


// Only the client is created here; nothing is requested before start().
MieleDeviceEnumerator::MieleDeviceEnumerator(const std::string& gatewayIp, MieleDeviceEnumeratorCallback completion) :
  mainLoop(MainLoop::forCurrentThread()),
  gatewayIp(gatewayIp),
  jsonClient(new JsonWebClient(mainLoop)),
  completionCallback(std::move(completion))
{
  // The gateway limits are applied to the client once, so they hold for every request of every
  // pass.
  MieleGatewayLimits::apply(*jsonClient);
}


MieleDeviceEnumerator::~MieleDeviceEnumerator()
{
  // Both timers capture this; cancelling them first keeps either from firing into a destroyed
  // object.
  mainLoop.cancelTimer(browseRetryTicket);
  mainLoop.cancelTimer(deadlineTicket);
  // Dropping the browser stops further service reports, whose handler also captures this.
  serviceBrowser.reset();
  // the client may outlive this object while it delivers: it must call nothing of it any more
  jsonClient->clearCallbacks();
}


void MieleDeviceEnumerator::start()
{
  // An empty configured address selects discovery; the pass then starts only when a gateway is
  // reported.
  if (gatewayIp.empty()) {
    LOG(LOG_INFO_LVL, "Miele gateway IP not set in database, starting avahi discovery");
    browseServices();
    return;
  }
  // host and apiPath must be set before queryApi composes the root URL from them; start() may be
  // called again for another pass of the same enumerator.
  host = MieleGatewayPaths::urlHost(gatewayIp);
  apiPath = defaultApiPath;
  queryApi();
}


void MieleDeviceEnumerator::complete(MieleDeviceList list, ErrorPtr error)
{
  // a copy: the completion may replace this enumerator, and with it the stored callback
  MieleDeviceEnumeratorCallback callback = completionCallback;
  if (callback) callback(std::move(list), error);
}

// MARK: discovery

void MieleDeviceEnumerator::browseServices()
{
  // A null browser means the service is not present yet. A browser that is held keeps reporting
  // through serviceReported, so a gateway announced again starts another pass.
  serviceBrowser = DiscoveryManager::sharedDiscoveryManager().newServiceBrowser(gatewayServiceType,
    [this](ServiceInfoPtr service) { serviceReported(service); });
  if (serviceBrowser) return;
  LOG(LOG_DEBUG_LVL, "Service not present, try again");
  mainLoop.replaceTimer(browseRetryTicket, [this](MLTimer&, MicroSeconds) {
    // Zeroed because its timer has fired, so the ticket names no pending timer when the destructor
    // cancels it.
    browseRetryTicket = 0;
    browseServices();
  }, browseRetryDelay, 0);
}


void MieleDeviceEnumerator::serviceReported(ServiceInfoPtr service)
{
  if (LOGENABLED(LOG_DEBUG_LVL)) {
    LOG(LOG_DEBUG_LVL, "DOMAIN: %s", service->domain.c_str());
    LOG(LOG_DEBUG_LVL, "HOST ADDRESS: %s", service->address.c_str());
    LOG(LOG_DEBUG_LVL, "HOST NAME: %s", service->hostname.c_str());
    LOG(LOG_DEBUG_LVL, "NAME: %s", service->name.c_str());
    for (const auto& record : service->txtRecords) {
      LOG(LOG_DEBUG_LVL, "RECORDS: %s         %s", record.first.c_str(), record.second.c_str());
    }
  }
  // Vanished instances and those whose name lacks the marker are ignored without any completion.
  if (service->disappeared || service->name.find(gatewayInstanceMarker) == std::string::npos) return;
  auto pathRecord = service->txtRecords.find("path");
  // A missing TXT record "path" gives an empty path, which isSafeApiPath then judges like any
  // other.
  const std::string path = pathRecord != service->txtRecords.end() ? pathRecord->second : std::string();
  if (!MieleGatewayPaths::isSafeApiPath(path)) {
    LOG(LOG_WARNING_LVL, "Miele gateway '%s' skipped: its path '%s' is no safe interface path",
      service->name.c_str(), path.c_str());
    return;
  }
  // Each accepted report switches host and interface path to this gateway before querying, even
  // while an earlier pass is still running.
  host = MieleGatewayPaths::urlHost(service->address);
  apiPath = path;
  queryApi();
}

// MARK: requests

bool MieleDeviceEnumerator::getJson(const std::string& url, JsonWebClientCallback handler)
{
  // The answer cancels the deadline before the handler runs, so a handler that starts the next
  // request arms a fresh deadline undisturbed.
  const bool started = jsonClient->requestJson(url.c_str(), [this, handler](JsonObjectPtr answer, ErrorPtr error) {
    mainLoop.cancelTimer(deadlineTicket);
    handler(answer, error);
  }, "GET", JsonObjectPtr());
  // The deadline is armed only for a started request; the handler then hears either the answer or
  // the timeout error with a null document.
  if (started) armDeadline(url, [handler](ErrorPtr error) { handler(JsonObjectPtr(), error); });
  return started;
}


bool MieleDeviceEnumerator::getText(const std::string& url, HttpCommCallback handler)
{
  // Same shape as getJson, but the answer is plain text, as the XML list is not JSON.
  const bool started = jsonClient->startRequest(url.c_str(), [this, handler](const std::string& text, ErrorPtr error) {
    mainLoop.cancelTimer(deadlineTicket);
    handler(text, error);
  }, "GET", nullptr, nullptr, -1, true, false);
  if (started) armDeadline(url, [handler](ErrorPtr error) { handler(std::string(), error); });
  return started;
}


void MieleDeviceEnumerator::armDeadline(const std::string& url, std::function<void(ErrorPtr)> timedOut)
{
  // One ticket serves every request, since only one runs at a time; each request replaces it.
  mainLoop.replaceTimer(deadlineTicket, [this, url, timedOut](MLTimer&, MicroSeconds) {
    // Zeroed first, because timedOut may start the next request, whose deadline then arms on a
    // clear ticket.
    deadlineTicket = 0;
    LOG(LOG_WARNING_LVL, "Miele gateway request to %s passed its deadline", HttpComm::urlForLog(url.c_str()).c_str());
    // The request is cancelled before the handler hears of it, as the handler may start the next
    // request on the same client.
    jsonClient->cancelRequest();
    // may end the pass, and with it this enumerator: nothing follows
    timedOut(OQError::err(OQError::timedOut, "no answer within %lld seconds",
      static_cast<long long>(requestDeadline / Second)));
  }, requestDeadline, 0);
}

// MARK: root document and lists

void MieleDeviceEnumerator::queryApi()
{
  // Headers are reset at the start of each pass, so Accept is the one header from the root
  // document on.
  jsonClient->clearRequestHeaders();
  jsonClient->addRequestHeader("Accept", acceptedType);
  const std::string url = "http://" + host + apiPath;
  // A failed request ends the pass with its own error; a missing or unsafe collection path ends it
  // with a text error instead.
  const bool started = getJson(url, [this](JsonObjectPtr answer, ErrorPtr error) {
    if (Error::notOK(error)) {
      LOG(LOG_WARNING_LVL, "Cannot initiate connection to Miele gateway : %s", error->description().c_str());
      complete(MieleDeviceList(), error);
      return;
    }
    // Read before the collection path is checked, so even a pass that fails below updates the
    // gateway info.
    gatewayInfo = MieleGatewayDocuments::gatewayInfo(answer);
    std::string href;
    if (!MieleGatewayDocuments::devicesHref(answer, href)) {
      complete(MieleDeviceList(), TextError::err("Miele response does not contain devices path"));
      return;
    }
    if (!MieleGatewayPaths::isSafeHref(href)) {
      LOG(LOG_WARNING_LVL, "Miele gateway's devices path '%s' is no safe path", href.c_str());
      complete(MieleDeviceList(), TextError::err("Miele response does not contain devices path"));
      return;
    }
    devicesUrl = "http://" + host + apiPath + href;
    LOG(LOG_DEBUG_LVL, "Received path for Miele devices : %s", devicesUrl.c_str());
    queryDevices();
  });
  if (!started) {
    // a pass is under way; it goes on with the address just reported
    LOG(LOG_DEBUG_LVL, "Miele gateway query still running, new address used from its next step on");
  }
}


void MieleDeviceEnumerator::queryDevices()
{
  // the Accept header of the root document's request stays set for every later request
  const std::string url = "http://" + host + xmlListPath;
  // The error is ignored: a refused or timed-out XML list gives empty text, no uids are queued,
  // and the pass goes on with the JSON list alone.
  const bool started = getText(url, [this](const std::string& text, ErrorPtr) { xmlListReceived(text); });
  if (!started) complete(MieleDeviceList(), TextError::err("Miele device list request could not be started"));
}


void MieleDeviceEnumerator::xmlListReceived(const std::string& text)
{
  LOG(LOG_DEBUG_LVL, "Received '%s' from /homebus/devices", text.c_str());
  std::list<std::string> uids;
  // A parse error is only logged; uids is used as it stands, and the JSON list is still requested.
  ErrorPtr parseError = MieleGatewayDocuments::xmlDeviceUids(text, uids);
  if (parseError) {
    LOG(LOG_ERR_LVL, "Received not valid XML: '%s'", parseError->messageText());
  }
  for (const std::string& uid : uids) {
    const std::string href = MieleGatewayPaths::uidHref(uid);
    // uidHref turns the uid into a path segment; uids such as ".." or an empty one give hrefs that
    // isSafeHref rejects, and each is skipped on its own.
    if (!MieleGatewayPaths::isSafeHref(href)) {
      LOG(LOG_WARNING_LVL, "Miele device '%s' in /homebus/devices skipped: no safe path", uid.c_str());
      continue;
    }
    LOG(LOG_INFO_LVL, "Found device '%s' in /homebus/devices", uid.c_str());
    // Queued only: these are served after the JSON list's members, so an appliance in both lists
    // is reported twice.
    uidQueue.push_back(href);
  }
  // The XML list is fetched first but consumed last.
  queryJsonList();
}


void MieleDeviceEnumerator::queryJsonList()
{
  // A failed JSON list ends the pass with its error, even though the XML uids are already queued.
  const bool started = getJson(devicesUrl, [this](JsonObjectPtr answer, ErrorPtr error) {
    if (Error::notOK(error)) {
      LOG(LOG_WARNING_LVL, "Cannot query Miele devices : %s", error->description().c_str());
      complete(MieleDeviceList(), error);
      return;
    }
    devicesJson = answer;
    // Rewinding makes the walk in nextListedHref start at the first member; a null answer leaves
    // only the XML queue.
    if (devicesJson) devicesJson->rewindMembers();
    // The count restarts with each pass's list, so a later pass gets the whole share again.
    hrefsThisPass = 0;
    LOG(LOG_DEBUG_LVL, "Received json tree for Miele devices : %s", answer ? answer->toText().c_str() : "");
    queryNextDevice();
  });
  if (!started) complete(MieleDeviceList(), TextError::err("Miele device list request could not be started"));
}

// MARK: appliances

std::string MieleDeviceEnumerator::nextDeviceHref()
{
  // With a limit of 256, a JSON list of the washer and 300 unknown members hands out 256 hrefs
  // (the washer and 255 unknown ones). The 257th call then takes the warning branch below.
  std::string href = nextListedHref();
  // An empty href marks the end of both lists; it is passed through without being counted.
  if (href.empty() || hrefsThisPass < MieleGatewayLimits::maxAppliances) {
    if (!href.empty()) hrefsThisPass++;
    return href;
  }
  LOG(LOG_WARNING_LVL, "Miele gateway lists more than %zu appliances: the rest are left out",
    MieleGatewayLimits::maxAppliances);
  // Both lists are dropped, so the empty result ends the pass in queryNextDevice without error and
  // with what was found so far.
  devicesJson.reset();
  uidQueue.clear();
  return std::string();
}


std::string MieleDeviceEnumerator::nextListedHref()
{
  std::string key;
  JsonObjectPtr member;
  // Members without an href, or with an unsafe one, are skipped with a warning, and the walk goes
  // on to the next member.
  while (devicesJson && devicesJson->nextMember(key, member)) {
    std::string href;
    if (!MieleGatewayDocuments::applianceHref(member, href)) {
      LOG(LOG_WARNING_LVL, "Cannot get href to Miele device: %s", key.c_str());
      continue;
    }
    if (!MieleGatewayPaths::isSafeHref(href)) {
      LOG(LOG_WARNING_LVL, "Miele device '%s' skipped: its path '%s' is no safe path", key.c_str(), href.c_str());
      continue;
    }
    return href;
  }
  // Once the JSON walk is exhausted, or there was no JSON list, hrefs come from the front of the
  // XML queue; an empty result means both lists are done.
  if (uidQueue.empty()) return std::string();
  std::string href = uidQueue.front();
  uidQueue.pop_front();
  return href;
}


void MieleDeviceEnumerator::queryNextDevice()
{
  const std::string href = nextDeviceHref();
  // The pass ends successfully with everything in devices, which includes the appliances of
  // earlier passes, since it is only appended to.
  if (href.empty()) {
    complete(devices, ErrorPtr());
    return;
  }
  const std::string url = devicesUrl + href;
  // A failure of a single appliance is logged and the walk moves on to the next one. Only a
  // request that cannot start ends the pass early, with the appliances found so far.
  const bool started = getJson(url, [this, href](JsonObjectPtr answer, ErrorPtr error) {
    if (Error::notOK(error)) {
      LOG(LOG_WARNING_LVL, "Cannot access Miele device path: %s", href.c_str());
      queryNextDevice();
      return;
    }
    std::string identHref, stateHref;
    if (!MieleGatewayDocuments::identAndStateHrefs(answer, identHref, stateHref)) {
      LOG(LOG_WARNING_LVL, "Cannot access Miele device ident or state: %s", href.c_str());
      queryNextDevice();
      return;
    }
    // Both paths are checked, as both are appended to the appliance URL in the next step.
    if (!MieleGatewayPaths::isSafeHref(identHref) || !MieleGatewayPaths::isSafeHref(stateHref)) {
      LOG(LOG_WARNING_LVL, "Miele device %s skipped: ident path '%s' or state path '%s' is no safe path",
        href.c_str(), identHref.c_str(), stateHref.c_str());
      queryNextDevice();
      return;
    }
    LOG(LOG_DEBUG_LVL, "Received ident and state Miele device %s : %s, %s", (devicesUrl + href).c_str(),
      identHref.c_str(), stateHref.c_str());
    // The member devicesUrl is passed by value, so this appliance's later URLs keep the collection
    // URL the step began with.
    identifySingleDevice(devicesUrl, href, identHref, stateHref);
  });
  if (!started) complete(devices, TextError::err("Miele device request could not be started"));
}


void MieleDeviceEnumerator::identifySingleDevice(std::string devicesUrl, std::string deviceHref,
  std::string identHref, std::string stateHref)
{
  // For example, the collection URL plus "000149411111/" plus "ident/".
  const std::string url = devicesUrl + deviceHref + identHref;
  const bool started = getJson(url, [this, devicesUrl, deviceHref, stateHref](JsonObjectPtr answer, ErrorPtr error) {
    if (Error::notOK(error)) {
      LOG(LOG_WARNING_LVL, "Cannot access identification information for device : %s%s", devicesUrl.c_str(),
        deviceHref.c_str());
      queryNextDevice();
      return;
    }
    Miele::DeviceType type;
    std::string typeText;
    MieleDeviceProperties properties;
    // An identification that lacks type or tech fields drops only this appliance.
    if (!MieleGatewayDocuments::identification(answer, type, typeText, properties.techType,
          properties.releaseVersion)) {
      LOG(LOG_WARNING_LVL, "Cannot read Miele device type or tech name");
      queryNextDevice();
      return;
    }
    LOG(LOG_DEBUG_LVL, "New Miele device type is : %s", typeText.c_str());
    // For example ".../devices/000149411111/state/"; it is only stored, not requested here.
    properties.stateUrl = devicesUrl + deviceHref + stateHref;
    properties.deviceId = deviceHref;
    // Each '/' is removed, so "000149411111/" gives "000149411111"; a percent-encoded href keeps
    // its escapes, as in "hdm%3AZigBee%3A001D".
    properties.deviceId.erase(std::remove(properties.deviceId.begin(), properties.deviceId.end(), '/'),
      properties.deviceId.end());
    // Appended in the order of handling: JSON members first, then XML uids.
    devices.emplace_back(type, properties);
    queryNextDevice();
  });
  if (!started) complete(devices, TextError::err("Miele device request could not be started"));
}

} // namespace ruk
