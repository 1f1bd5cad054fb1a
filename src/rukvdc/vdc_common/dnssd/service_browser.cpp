/*
 * Runs one Avahi service browser per object and turns its events into ServiceInfo reports. The
 * constructor registers the object with the shared DiscoveryManager and creates the Avahi browser
 * when a client exists. browseCallback starts a resolver for each new instance and reports a
 * vanished one at once. resolveCallback turns the resolver's single result into a ServiceInfo,
 * frees that resolver and then reports. The manager calls detach and attach around replacing its
 * client, because the browser and the resolvers belong to the client. Each report goes through a
 * local copy of the discovery callback, since the callback may release this object.
 */
#include "rukvdc/vdc_common/dnssd/service_browser.hpp"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/dnssd/discovery_manager.hpp"

namespace ruk {

namespace {

// Each TXT entry that keyAndValue splits becomes a key and value. Any other entry, such as "flag"
// or "=x" in the tests, is stored whole with an empty value. A later entry with the same key
// overwrites an earlier one.
void addTxtRecords(AvahiStringList* txt, std::map<std::string, std::string>& records)
{
  for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
    // Built from the pointer and the stored size, so the record is taken at its full length and
    // does not depend on a terminating NUL.
    const std::string record(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
      avahi_string_list_get_size(item));
    std::string key;
    std::string value;
    if (keyAndValue(record, key, value, '=')) {
      records[key] = value;
    }
    else {
      records[record] = "";
    }
  }
}

} // namespace


ServiceBrowser::ServiceBrowser(const char* serviceType, ServiceDiscoveryCallback callback) :
  serviceType(serviceType ? serviceType : ""),
  discoveryCallback(std::move(callback))
{
  DiscoveryManager& manager = DiscoveryManager::sharedDiscoveryManager();
  // Registered before the client check, so that the manager can still attach this browser when a
  // client runs later, even if creation fails now.
  manager.browsers.insert(this);
  if (!manager.client) {
    LOG(LOG_ERR_LVL, "ServiceBrowser: Failed to create browser for type '%s': %s", this->serviceType.c_str(),
      avahi_strerror(AVAHI_ERR_BAD_STATE));
    // The object stays alive with a null browser, so browsing() answers false until the manager
    // calls attach.
    return;
  }
  attach(manager.client);
}


ServiceBrowser::~ServiceBrowser()
{
  // Detaching first frees the resolvers and the browser. Erasing afterwards stops the manager from
  // attaching or detaching a destroyed object.
  detach();
  DiscoveryManager::sharedDiscoveryManager().browsers.erase(this);
}


void ServiceBrowser::attach(AvahiClient* client)
{
  // A second call while a browser exists does nothing, and so does a call without a client. This
  // lets the manager attach every registered browser without checking each one.
  if (browser || !client) return;
  browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, serviceType.c_str(), nullptr,
    static_cast<AvahiLookupFlags>(0), &ServiceBrowser::browseCallback, this);
  if (!browser) {
    LOG(LOG_ERR_LVL, "ServiceBrowser: Failed to create browser for type '%s': %s", serviceType.c_str(),
      avahi_strerror(avahi_client_errno(client)));
  }
}


void ServiceBrowser::detach()
{
  // Resolvers are freed before the browser, and the set is cleared so that a later detach does not
  // free them a second time.
  for (AvahiServiceResolver* resolver : resolvers) avahi_service_resolver_free(resolver);
  resolvers.clear();
  if (browser) {
    avahi_service_browser_free(browser);
    browser = nullptr;
  }
}


void ServiceBrowser::browseCallback(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
  AvahiBrowserEvent event, const char* name, const char* type, const char* domain, AvahiLookupResultFlags flags,
  void* userdata)
{
  ServiceBrowser* self = static_cast<ServiceBrowser*>(userdata);
  AvahiClient* client = avahi_service_browser_get_client(b);
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      LOG(LOG_INFO_LVL, "ServiceBrowser: NEW service '%s' of type '%s' in domain '%s' -> resolving now", name, type,
        domain);
      // Each resolver gets this object as userdata and is tracked in resolvers, so detach can free
      // it if its result never arrives.
      AvahiServiceResolver* resolver = avahi_service_resolver_new(client, interface, protocol, name, type, domain,
        AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0), &ServiceBrowser::resolveCallback, self);
      if (!resolver) {
        LOG(LOG_ERR_LVL, "ServiceBrowser: failed to create resolver for service '%s': %s", name,
          avahi_strerror(avahi_client_errno(client)));
        return;
      }
      self->resolvers.insert(resolver);
      return;
    }
    case AVAHI_BROWSER_REMOVE: {
      LOG(LOG_INFO_LVL, "ServiceBrowser: VANISHED service '%s' of type '%s' in domain '%s'", name, type, domain);
      // A vanished report carries only the name, domain and flags: port stays 0 and txtRecords
      // stays empty, as the tests check.
      if (!self->discoveryCallback) return;
      ServiceInfoPtr info(new ServiceInfo);
      info->disappeared = true;
      info->name = name;
      info->domain = domain;
      info->lookupResultFlags = flags;
      // a copy: the callback may release this browser and with it the callback object
      ServiceDiscoveryCallback callback = self->discoveryCallback;
      callback(info);
      return;
    }
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      LOG(LOG_DEBUG_LVL, "avahi: BROWSER_CACHE_EXHAUSTED");
      return;
    case AVAHI_BROWSER_ALL_FOR_NOW:
      LOG(LOG_DEBUG_LVL, "avahi: BROWSER_ALL_FOR_NOW");
      return;
    case AVAHI_BROWSER_FAILURE:
      // The failure is only logged and the Avahi browser is not freed here, so browsing() still
      // answers true.
      LOG(LOG_ERR_LVL, "ServiceBrowser: browser failure: %s", avahi_strerror(avahi_client_errno(client)));
      return;
  }
}


void ServiceBrowser::resolveCallback(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
  const char* name, const char* type, const char* domain, const char* hostName, const AvahiAddress* address,
  uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags flags, void* userdata)
{
  ServiceBrowser* self = static_cast<ServiceBrowser*>(userdata);
  ServiceInfoPtr info;
  if (event == AVAHI_RESOLVER_FOUND) {
    char addressText[AVAHI_ADDRESS_STR_MAX] = "";
    // A null address leaves addressText empty, so the report then has an empty address.
    if (address) avahi_address_snprint(addressText, sizeof(addressText), address);
    LOG(LOG_DEBUG_LVL, "avahi: resolved service '%s' of type '%s' in domain '%s' at %s:", name, type, domain,
      addressText);
    info = new ServiceInfo;
    info->name = name ? name : "";
    info->domain = domain ? domain : "";
    info->hostname = hostName ? hostName : "";
    info->address = addressText;
    info->port = port;
    info->lookupResultFlags = flags;
    addTxtRecords(txt, info->txtRecords);
  }
  else {
    // A failed resolution is logged but reported to no one; the resolver is still freed below.
    LOG(LOG_DEBUG_LVL, "avahi: failed to resolve service '%s' of type '%s' in domain '%s': %s", name, type, domain,
      avahi_strerror(avahi_client_errno(avahi_service_resolver_get_client(r))));
  }
  // freed before the report: the callback may release this browser, which frees its pending resolvers
  self->resolvers.erase(r);
  avahi_service_resolver_free(r);
  if (info && self->discoveryCallback) {
    ServiceDiscoveryCallback callback = self->discoveryCallback;
    callback(info);
  }
}

} // namespace ruk
