/*
 * Runs one SSDP discovery over a UDP socket provided by the SocketComm base and driven by the main
 * loop. startSearchForTarget stores the target and callback, ends any earlier search and opens the
 * socket. The status handler then sends one M-SEARCH and arms a 4.5 second timer. Each datagram
 * reaches gotData, which stores the answer's header fields in members and reports the answer only
 * when it carries location, a uuid USN, server and target. A single-target search stops at the
 * first such answer; otherwise the timer ends the search and reports a timeout even after answers
 * arrived.
 */
#include "rukutils/ssdp_search.hpp"

#include <cstdio>
#include <cstring>

#include <sys/socket.h>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

const char* const ssdpGroup = "239.255.255.250";
const char* const ssdpPort = "1900";
constexpr int maxResponseDelay = 3;   // MX: seconds a device may wait before it answers
constexpr MicroSeconds searchTime = 4500 * MilliSecond;

// Matched literally with its space, so "max-age = 1800" is found but "max-age=1800" is not.
const char* const maxAgeDirective = "max-age =";

} // namespace

SsdpSearch::SsdpSearch(MainLoop& mainLoop) : SocketComm(mainLoop)
{
  // Set once for the object's whole life; every datagram of every search arrives in gotData.
  setReceiveHandler([this](ErrorPtr err) { gotData(err); });
}

SsdpSearch::~SsdpSearch()
{
  // Removed before closing, so the close does not call socketStatusHandler on an object being
  // destroyed.
  setConnectionStatusHandler(SocketCommCallback());
  stopSearch();
}

void SsdpSearch::clearCallbacks()
{
  // Dropping the callback means nothing further is reported; the base then clears its own
  // handlers.
  searchCallback = nullptr;
  SocketComm::clearCallbacks();
}

// MARK: - searching

void SsdpSearch::startSearch(SsdpSearchCallback callback, const char* uuidToFind, bool verifyUuid)
{
  if (uuidToFind) {
    // For example, uuidToFind "abc" searches for ST "uuid:abc" as a single target that ends with
    // its first valid answer.
    startSearchForTarget(std::move(callback), formatString("uuid:%s", uuidToFind).c_str(), true, verifyUuid);
  }
  else {
    startSearchForTarget(std::move(callback), "upnp:rootdevice", false, false);
  }
}

void SsdpSearch::startSearchForTarget(SsdpSearchCallback callback, const char* target, bool single, bool verify)
{
  // The intrusive pointer keeps this object alive until the method returns, even if the callback
  // drops the last outside reference.
  SsdpSearchPtr keepAlive(this);   // a failing start reports to the callback, which may drop the search
  searchCallback = std::move(callback);
  searchTarget = safeCStr(target);
  singleTarget = single;
  verifyTarget = verify;
  // the previous search ends here, its timeout with it
  stopSearch();
  configure(ssdpGroup, ssdpPort, SOCK_DGRAM, PF_INET);
  setConnectionStatusHandler([this](SocketCommPtr, ErrorPtr status) { socketStatusHandler(status); });
  // a datagram endpoint is ready at once: the M-SEARCH goes out from the status handler
  startConnect();
}

void SsdpSearch::stopSearch()
{
  mainLoop.cancelTimer(timeoutTicket);
  closeConnection();
}

void SsdpSearch::socketStatusHandler(ErrorPtr status)
{
  LOG(LOG_DEBUG_LVL, "SSDP socket status: %s", status ? status->description().c_str() : "<no error>");
  // On a failed socket the error goes to the callback, and no M-SEARCH is sent.
  if (Error::notOK(status)) {
    reportToSearcher(status);
    return;
  }
  LOG(LOG_DEBUG_LVL, "### sending UDP M-SEARCH");
  // the socket's later closing is no news for the searcher
  setConnectionStatusHandler(SocketCommCallback());
  // Fills the search target and the MX wait into the request sent to the multicast group.
  const std::string search = formatString("M-SEARCH * HTTP/1.1\nHOST: %s:%s\nMAN: \"ssdp:discover\"\nMX: %d\nST: %s\n",
    ssdpGroup, ssdpPort, maxResponseDelay, searchTarget.c_str());
  transmitString(search);
  // replaceTimer drops any pending timeout. The handler zeroes the ticket first, so stopSearch
  // then has no live timer to cancel.
  mainLoop.replaceTimer(timeoutTicket, [this](MLTimer&, MicroSeconds) {
    timeoutTicket = 0;
    searchTimedOut();
  }, searchTime);
}

void SsdpSearch::searchTimedOut()
{
  // The callback may release the last reference, so this one holds the object until the method
  // ends.
  SsdpSearchPtr keepAlive(this);
  stopSearch();
  reportToSearcher(SsdpError::err(SsdpError::timeout, "SSDP search timed out with no (more) results"));
}

// MARK: - answers

void SsdpSearch::gotData(ErrorPtr err)
{
  SsdpSearchPtr keepAlive(this);
  // The socket is read only when no error came in; a read error is handled like a socket error.
  if (Error::succeeded(err)) err = readIntoString(responseText);
  if (Error::notOK(err)) {
    // Reported without stopping the search, so later answers and the timeout can still arrive.
    reportToSearcher(err);
    return;
  }
  LOG(LOG_DEBUG_LVL, "### received UDP answer: %s", responseText.c_str());
  bool hasLocation = false;
  bool hasUsn = false;
  bool hasServer = false;
  bool hasTarget = false;
  const char* cursor = responseText.c_str();
  std::string line;
  std::string name;
  std::string value;
  while (nextLine(cursor, line)) {
    if (!keyAndValue(line, name, value, ':')) continue;
    // header names count only as written in upper case
    if (name == "LOCATION") {
      // Stored before the answer is checked, so an answer ignored later still overwrites this
      // member, and likewise the other fields.
      locationURL = value;
      hasLocation = true;
      LOG(LOG_DEBUG_LVL, "Location: %s", locationURL.c_str());
    }
    else if (name == "ST") {
      // A wrong ST discards the whole answer at once, without reporting anything.
      if (verifyTarget && value != searchTarget) {
        LOG(LOG_INFO_LVL, "Received notify from %s, but wrong ST (%s, expected: %s) -> ignored", locationURL.c_str(),
          value.c_str(), searchTarget.c_str());
        return;
      }
      hasTarget = true;
    }
    else if (name == "USN") {
      LOG(LOG_DEBUG_LVL, "USN: %s", value.c_str());
      const size_t colon = value.find(':');
      if (colon != std::string::npos && value.compare(0, colon, "uuid") == 0) {
        const std::string rest = value.substr(colon + 1);
        // For example, "uuid:abc::upnp:rootdevice" gives rest "abc::upnp:rootdevice" and uuid
        // "abc"; without "::" the whole rest is the uuid.
        deviceUuid = rest.substr(0, rest.find("::"));
        hasUsn = true;
      }
    }
    else if (name == "CACHE-CONTROL") {
      const size_t at = value.find(maxAgeDirective);
      // If no number follows the directive, sscanf leaves maxAgeSeconds at its earlier value.
      if (at != std::string::npos) sscanf(value.c_str() + at + strlen(maxAgeDirective), "%d", &maxAgeSeconds);
    }
    else if (name == "SERVER") {
      serverText = value;
      hasServer = true;
      LOG(LOG_DEBUG_LVL, "SERVER: %s", serverText.c_str());
    }
  }
  // All four fields are required; an answer missing any of them is dropped without a report.
  if (!(hasLocation && hasUsn && hasServer && hasTarget)) {
    LOG(LOG_DEBUG_LVL, "Received invalid SEARCH response (or unrelated SSDP packet) -> ignored");
    return;
  }
  // Stopping before the report lets the callback start a new search from inside itself.
  if (singleTarget) stopSearch();
  reportToSearcher(ErrorPtr());
}

void SsdpSearch::reportToSearcher(ErrorPtr status)
{
  if (!searchCallback) return;
  // The copy keeps the running callable alive if it starts a new search, which overwrites
  // searchCallback.
  SsdpSearchCallback callback = searchCallback;   // may replace itself by starting a new search
  callback(SsdpSearchPtr(this), status);
}

} // namespace ruk
