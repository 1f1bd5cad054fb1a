#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>

#include "rukutils/rukobj.hpp"

namespace ruk {

/// One DNS-SD service instance that was resolved, or that vanished (then only name, domain and flags).
class ServiceInfo : public RukObj
{
public:
  bool disappeared = false;
  int lookupResultFlags = 0;                          // AvahiLookupResultFlags of the event
  std::string name;
  std::string domain;
  std::string hostname;
  std::string address;                                // numeric, as text
  uint16_t port = 0;
  std::map<std::string, std::string> txtRecords;      // a record without "=" maps to ""
};
using ServiceInfoPtr = boost::intrusive_ptr<ServiceInfo>;

using ServiceDiscoveryCallback = std::function<void(ServiceInfoPtr info)>;

class ServiceBrowser;
using ServiceBrowserPtr = boost::intrusive_ptr<ServiceBrowser>;

/// Browses for one service type on the shared DiscoveryManager's client and reports every instance
/// that is resolved or vanishes, for as long as the object lives.
///
/// Freeing the Avahi client frees everything created on it, so the manager detaches its browsers
/// before it frees the client and attaches them again when a new client runs.
class ServiceBrowser : public RukObj
{
  friend class DiscoveryManager;

public:
  /// Creates the Avahi browser at once when the shared manager's client exists (failure is logged and
  /// leaves the browser empty until a new client runs).
  ServiceBrowser(const char* serviceType, ServiceDiscoveryCallback callback);
  ~ServiceBrowser() override;

  ServiceBrowser(const ServiceBrowser&) = delete;
  ServiceBrowser& operator=(const ServiceBrowser&) = delete;

  /// Whether an Avahi browser exists now.
  bool browsing() const { return browser != nullptr; }

private:
  /// Creates the Avahi browser on the client unless one exists.
  void attach(AvahiClient* client);
  /// Frees the Avahi browser and the pending resolvers.
  void detach();

  static void browseCallback(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
    AvahiBrowserEvent event, const char* name, const char* type, const char* domain, AvahiLookupResultFlags flags,
    void* userdata);
  static void resolveCallback(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol,
    AvahiResolverEvent event, const char* name, const char* type, const char* domain, const char* hostName,
    const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags flags, void* userdata);

  std::string serviceType;
  AvahiServiceBrowser* browser = nullptr;             // owned; null when creation failed or detached
  std::set<AvahiServiceResolver*> resolvers;          // owned; each freed after its one event
  ServiceDiscoveryCallback discoveryCallback;         // may be empty
};

} // namespace ruk
