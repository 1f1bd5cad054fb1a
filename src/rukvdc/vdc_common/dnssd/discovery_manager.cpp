/*
 * Publishes a vDC host over DNS-SD through an Avahi client driven by the main loop, and creates
 * service browsers on that client. start installs the poll adapter and, after a delay, creates the
 * client; the client callback creates the services once the client runs and publication has been
 * requested. Publication passes through requested, publishing, committed and established. Host
 * record registration and name collisions send it back to publishing again, while client or group
 * failures restart the client after a delay. One entry group holds the web, ssh and vDC services
 * under a single name, cut to one DNS label.
 */
#include "rukvdc/vdc_common/dnssd/discovery_manager.hpp"

#include <cstdio>

#include <netdb.h>
#include <netinet/in.h>

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

// Delay between start and the first client creation.
constexpr MicroSeconds startDelay = 8 * Second;
// Wait before trying again when there is no network or no daemon.
constexpr MicroSeconds retryDelay = 30 * Second;
// Wait before a new client after a failure.
constexpr MicroSeconds restartDelay = 120 * Second;

constexpr int maxPort = 65535;
// one DNS label
constexpr size_t maxServiceNameBytes = 63;

const char* const vdcServiceType = "_kv-vdc._tcp";
const char* const webServiceType = "_http._tcp";
const char* const sshServiceType = "_ssh._tcp";

// A null client is reported as a bad state error.
const char* clientErrorText(AvahiClient* c)
{
  return avahi_strerror(c ? avahi_client_errno(c) : AVAHI_ERR_BAD_STATE);
}

} // namespace


DiscoveryManager& DiscoveryManager::sharedDiscoveryManager()
{
  // never deleted: callbacks of the main loop's end still reach it
  static DiscoveryManager* const manager = [] {
    DiscoveryManager* m = new DiscoveryManager(MainLoop::forCurrentThread());
    m->markAsEmbedded();
    return m;
  }();
  return *manager;
}


DiscoveryManager::DiscoveryManager(MainLoop& loop) : mainLoop(loop)
{
  // Lets the loop's cleanup free the client and the adapter.
  mainLoop.addCleanupHandler([this] { stop(); });
}


DiscoveryManager::~DiscoveryManager()
{
  stop();
}


std::string DiscoveryManager::serviceNameFor(const std::string& text)
{
  if (text.size() <= maxServiceNameBytes) return text;
  // Example: 62 ASCII bytes followed by a two-byte character puts its continuation byte at 63, so
  // cut backs up to 62 and the whole character is left out.
  size_t cut = maxServiceNameBytes;
  // back up while the first byte left out continues a character
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return text.substr(0, cut);
}


// ---- client lifecycle

ErrorPtr DiscoveryManager::start(const char* hostname)
{
  // Any earlier client, publication and adapter are torn down first, so start can be called again.
  stop();
  storedHostName = hostname ? hostname : "";
  avahiPoll = MainLoopAvahiPollPtr(new MainLoopAvahiPoll(mainLoop));
  // replaceTimer keeps at most one pending start in startTicket.
  mainLoop.replaceTimer(startTicket, [this](MLTimer&, MicroSeconds) {
    startTicket = 0;
    startService();
  }, startDelay);
  // Always succeeds; problems with the client show up later, through the log and through retries.
  return ErrorPtr();
}


void DiscoveryManager::stop()
{
  stopService();
  // after the client: freeing it frees its watches and timeouts through the adapter
  avahiPoll.reset();
}


void DiscoveryManager::startService()
{
  if (client) {
    LOG(LOG_WARNING_LVL, "avahi: startService called while service already running");
    return;
  }
  // After stop there is no adapter, so a late timer does nothing.
  if (!avahiPoll) return;
  TimerCallback startAgain = [this](MLTimer&, MicroSeconds) {
    startTicket = 0;
    startService();
  };
  // Waiting for an address applies only when a host is advertised.
  if (advertisedHost && !advertisedHost->isNetworkConnected()) {
    LOG(LOG_WARNING_LVL, "discovery: device has no IP address -> retry later");
    mainLoop.replaceTimer(startTicket, startAgain, retryDelay);
    return;
  }
  LOG(LOG_NOTICE_LVL, "avahi: starting client");
  int error = 0;
  AvahiClient* newClient = avahi_client_new(avahiPoll->api(), static_cast<AvahiClientFlags>(0),
    &DiscoveryManager::avahiClientCallback, this, &error);
  if (!newClient) {
    // Only these two errors are retried; any other error is logged and no new attempt is made.
    if (error == AVAHI_ERR_NO_NETWORK || error == AVAHI_ERR_NO_DAEMON) {
      LOG(LOG_WARNING_LVL, "avahi: daemon or network not available to publish services now -> retry later");
      mainLoop.replaceTimer(startTicket, startAgain, retryDelay);
      return;
    }
    LOG(LOG_ERR_LVL, "avahi: failed to create client: %s (%d)", avahi_strerror(error), error);
    return;
  }
  client = newClient;
  // The http browser is made only at debug log level and only logs what it sees.
  if (LOGENABLED(LOG_DEBUG_LVL)) {
    debugBrowser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, webServiceType, nullptr,
      static_cast<AvahiLookupFlags>(0), &DiscoveryManager::debugBrowseCallback, this);
    if (!debugBrowser) {
      LOG(LOG_DEBUG_LVL, "avahi: failed to create debug service browser: %s", clientErrorText(client));
    }
  }
}


void DiscoveryManager::stopService()
{
  // Pending start and restart timers are cancelled, so a stopped manager does not bring the client
  // back.
  mainLoop.cancelTimer(startTicket);
  mainLoop.cancelTimer(restartTicket);
  unpublish();
  if (debugBrowser) {
    avahi_service_browser_free(debugBrowser);
    debugBrowser = nullptr;
  }
  // freeing the client frees every browser and resolver made on it
  for (ServiceBrowser* browser : browsers) browser->detach();
  // Freed last, after the entry group and browsers that belong to it.
  if (client) {
    avahi_client_free(client);
    client = nullptr;
  }
}


void DiscoveryManager::restartService()
{
  stopService();
  LOG(LOG_WARNING_LVL, "discovery: stopped avahi service - restarting in %lld Seconds",
    static_cast<long long>(restartDelay / Second));
  // The restart replaces any pending one, so repeated failures keep a single timer.
  mainLoop.replaceTimer(restartTicket, [this](MLTimer&, MicroSeconds) {
    restartTicket = 0;
    startService();
  }, restartDelay);
}


void DiscoveryManager::scheduleRestart()
{
  // Defers restartService to a zero-delay timer, so the client and entry group are freed after the
  // Avahi callback that reported the failure has returned.
  mainLoop.replaceTimer(restartTicket, [this](MLTimer&, MicroSeconds) {
    restartTicket = 0;
    restartService();
  }, 0);
}


bool DiscoveryManager::serviceRunning() const
{
  // A client that exists but is still connecting or registering does not count.
  return client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
}


ServiceBrowserPtr DiscoveryManager::newServiceBrowser(const char* serviceType, ServiceDiscoveryCallback callback)
{
  // Browsers can only be created while the client runs; otherwise null.
  if (!serviceRunning()) {
    LOG(LOG_ERR_LVL, "ServiceBrowser: Discovery Service is not running, cannot create service browser");
    return ServiceBrowserPtr();
  }
  return ServiceBrowserPtr(new ServiceBrowser(serviceType, std::move(callback)));
}


void DiscoveryManager::avahiClientCallback(AvahiClient* c, AvahiClientState clientState, void* userdata)
{
  DiscoveryManager* self = static_cast<DiscoveryManager*>(userdata);
  switch (clientState) {
    case AVAHI_CLIENT_S_REGISTERING:
    // The entry group is dropped because its services must be added again after the host records.
    case AVAHI_CLIENT_S_COLLISION:
      LOG(LOG_NOTICE_LVL, "avahi: host records are being registered");
      if (self->entryGroup) {
        avahi_entry_group_reset(self->entryGroup);
        avahi_entry_group_free(self->entryGroup);
        self->entryGroup = nullptr;
        // publish again once the host records are in place
        if (self->state > requested) self->state = requested;
      }
      return;
    case AVAHI_CLIENT_S_RUNNING:
      // may come from inside avahi_client_new, before the client pointer is stored
      for (ServiceBrowser* browser : self->browsers) browser->attach(c);
      // Publication goes ahead only if it was requested; a committed or established one is left
      // alone.
      if (self->state == requested || self->state == publishing) {
        self->state = publishing;
        self->createServices(c);
      }
      return;
    case AVAHI_CLIENT_FAILURE:
      LOG(LOG_ERR_LVL, "avahi: service failure: %s", avahi_strerror(avahi_client_errno(c)));
      // Deferred, since this runs inside the client's own callback.
      self->scheduleRestart();
      return;
    case AVAHI_CLIENT_CONNECTING:
      return;
  }
}


// ---- publication

void DiscoveryManager::advertiseHost(DiscoverableHost* host, RukObjPtr hostReference, bool noAutoFlag,
  int webPortNo, int sshPortNo)
{
  // Any current publication is withdrawn before the new host and ports are stored.
  unpublish();
  advertisedHost = host;
  advertisedHostReference = std::move(hostReference);
  noAuto = noAutoFlag;
  webPort = webPortNo;
  sshPort = sshPortNo;
  state = requested;
  // With no running client, createServices returns early and the client callback publishes once
  // the client runs.
  publish();
}


void DiscoveryManager::refreshAdvertising()
{
  // unpublish inside publish brings any later state back to requested, so a live publication is
  // rebuilt with the current description and ports.
  if (serviceRunning()) publish();
}


void DiscoveryManager::publish()
{
  unpublish();
  // After advertising was disabled (no ports), publish does nothing until advertiseHost is called
  // again.
  if (state != requested) return;
  state = publishing;
  // The name is recomputed from the description each time, cut to one DNS label.
  serviceName = advertisedHost ? serviceNameFor(advertisedHost->publishedDescription()) : "";
  createServices(client);
}


void DiscoveryManager::unpublish()
{
  if (entryGroup) {
    // Freeing the group withdraws its services from the network.
    avahi_entry_group_free(entryGroup);
    entryGroup = nullptr;
    LOG(LOG_NOTICE_LVL, "discovery: unpublished vDC service.");
  }
  if (state > requested) state = requested;
}


int DiscoveryManager::apiServerPort() const
{
  // The port is found in this order: the bound port, numeric service text within 1..65535, then
  // the system's services database; otherwise 0.
  SocketCommPtr server = advertisedHost ? advertisedHost->apiServerSocket() : SocketCommPtr();
  if (!server) return 0;
  // what the listening socket really got is what peers must connect to
  const uint16_t bound = server->boundPort();
  if (bound) return bound;
  int port = 0;
  if (sscanf(server->serviceText(), "%d", &port) == 1 && port > 0 && port <= maxPort) return port;
  // a service name: the port the server's name resolution gives it
  struct servent* service = getservbyname(server->serviceText(), "tcp");
  // s_port is in network byte order.
  if (service) return ntohs(static_cast<uint16_t>(service->s_port));
  // not listening yet, and no port to be read from the service text
  LOG(LOG_ERR_LVL, "avahi: port of the vDC API server unknown ('%s') - _kv-vdc._tcp not published",
    server->serviceText());
  return 0;
}


void DiscoveryManager::createServices(AvahiClient* activeClient)
{
  // Runs only while publishing on a running client; the client callback calls it again once the
  // client runs.
  if (state != publishing || !activeClient || avahi_client_get_state(activeClient) != AVAHI_CLIENT_S_RUNNING) return;
  const int apiPort = apiServerPort();
  // With no port at all, advertising is disabled rather than retried.
  if (apiPort == 0 && webPort == 0 && sshPort == 0) {
    state = notAdvertising;
    LOG(LOG_WARNING_LVL, "avahi: no services to publish - disabled advertising");
    return;
  }
  if (!entryGroup) {
    entryGroup = avahi_entry_group_new(activeClient, &DiscoveryManager::entryGroupCallback, this);
    if (!entryGroup) {
      LOG(LOG_ERR_LVL, "avahi_entry_group_new() failed: %s", clientErrorText(activeClient));
      scheduleRestart();
      return;
    }
  }
  while (true) {
    // Reset clears the services added on a failed try before they are added again under the new
    // name.
    avahi_entry_group_reset(entryGroup);
    const char* failedService = nullptr;
    const int result = addServices(apiPort, failedService);
    if (result == AVAHI_OK) break;
    if (result != AVAHI_ERR_COLLISION) {
      LOG(LOG_ERR_LVL, "avahi: failed to add %s service: %s", failedService, clientErrorText(activeClient));
      scheduleRestart();
      return;
    }
    // the name is taken by another service of this machine
    const std::string takenName = serviceName;
    moveToAlternativeName();
    // An unchanged name would repeat the same collision forever.
    if (serviceName == takenName) {
      // no way forward: Avahi found no other name
      LOG(LOG_ERR_LVL, "avahi: failed to add %s service: %s", failedService, clientErrorText(activeClient));
      scheduleRestart();
      return;
    }
  }
  if (avahi_entry_group_commit(entryGroup) < 0) {
    LOG(LOG_ERR_LVL, "avahi: Failed to commit entry_group: %s", clientErrorText(activeClient));
    scheduleRestart();
    return;
  }
  // Stays committed until the group callback reports it established.
  state = committed;
}


int DiscoveryManager::addServices(int apiPort, const char*& failedService)
{
  // All services share the one name, so a collision on any of them renames all of them.
  const char* name = serviceName.c_str();
  const AvahiPublishFlags noFlags = static_cast<AvahiPublishFlags>(0);
  int result = AVAHI_OK;
  // A port of 0 leaves that service out.
  if (webPort != 0) {
    failedService = webServiceType;
    result = avahi_entry_group_add_service(entryGroup, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, noFlags, name,
      webServiceType, nullptr, nullptr, static_cast<uint16_t>(webPort), nullptr);
    if (result < 0) return result;
  }
  if (sshPort != 0) {
    failedService = sshServiceType;
    result = avahi_entry_group_add_service(entryGroup, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, noFlags, name,
      sshServiceType, nullptr, nullptr, static_cast<uint16_t>(sshPort), nullptr);
    if (result < 0) return result;
  }
  if (apiPort != 0) {
    failedService = vdcServiceType;
    const std::string uidRecord = formatString("kVUID=%s", advertisedHost->kvUidText().c_str());
    // TXT records are "kVUID=..." and, when noAuto is set, "noauto"; if noAuto is clear, the null
    // ends the list early.
    result = avahi_entry_group_add_service(entryGroup, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, noFlags, name,
      vdcServiceType, nullptr, nullptr, static_cast<uint16_t>(apiPort), uidRecord.c_str(),
      noAuto ? "noauto" : nullptr, nullptr);
  }
  // Result of the last add; createServices only calls this with at least one non-zero port.
  return result;
}


void DiscoveryManager::entryGroupCallback(AvahiEntryGroup* g, AvahiEntryGroupState groupState, void* userdata)
{
  DiscoveryManager* self = static_cast<DiscoveryManager*>(userdata);
  switch (groupState) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      // A state the code orders after committed is left unchanged.
      if (self->state <= committed) self->state = established;
      LOG(LOG_NOTICE_LVL, "discovery: successfully published services as '%s'.", self->serviceName.c_str());
      return;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // another host on the network uses the name
      self->moveToAlternativeName();
      self->state = publishing;
      // createServices resets this same group and adds everything again under the new name.
      self->createServices(avahi_entry_group_get_client(g));
      return;
    case AVAHI_ENTRY_GROUP_FAILURE:
      LOG(LOG_ERR_LVL, "avahi: entry group failure: %s -> restarting avahi service",
        clientErrorText(avahi_entry_group_get_client(g)));
      self->scheduleRestart();
      return;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
      return;
  }
}


void DiscoveryManager::moveToAlternativeName()
{
  LOG(LOG_CRIT_LVL, "avahi: service name collision, '%s' is apparently not unique", serviceName.c_str());
  char* alternative = avahi_alternative_service_name(serviceName.c_str());
  // The alternative can be longer than one label, so it is cut again; no alternative gives an
  // empty name.
  serviceName = serviceNameFor(alternative ? alternative : "");
  avahi_free(alternative);
}


void DiscoveryManager::debugBrowseCallback(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
  const char* name, const char*, const char* domain, AvahiLookupResultFlags, void*)
{
  // Other browser events are ignored.
  if (event == AVAHI_BROWSER_NEW) {
    LOG(LOG_DEBUG_LVL, "avahi: new http service '%s' in domain '%s' discovered", name, domain);
  }
  else if (event == AVAHI_BROWSER_REMOVE) {
    LOG(LOG_DEBUG_LVL, "avahi: http service '%s' in domain '%s' has disappeared", name, domain);
  }
}

} // namespace ruk
