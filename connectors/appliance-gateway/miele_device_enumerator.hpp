#pragma once

#include <list>
#include <string>

#include "miele_device_properties.hpp"
#include "rukutils/json_object.hpp"
#include "rukutils/json_web_client.hpp"
#include "rukutils/main_loop.hpp"
#include "rukvdc/vdc_common/dnssd/service_browser.hpp"

namespace ruk {

/// Finds the appliance gateway (by DNS-SD unless its address is configured), reads its interface's
/// root document, collects the appliance paths from its JSON and XML lists, identifies each appliance
/// and hands the list to the completion. One request at a time, each with a deadline; the steps chain
/// through the answer handlers. Destroying it cancels whatever it is doing, without a callback.
class MieleDeviceEnumerator
{
public:
  /// An empty address: discover the gateway by DNS-SD.
  MieleDeviceEnumerator(const std::string& gatewayIp, MieleDeviceEnumeratorCallback completion);
  ~MieleDeviceEnumerator();

  MieleDeviceEnumerator(const MieleDeviceEnumerator&) = delete;
  MieleDeviceEnumerator& operator=(const MieleDeviceEnumerator&) = delete;

  void start();
  /// The gateway's "Info" text; empty until the root document was read.
  std::string getGatewayInfo() const { return gatewayInfo; }

private:
  /// GET of a JSON document or of a text. A request that passes its deadline is given up, and its
  /// handler gets the error instead of an answer. False when the client is busy with another.
  bool getJson(const std::string& url, JsonWebClientCallback handler);
  bool getText(const std::string& url, HttpCommCallback handler);
  void armDeadline(const std::string& url, std::function<void(ErrorPtr)> timedOut);

  void browseServices();
  void serviceReported(ServiceInfoPtr service);
  void queryApi();
  void queryDevices();
  void xmlListReceived(const std::string& text);
  void queryJsonList();
  void queryNextDevice();
  /// The next appliance's path; none past MieleGatewayLimits::maxAppliances of this pass.
  std::string nextDeviceHref();
  /// The next path of the JSON list, then of the XML list.
  std::string nextListedHref();
  void identifySingleDevice(std::string devicesUrl, std::string deviceHref, std::string identHref,
    std::string stateHref);
  /// Ends a pass; the completion may destroy this enumerator, so nothing follows the call.
  void complete(MieleDeviceList list, ErrorPtr error);

  MainLoop& mainLoop;                          // not owned; the creating thread's loop
  const std::string gatewayIp;                 // as configured; empty: discover
  std::string host;                            // address part of every URL
  std::string apiPath;                         // path of the gateway's interface
  std::string devicesUrl;                      // URL of the appliance collection
  JsonWebClientPtr jsonClient;                 // owned; counted, so that a completion may destroy this
  MieleDeviceEnumeratorCallback completionCallback;
  JsonObjectPtr devicesJson;                   // the JSON list, its members walked one by one
  MieleDeviceList devices;                     // found so far; only appended to
  ServiceBrowserPtr serviceBrowser;            // owned; null when not browsing
  TimerTicket browseRetryTicket = 0;           // pending browse retry
  TimerTicket deadlineTicket = 0;              // ends the running request
  std::string gatewayInfo;
  std::list<std::string> uidQueue;             // appliance hrefs from the XML list, taken from the front
  size_t hrefsThisPass = 0;                    // appliance paths taken since the JSON list came
};

} // namespace ruk
