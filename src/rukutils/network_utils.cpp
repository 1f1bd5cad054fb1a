#include "rukutils/network_utils.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ruk {

namespace {

// Gaps in the index sequence (removed interfaces) are skipped up to here; beyond it the first missing
// index ends the walk, so a walk over a machine with few interfaces stays short.
constexpr int lastSkippableIndex = 20;

constexpr uint8_t igmpMembershipQuery = 0x11;
constexpr uint8_t igmpLeaveGroup = 0x17;
constexpr const char* allHostsGroup = "224.0.0.1";
constexpr const char* allRoutersGroup = "224.0.0.2";

constexpr size_t ipHeaderSize = 20;
constexpr size_t igmpMessageSize = 8;

/// Closes the descriptor when the scope ends, whichever way it ends.
class SocketCloser
{
public:
  explicit SocketCloser(int fd) : socketFd(fd) {}
  ~SocketCloser() { if (socketFd >= 0) ::close(socketFd); }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;
private:
  int socketFd; // owned
};

/// Fills in the name of interface `index`. False when there is none; `goOn` then says whether the walk
/// may continue with the next index.
bool interfaceName(int sock, int index, ifreq& ifr, bool& goOn)
{
  memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_ifindex = index;
  if (ioctl(sock, SIOCGIFNAME, &ifr) == 0) {
    goOn = true;
    return true;
  }
  goOn = errno == ENODEV && index <= lastSkippableIndex;
  return false;
}

uint64_t macFromBytes(const void* bytes)
{
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  uint64_t mac = 0;
  for (int i = 0; i < 6; ++i) mac = (mac << 8) | b[i];
  return mac;
}

uint32_t ipv4FromSockaddr(const sockaddr& addr)
{
  sockaddr_in in;
  memcpy(&in, &addr, sizeof(in));
  return ntohl(in.sin_addr.s_addr);
}

} // namespace


bool queryInterface(uint64_t* mac, uint32_t* ipv4, int* ifIndex, const char* ifName)
{
  if (ifName && *ifName == 0) ifName = nullptr;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  SocketCloser closer(sock);
  bool found = false;
  for (int index = 1; !found; ++index) {
    ifreq ifr;
    bool goOn;
    if (!interfaceName(sock, index, ifr, goOn)) {
      if (goOn) continue;
      break;
    }
    bool nameMatches = ifName && strncmp(ifr.ifr_name, ifName, IFNAMSIZ) == 0;
    if (nameMatches) found = true;
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) continue;
    bool candidate = nameMatches || (!ifName && (ifr.ifr_flags & IFF_LOOPBACK) == 0);
    if (!candidate) continue;
    if (mac && ioctl(sock, SIOCGIFHWADDR, &ifr) == 0) {
      uint64_t hw = macFromBytes(ifr.ifr_hwaddr.sa_data);
      if (hw != 0) {
        *mac = hw;
        found = true;
      }
    }
    if (ipv4) {
      if (ioctl(sock, SIOCGIFADDR, &ifr) < 0) {
        if (found) {
          // the interface that would be the answer has no address: no answer at all
          found = false;
          break;
        }
      }
      else if (ifr.ifr_addr.sa_family == AF_INET) {
        uint32_t address = ipv4FromSockaddr(ifr.ifr_addr);
        if (address != 0 || found) {
          *ipv4 = address;
          found = true;
        }
      }
    }
    if (found && ifIndex) *ifIndex = index;
  }
  return found;
}


uint64_t macAddress(const char* ifName)
{
  uint64_t mac = 0;
  if (!queryInterface(&mac, nullptr, nullptr, ifName)) return 0;
  return mac;
}


uint32_t ipv4Address(const char* ifName)
{
  uint32_t ipv4 = 0;
  if (!queryInterface(nullptr, &ipv4, nullptr, ifName)) return 0;
  return ipv4;
}


bool lookupMacByIpv4(uint32_t ipv4, uint64_t& mac)
{
  if (ipv4 == 0) return false;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  SocketCloser closer(sock);
  // find the interface whose subnet holds the address; interfaces without an address are passed over
  ifreq ifr;
  bool onSubnet = false;
  for (int index = 1; !onSubnet; ++index) {
    bool goOn;
    if (!interfaceName(sock, index, ifr, goOn)) {
      if (goOn) continue;
      break;
    }
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) break;
    if (ifr.ifr_flags & IFF_LOOPBACK) continue;
    if (ioctl(sock, SIOCGIFADDR, &ifr) < 0) continue;
    uint32_t address = ipv4FromSockaddr(ifr.ifr_addr);
    if (ioctl(sock, SIOCGIFNETMASK, &ifr) < 0) continue;
    uint32_t netmask = ipv4FromSockaddr(ifr.ifr_netmask);
    onSubnet = ((ipv4 ^ address) & netmask) == 0;
  }
  if (!onSubnet) return false;
  arpreq request;
  memset(&request, 0, sizeof(request));
  sockaddr_in protocolAddress;
  memset(&protocolAddress, 0, sizeof(protocolAddress));
  protocolAddress.sin_family = AF_INET;
  protocolAddress.sin_addr.s_addr = htonl(ipv4);
  memcpy(&request.arp_pa, &protocolAddress, sizeof(protocolAddress));
  request.arp_ha.sa_family = ARPHRD_ETHER;
  static_assert(sizeof(request.arp_dev) <= sizeof(ifr.ifr_name), "device names fit");
  memcpy(request.arp_dev, ifr.ifr_name, sizeof(request.arp_dev) - 1); // last byte stays the terminator
  if (ioctl(sock, SIOCGARP, &request) < 0) return false;
  // an entry still being resolved, or one that failed, carries no address
  if ((request.arp_flags & ATF_COM) == 0) return false;
  mac = macFromBytes(request.arp_ha.sa_data);
  return true;
}


uint16_t ipChecksum(const void* data, size_t length)
{
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint64_t sum = 0;
  for (; length > 1; length -= 2, bytes += 2) {
    uint16_t word;
    memcpy(&word, bytes, sizeof(word));
    sum += word;
  }
  if (length > 0) {
    // the odd byte is padded with a zero byte after it in memory
    uint16_t word = 0;
    memcpy(&word, bytes, 1);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}


int sendIGMP(uint8_t type, uint8_t maxRespTime, const char* groupAddress, const char* sourceAddress)
{
  in_addr group{};
  in_addr source{};
  if (groupAddress && !inet_aton(groupAddress, &group)) return EINVAL;
  if (sourceAddress && !inet_aton(sourceAddress, &source)) return EINVAL;
  in_addr destination = group;
  if (type == igmpMembershipQuery) {
    if (!groupAddress) inet_aton(allHostsGroup, &destination);
  }
  else if (type == igmpLeaveGroup) {
    inet_aton(allRoutersGroup, &destination);
  }
  uint8_t packet[ipHeaderSize + igmpMessageSize] = {};
  uint8_t* header = packet;
  header[0] = 0x45; // version 4, 5 words of header
  uint16_t totalLength = htons(sizeof(packet));
  memcpy(header + 2, &totalLength, 2);
  // identification and fragment offset stay 0; the kernel fills in the identification
  header[8] = 1; // TTL: IGMP never leaves the local network
  header[9] = IPPROTO_IGMP;
  memcpy(header + 12, &source.s_addr, 4);
  memcpy(header + 16, &destination.s_addr, 4);
  uint16_t headerChecksum = ipChecksum(header, ipHeaderSize);
  memcpy(header + 10, &headerChecksum, 2);
  uint8_t* igmp = packet + ipHeaderSize;
  igmp[0] = type;
  igmp[1] = maxRespTime;
  memcpy(igmp + 4, &group.s_addr, 4);
  uint16_t igmpChecksum = ipChecksum(igmp, igmpMessageSize);
  memcpy(igmp + 2, &igmpChecksum, 2);
  sockaddr_in target;
  memset(&target, 0, sizeof(target));
  target.sin_family = AF_INET;
  target.sin_port = htons(80); // ignored by raw sockets
  target.sin_addr = destination;
  return sendRawPacket(&target, packet, sizeof(packet));
}


int sendRawPacket(const sockaddr_in* destination, const void* packet, size_t length)
{
  if (!destination || !packet) return EINVAL;
  int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) return errno;
  SocketCloser closer(sock);
  int on = 1;
  if (setsockopt(sock, IPPROTO_IP, IP_HDRINCL, &on, sizeof(on)) < 0) return errno;
  ssize_t sent = sendto(sock, packet, length, 0, reinterpret_cast<const sockaddr*>(destination),
                        sizeof(*destination));
  if (sent < 0) return errno;
  return 0;
}

} // namespace ruk
