#pragma once

#include <set>
#include <string>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>

#include "rukutils/error.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/rukobj.hpp"
#include "rukvdc/vdc_common/dnssd/discoverable_host.hpp"
#include "rukvdc/vdc_common/dnssd/main_loop_avahi_poll.hpp"
#include "rukvdc/vdc_common/dnssd/service_browser.hpp"

namespace ruk {

/// Publishes the vDC host by DNS-SD through the Avahi daemon and hands out service browsers.
/// One per process, driven from the main loop: the Avahi client's socket and timeouts are the loop's
/// descriptor watches and timers (MainLoopAvahiPoll), so every Avahi callback runs on the main thread
/// and an idle client costs no wake-ups. Client and publication failures restart the client later.
class DiscoveryManager : public RukObj
{
  friend class ServiceBrowser;

public:
  /// Publication progress.
  enum PublishState : int {
    notAdvertising = 0,
    requested = 1,        // after advertise, and again after every unpublish
    publishing = 2,       // services being created; waits for a running client
    committed = 3,
    established = 4
  };

  /// Created on first use, on the calling thread's main loop; lives until the process ends.
  static DiscoveryManager& sharedDiscoveryManager();

  /// Stops everything, then starts the client 8 seconds later. `hostname` is only stored: publication
  /// uses the Avahi daemon's host name.
  ErrorPtr start(const char* hostname);
  /// Publishes the host ("_kv-vdc._tcp" when it has a vDC API server) and the given ports (0 = not),
  /// now or as soon as the client runs; a null host publishes the ports alone. The manager holds the
  /// host from then on. Host: a counted object that is a DiscoverableHost.
  template <class Host>
  void advertise(const boost::intrusive_ptr<Host>& host, bool noAuto, int webPort, int sshPort)
  {
    advertiseHost(host.get(), RukObjPtr(host.get()), noAuto, webPort, sshPort);
  }
  /// Publishes again (picking up a changed description) while the client runs.
  void refreshAdvertising();
  /// Null (and logged) unless the client runs.
  ServiceBrowserPtr newServiceBrowser(const char* serviceType, ServiceDiscoveryCallback callback);
  bool serviceRunning() const;
  /// Unpublishes, frees the client and its event adapter; the main loop's end calls it.
  void stop();

  PublishState publishState() const { return state; }
  /// The name the services are published under (the host's description, or an alternative after a
  /// collision); empty before the first publication.
  const std::string& publishedName() const { return serviceName; }

  /// The text cut to at most 63 bytes (one DNS label) without splitting a UTF-8 character.
  static std::string serviceNameFor(const std::string& text);

private:
  explicit DiscoveryManager(MainLoop& loop);
  ~DiscoveryManager() override;

  void advertiseHost(DiscoverableHost* host, RukObjPtr hostReference, bool noAuto, int webPort, int sshPort);

  void startService();
  void stopService();
  void restartService();
  /// Restarts from the main loop rather than from inside an Avahi callback, which must not free the
  /// client that is calling it.
  void scheduleRestart();
  void publish();
  void unpublish();
  void createServices(AvahiClient* activeClient);
  /// Adds the services to the entry group ("_kv-vdc._tcp" when apiPort is not 0); an Avahi error code
  /// on failure, and which service failed.
  int addServices(int apiPort, const char*& failedService);
  /// Logs the collision and takes Avahi's next alternative for the service name.
  void moveToAlternativeName();
  /// The port the host's vDC API server listens on; 0 without server or when it cannot be told.
  int apiServerPort() const;

  static void avahiClientCallback(AvahiClient* c, AvahiClientState clientState, void* userdata);
  static void entryGroupCallback(AvahiEntryGroup* g, AvahiEntryGroupState groupState, void* userdata);
  static void debugBrowseCallback(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
    AvahiBrowserEvent event, const char* name, const char* type, const char* domain, AvahiLookupResultFlags flags,
    void* userdata);

  MainLoop& mainLoop;                       // not owned; the loop of the thread that created the manager
  MainLoopAvahiPollPtr avahiPoll;           // owned; the client's event adapter; null when stopped
  AvahiClient* client = nullptr;            // owned; null when the service is not started
  AvahiEntryGroup* entryGroup = nullptr;    // owned by the client; null when unpublished
  AvahiServiceBrowser* debugBrowser = nullptr;  // owned by the client; "_http._tcp" at log level 7
  std::string storedHostName;
  DiscoverableHost* advertisedHost = nullptr;  // null until advertise; held by advertisedHostReference
  RukObjPtr advertisedHostReference;        // owned reference to the advertised host
  bool noAuto = false;                      // adds the "noauto" text record
  int webPort = 0;                          // "_http._tcp" on this port; 0 = not
  int sshPort = 0;                          // "_ssh._tcp" on this port; 0 = not
  PublishState state = notAdvertising;
  std::string serviceName;                  // the name services are created under
  TimerTicket startTicket = 0;              // pending start of the client
  TimerTicket restartTicket = 0;            // pending restart of the client
  std::set<ServiceBrowser*> browsers;       // not owned; every live browser registers itself
};

} // namespace ruk
