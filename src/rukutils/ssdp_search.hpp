#pragma once

#include <functional>
#include <string>

#include "rukutils/error.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/socket_comm.hpp"

namespace ruk {

/// Failures of an SSDP search.
class SsdpError : public ErrorClass<SsdpError>
{
public:
  enum : ErrorCode {
    timeout = 2   // the search time is over (also after answers came)
  };

  using ErrorClass::ErrorClass;

  static const char* domain() { return "Ssdp"; }
};

class SsdpSearch;
using SsdpSearchPtr = boost::intrusive_ptr<SsdpSearch>;

/// Once per valid answer with no error (the answer's fields are read from the search), or with an error.
using SsdpSearchCallback = std::function<void(SsdpSearchPtr search, ErrorPtr status)>;

/// Finds UPnP devices: sends one M-SEARCH to the SSDP multicast group and reports every valid unicast
/// answer until the search times out 4.5 seconds later, or until the first one for a single target.
class SsdpSearch : public SocketComm
{
public:
  explicit SsdpSearch(MainLoop& mainLoop);
  /// Stops a search under way without reporting.
  ~SsdpSearch() override;

  /// With a UUID, searches for that one device ("uuid:<UUID>", ends with its first answer); without,
  /// for all root devices.
  void startSearch(SsdpSearchCallback searchCallback, const char* uuidToFind = nullptr, bool verifyUuid = false);
  /// With verifyTarget, answers for another search target are ignored.
  void startSearchForTarget(SsdpSearchCallback searchCallback, const char* searchTarget, bool singleTarget = false,
    bool verifyTarget = false);
  /// Ends the search without reporting.
  void stopSearch();

  void clearCallbacks() override;

  // the last answer received (response) and the fields of the last valid one
  const std::string& response() const { return responseText; }
  const std::string& locationUrl() const { return locationURL; }
  const std::string& uuid() const { return deviceUuid; }
  const std::string& server() const { return serverText; }
  /// Seconds from CACHE-CONTROL "max-age = N"; kept from an earlier answer when an answer has none.
  int maxAge() const { return maxAgeSeconds; }

private:
  void socketStatusHandler(ErrorPtr status);
  void searchTimedOut();
  void gotData(ErrorPtr err);
  void reportToSearcher(ErrorPtr status);

  bool verifyTarget = false;
  SsdpSearchCallback searchCallback;
  std::string searchTarget;         // the ST searched for
  bool singleTarget = false;        // ends with the first valid answer
  TimerTicket timeoutTicket = 0;    // cancelled with the search
  std::string responseText;
  std::string locationURL;
  std::string deviceUuid;
  std::string serverText;
  int maxAgeSeconds = 0;
};

} // namespace ruk
