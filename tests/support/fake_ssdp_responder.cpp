/*
 * Binds a nonblocking UDP socket to port 1900 on all addresses, joins the SSDP multicast group on
 * the given interface and registers it with the main loop. Any failing step leaves a message in
 * lastError, closes the socket and keeps fd at -1, so ready() is false and nothing is watched.
 * Each datagram that starts with "M-SEARCH " is recorded and answered with every text in answers,
 * sent to the sender's address; any other datagram is ignored.
 */
#include "fake_ssdp_responder.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ruk {

namespace {

const char* const ssdpGroup = "239.255.255.250";
constexpr uint16_t ssdpPort = 1900;

} // namespace

FakeSsdpResponder::FakeSsdpResponder(MainLoop& mainLoop, const std::string& interfaceAddress) : loop(mainLoop)
{
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    lastError = std::string("socket: ") + strerror(errno);
    return;
  }
  const int one = 1;
  // Lets the bind succeed even when another socket with the same option already holds port 1900.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(ssdpPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  struct ip_mreq membership;
  memset(&membership, 0, sizeof(membership));
  inet_pton(AF_INET, ssdpGroup, &membership.imr_multiaddr);
  // The interface address is checked before bind, so a malformed address is reported as such.
  if (inet_pton(AF_INET, interfaceAddress.c_str(), &membership.imr_interface) != 1) {
    lastError = "not an IPv4 address: " + interfaceAddress;
  }
  else if (bind(s, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) < 0) {
    lastError = std::string("bind to port 1900: ") + strerror(errno);
  }
  else if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) < 0) {
    lastError = std::string("joining the SSDP group: ") + strerror(errno);
  }
  if (!lastError.empty()) {
    close(s);
    return;
  }
  fd = s;
  // The callback captures this; the destructor unwatches before closing, so the loop never calls
  // into a destroyed responder.
  loop.watchFd(fd, POLLIN, [this](int, int pollFlags) { return readable(pollFlags); });
}

FakeSsdpResponder::~FakeSsdpResponder()
{
  if (fd < 0) return;
  loop.unwatchFd(fd);
  close(fd);
}

bool FakeSsdpResponder::readable(int pollFlags)
{
  // Returning true keeps the watch in place for later datagrams.
  if ((pollFlags & POLLIN) == 0) return true;
  char buffer[2048];
  struct sockaddr_in sender;
  socklen_t senderLength = sizeof(sender);
  const ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<struct sockaddr*>(&sender),
    &senderLength);
  // The socket is nonblocking, so a wakeup with nothing to read just returns; a datagram over 2048
  // bytes is cut short.
  if (n <= 0) return true;
  std::string request(buffer, static_cast<size_t>(n));
  // A datagram shorter than nine bytes compares unequal and is ignored too.
  if (request.compare(0, 9, "M-SEARCH ") != 0) return true;
  searches.push_back(request);
  for (const std::string& answer : answers) {
    sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<struct sockaddr*>(&sender), senderLength);
  }
  return true;
}

} // namespace ruk
