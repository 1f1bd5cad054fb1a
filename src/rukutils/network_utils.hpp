#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

namespace ruk {

// Questions to the kernel about the machine's network interfaces, and a raw IGMP sender.
//
// MAC addresses travel as uint64 with the 6 bytes in transmission order, the first byte in bits 40-47;
// IPv4 addresses as uint32 in host byte order, the first dotted number in bits 24-31. 0 means none.
// Interface indexes are the kernel's. Failures show in the results only; nothing here logs.

/// Finds the interface named ifName, or without a name (null or empty) the first one that is not a
/// loopback and has the wanted MAC or IPv4 address, and fills in whichever outputs are not null.
/// A named interface counts as found even when its MAC cannot be read (mac is then left untouched).
bool queryInterface(uint64_t* mac, uint32_t* ipv4, int* ifIndex, const char* ifName);

/// MAC of the named interface or of the first non-loopback interface that has one; 0 when none.
uint64_t macAddress(const char* ifName = nullptr);

/// IPv4 address of the named interface or of the first non-loopback interface that has one; 0 when none.
uint32_t ipv4Address(const char* ifName = nullptr);

/// MAC of a neighbour on one of the local subnets, from the kernel's ARP table. Only complete entries
/// count; mac is written only when the result is true.
bool lookupMacByIpv4(uint32_t ipv4, uint64_t& mac);

/// Internet checksum (one's complement of the one's-complement sum of the 16-bit words as stored in
/// memory), ready to be stored into a header as it is.
uint16_t ipChecksum(const void* data, size_t length);

/// Sends one IGMP message in a raw IPv4 packet with TTL 1. Addresses are dotted text; a null source lets
/// the kernel choose. A membership query (0x11) without group goes to 224.0.0.1, a leave (0x17) to
/// 224.0.0.2, anything else to the group. Returns 0 when sent, else an errno value (EINVAL for an
/// address text that does not parse). Needs CAP_NET_RAW.
int sendIGMP(uint8_t type, uint8_t maxRespTime, const char* groupAddress, const char* sourceAddress);

/// Sends a complete IPv4 packet, header included, through a raw socket. Returns 0 or an errno value.
int sendRawPacket(const sockaddr_in* destination, const void* packet, size_t length);

} // namespace ruk
