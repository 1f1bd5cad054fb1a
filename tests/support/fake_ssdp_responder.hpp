#pragma once

#include <string>
#include <vector>

#include "rukutils/main_loop.hpp"

namespace ruk {

/// A UPnP device as an SSDP search sees it: listens on the SSDP multicast group (239.255.255.250, port
/// 1900) on one interface and answers every M-SEARCH with the texts in `answers`, one datagram each, sent
/// to the searcher's address. Served by the given loop. Meant to be created inside a test's own network
/// namespace (NetnsEntry), so that no multicast reaches a real network.
class FakeSsdpResponder
{
public:
  /// interfaceAddress: dotted IPv4 address of the interface whose group membership is joined.
  FakeSsdpResponder(MainLoop& loop, const std::string& interfaceAddress);
  ~FakeSsdpResponder();
  FakeSsdpResponder(const FakeSsdpResponder&) = delete;
  FakeSsdpResponder& operator=(const FakeSsdpResponder&) = delete;

  bool ready() const { return fd >= 0; }
  const std::string& error() const { return lastError; }

  std::vector<std::string> answers;    // sent back for each M-SEARCH, in order
  std::vector<std::string> searches;   // every M-SEARCH received, as text

private:
  bool readable(int pollFlags);

  MainLoop& loop;         // not owned; outlives the responder
  int fd = -1;            // owned
  std::string lastError;
};

} // namespace ruk
