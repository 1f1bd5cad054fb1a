#include "rukutils/network_utils.hpp"

#include "netns_fixture.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

constexpr uint32_t dotted(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
  return (a << 24) | (b << 16) | (c << 8) | d;
}

uint32_t bigEndian32(const uint8_t* bytes)
{
  return dotted(bytes[0], bytes[1], bytes[2], bytes[3]);
}

uint16_t bigEndian16(const uint8_t* bytes)
{
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

/// Every test that touches interfaces or sends packets does so in its own namespace, never in the
/// machine's own network.
class NamespaceTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (geteuid() != 0) {
      GTEST_FAIL() << "interface and IGMP tests create a network namespace and must run as root; uid is "
                   << geteuid();
    }
    ASSERT_TRUE(ns.ready()) << ns.error();
  }

  NetnsFixture ns;
};

} // namespace


// ---- Internet checksum

namespace {

struct ChecksumCase
{
  const char* label;
  std::vector<uint8_t> data;
  uint8_t first;  // the checksum as it lands in the packet, byte by byte
  uint8_t second;
};

// cases show by their label, in failure messages and in the names ctest lists
void PrintTo(const ChecksumCase& c, std::ostream* os) { *os << c.label; }

class IpChecksumTest : public ::testing::TestWithParam<ChecksumCase> {};

} // namespace

TEST_P(IpChecksumTest, GivesChecksumInStoredByteOrder)
{
  const ChecksumCase& c = GetParam();
  uint16_t sum = ipChecksum(c.data.data(), c.data.size());
  uint8_t stored[2];
  memcpy(stored, &sum, 2);
  EXPECT_EQ(c.first, stored[0]);
  EXPECT_EQ(c.second, stored[1]);
}

INSTANTIATE_TEST_SUITE_P(Checksums, IpChecksumTest, ::testing::Values(
  ChecksumCase{"Rfc1071Example", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x22, 0x0d},
  ChecksumCase{"Ipv4HeaderWithZeroChecksumField",
               {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7}, 0xb8, 0x61},
  ChecksumCase{"Ipv4HeaderWithCorrectChecksumGivesZero",
               {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7}, 0x00, 0x00},
  ChecksumCase{"OddByteIsPaddedAfter", {0x12, 0x34, 0x56}, 0x97, 0xcb},
  ChecksumCase{"CarriesAreFolded", {0xff, 0xff, 0x00, 0x01}, 0xff, 0xfe},
  ChecksumCase{"Empty", {}, 0xff, 0xff},
  // enough words to overflow a 32-bit sum: one's-complement sum of 0xffff words stays 0xffff
  ChecksumCase{"LongDataKeepsEveryCarry", std::vector<uint8_t>(200002, 0xff), 0x00, 0x00}),
  [](const ::testing::TestParamInfo<ChecksumCase>& info) { return std::string(info.param.label); });


// ---- Interface queries

namespace {

struct InterfaceSpec
{
  const char* name;
  const char* mac;
  const char* cidr;  // "" for none
  int index;         // 0: next free
};

struct QueryCase
{
  const char* label;
  std::vector<InterfaceSpec> interfaces;
  std::vector<const char*> removed;  // deleted again after all were added, leaving index gaps
  const char* ifName;                // null: the first suitable interface
  uint64_t mac;                      // macAddress
  bool macFound;                     // queryInterface for the MAC
  int macIndex;
  uint32_t ipv4;                     // ipv4Address
  bool ipv4Found;                    // queryInterface for the address
  int ipv4Index;
};

// cases show by their label, in failure messages and in the names ctest lists
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.label; }

struct QueryAnswers
{
  uint64_t mac;
  uint32_t ipv4;
  bool macFound;
  bool ipv4Found;
  uint64_t queriedMac;
  uint32_t queriedIpv4;
  int macIndex;
  int ipv4Index;
};

const InterfaceSpec ethA{"ethA", "02:00:00:0a:0b:01", "10.77.1.2/24", 0};
const InterfaceSpec ethB{"ethB", "02:00:00:0a:0b:02", "10.77.2.3/16", 0};
const InterfaceSpec ethANoAddress{"ethA", "02:00:00:0a:0b:01", "", 0};
const InterfaceSpec ethAt20{"ethZ", "02:00:00:0a:0b:20", "10.77.20.1/24", 20};
constexpr uint64_t macA = 0x02'00'00'0a'0b'01ULL;
constexpr uint64_t macB = 0x02'00'00'0a'0b'02ULL;
constexpr uint64_t macAt20 = 0x02'00'00'0a'0b'20ULL;
constexpr uint32_t ipA = dotted(10, 77, 1, 2);
constexpr uint32_t ipB = dotted(10, 77, 2, 3);

class InterfaceQueryTest : public NamespaceTest, public ::testing::WithParamInterface<QueryCase> {};

} // namespace

TEST_P(InterfaceQueryTest, FindsExpectedInterface)
{
  const QueryCase& c = GetParam();
  // the loopback gets 127.0.0.1 once up, so every case also shows that it is passed over
  ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"})) << ns.error();
  for (const InterfaceSpec& iface : c.interfaces) {
    ASSERT_NE(0, ns.addInterface(iface.name, iface.mac, iface.cidr, iface.index)) << ns.error();
  }
  for (const char* name : c.removed) {
    ASSERT_TRUE(ns.ip({"link", "delete", name})) << ns.error();
  }
  QueryAnswers answers{};
  const char* ifName = c.ifName;
  ASSERT_TRUE(ns.runInside<QueryAnswers>(answers, [ifName](QueryAnswers& a) {
    a.mac = macAddress(ifName);
    a.ipv4 = ipv4Address(ifName);
    a.macIndex = -1;
    a.ipv4Index = -1;
    a.macFound = queryInterface(&a.queriedMac, nullptr, &a.macIndex, ifName);
    a.ipv4Found = queryInterface(nullptr, &a.queriedIpv4, &a.ipv4Index, ifName);
  })) << ns.error();
  EXPECT_EQ(c.mac, answers.mac);
  EXPECT_EQ(c.ipv4, answers.ipv4);
  EXPECT_EQ(c.macFound, answers.macFound);
  EXPECT_EQ(c.ipv4Found, answers.ipv4Found);
  if (c.macFound) {
    EXPECT_EQ(c.macIndex, answers.macIndex);
    EXPECT_EQ(c.mac, answers.queriedMac);
  }
  if (c.ipv4Found) {
    EXPECT_EQ(c.ipv4Index, answers.ipv4Index);
    EXPECT_EQ(c.ipv4, answers.queriedIpv4);
  }
}

INSTANTIATE_TEST_SUITE_P(Interfaces, InterfaceQueryTest, ::testing::Values(
  QueryCase{"FirstNonLoopback", {ethA, ethB}, {}, nullptr, macA, true, 2, ipA, true, 2},
  QueryCase{"EmptyNameMeansFirst", {ethA, ethB}, {}, "", macA, true, 2, ipA, true, 2},
  QueryCase{"NamedInterface", {ethA, ethB}, {}, "ethB", macB, true, 3, ipB, true, 3},
  QueryCase{"FirstWithAnAddress", {ethANoAddress, ethB}, {}, nullptr, macA, true, 2, ipB, true, 3},
  QueryCase{"SkipsMissingIndex", {ethA, ethB}, {"ethA"}, nullptr, macB, true, 3, ipB, true, 3},
  QueryCase{"ReachesIndex20OverGaps", {ethAt20}, {}, nullptr, macAt20, true, 20, dotted(10, 77, 20, 1), true, 20},
  QueryCase{"OnlyLoopback", {}, {}, nullptr, 0, false, 0, 0, false, 0},
  QueryCase{"NamedLoopbackHasNoMac", {ethA}, {}, "lo", 0, true, 1, dotted(127, 0, 0, 1), true, 1},
  QueryCase{"NamedWithoutAddress", {ethANoAddress}, {}, "ethA", macA, true, 2, 0, false, 0},
  QueryCase{"UnknownName", {ethA}, {}, "nosuch0", 0, false, 0, 0, false, 0},
  QueryCase{"PrefixOfNameIsNoMatch", {ethA}, {}, "eth", 0, false, 0, 0, false, 0},
  QueryCase{"OverlongNameIsNoMatch", {ethA}, {}, "ethAethAethAethAethA", 0, false, 0, 0, false, 0}),
  [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.label); });


// ---- Neighbour lookup

namespace {

struct NeighbourCase
{
  const char* label;
  const char* cidr;       // address of the interface the neighbour is on
  const char* neighbour;  // entry added to the ARP table, null for none
  const char* state;      // its state (ip neigh "nud")
  uint32_t asked;
  bool found;
};

// cases show by their label, in failure messages and in the names ctest lists
void PrintTo(const NeighbourCase& c, std::ostream* os) { *os << c.label; }

class LookupMacTest : public NamespaceTest, public ::testing::WithParamInterface<NeighbourCase> {};

constexpr uint64_t neighbourMac = 0x02'00'00'00'99'99ULL;

} // namespace

TEST_P(LookupMacTest, ReadsCompleteEntriesOnLocalSubnets)
{
  const NeighbourCase& c = GetParam();
  ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"})) << ns.error();
  // an interface without address first: it must not stop the search
  ASSERT_NE(0, ns.addInterface("ethA", "02:00:00:0a:0b:01")) << ns.error();
  ASSERT_NE(0, ns.addInterface("ethB", "02:00:00:0a:0b:02", c.cidr)) << ns.error();
  if (c.neighbour) {
    std::vector<std::string> args = {"neigh", "add", c.neighbour};
    if (strcmp(c.state, "incomplete") != 0) args.insert(args.end(), {"lladdr", "02:00:00:00:99:99"});
    args.insert(args.end(), {"dev", "ethB", "nud", c.state});
    ASSERT_TRUE(ns.ip(args)) << ns.error();
  }
  struct Answer { bool found; uint64_t mac; } answer{};
  uint32_t asked = c.asked;
  ASSERT_TRUE(ns.runInside<Answer>(answer, [asked](Answer& a) {
    a.mac = 0x5a5a;  // must stay untouched when nothing is found
    a.found = lookupMacByIpv4(asked, a.mac);
  })) << ns.error();
  EXPECT_EQ(c.found, answer.found);
  EXPECT_EQ(c.found ? neighbourMac : 0x5a5a, answer.mac);
}

INSTANTIATE_TEST_SUITE_P(Neighbours, LookupMacTest, ::testing::Values(
  NeighbourCase{"PermanentEntry", "10.77.1.2/24", "10.77.1.9", "permanent", dotted(10, 77, 1, 9), true},
  NeighbourCase{"ReachableEntry", "10.77.1.2/24", "10.77.1.9", "reachable", dotted(10, 77, 1, 9), true},
  NeighbourCase{"WiderNetmask", "10.77.1.2/16", "10.77.2.9", "permanent", dotted(10, 77, 2, 9), true},
  NeighbourCase{"OutsideEverySubnet", "10.77.1.2/24", "10.77.2.9", "permanent", dotted(10, 77, 2, 9), false},
  NeighbourCase{"IncompleteEntry", "10.77.1.2/24", "10.77.1.9", "incomplete", dotted(10, 77, 1, 9), false},
  NeighbourCase{"FailedEntry", "10.77.1.2/24", "10.77.1.9", "failed", dotted(10, 77, 1, 9), false},
  NeighbourCase{"NoEntry", "10.77.1.2/24", nullptr, nullptr, dotted(10, 77, 1, 9), false}),
  [](const ::testing::TestParamInfo<NeighbourCase>& info) { return std::string(info.param.label); });


// ---- IGMP

namespace {

struct IgmpCase
{
  const char* label;
  uint8_t type;
  uint8_t maxRespTime;
  const char* group;
  const char* source;
  uint32_t destination;
  uint32_t groupField;
};

// cases show by their label, in failure messages and in the names ctest lists
void PrintTo(const IgmpCase& c, std::ostream* os) { *os << c.label; }

/// What the child saw leave the interface.
struct Capture
{
  int sendResult;
  int captureErrno;
  size_t length;
  uint8_t bytes[128];
};

class SendIgmpTest : public NamespaceTest, public ::testing::WithParamInterface<IgmpCase> {};

constexpr uint32_t sourceA = dotted(10, 77, 1, 2);

/// Opens a packet socket on the interface before sending, then waits for the first outgoing IGMP
/// packet of the given type.
void sendAndCapture(Capture& capture, const char* ifName, const IgmpCase& c)
{
  capture.captureErrno = 0;
  int tap = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (tap < 0) {
    capture.captureErrno = errno;
    return;
  }
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ALL);
  link.sll_ifindex = static_cast<int>(if_nametoindex(ifName));
  timeval patience{5, 0};  // guards against a hang only; the packet is there at once
  if (bind(tap, reinterpret_cast<sockaddr*>(&link), sizeof(link)) < 0 ||
      setsockopt(tap, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience)) < 0) {
    capture.captureErrno = errno;
    close(tap);
    return;
  }
  capture.sendResult = sendIGMP(c.type, c.maxRespTime, c.group, c.source);
  while (capture.sendResult == 0) {
    sockaddr_ll from{};
    socklen_t fromLength = sizeof(from);
    ssize_t n = recvfrom(tap, capture.bytes, sizeof(capture.bytes), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      capture.captureErrno = errno;
      break;
    }
    // other traffic (IPv6 neighbour discovery, the kernel's own reports) is passed over
    if (from.sll_protocol == htons(ETH_P_IP) && from.sll_pkttype == PACKET_OUTGOING && n >= 21 &&
        capture.bytes[9] == IPPROTO_IGMP && capture.bytes[20] == c.type) {
      capture.length = static_cast<size_t>(n);
      break;
    }
  }
  close(tap);
}

} // namespace

TEST_P(SendIgmpTest, SendsWellFormedPacket)
{
  const IgmpCase& c = GetParam();
  ASSERT_NE(0, ns.addInterface("ethA", "02:00:00:0a:0b:01", "10.77.1.2/24")) << ns.error();
  ASSERT_TRUE(ns.ip({"route", "add", "224.0.0.0/4", "dev", "ethA"})) << ns.error();
  Capture capture{};
  ASSERT_TRUE(ns.runInside<Capture>(capture, [&c](Capture& cap) { sendAndCapture(cap, "ethA", c); })) << ns.error();
  ASSERT_EQ(0, capture.sendResult) << strerror(capture.sendResult);
  ASSERT_EQ(0, capture.captureErrno) << strerror(capture.captureErrno);
  ASSERT_EQ(28u, capture.length);
  const uint8_t* ip = capture.bytes;
  EXPECT_EQ(0x45, ip[0]);
  EXPECT_EQ(28, bigEndian16(ip + 2));
  EXPECT_EQ(0, bigEndian16(ip + 6)) << "not fragmented";
  EXPECT_EQ(1, ip[8]) << "TTL";
  EXPECT_EQ(IPPROTO_IGMP, ip[9]);
  EXPECT_EQ(0, ipChecksum(ip, 20)) << "IPv4 header checksum";
  EXPECT_EQ(sourceA, bigEndian32(ip + 12));
  EXPECT_EQ(c.destination, bigEndian32(ip + 16));
  const uint8_t* igmp = ip + 20;
  EXPECT_EQ(c.type, igmp[0]);
  EXPECT_EQ(c.maxRespTime, igmp[1]);
  EXPECT_EQ(0, ipChecksum(igmp, 8)) << "IGMP checksum";
  EXPECT_NE(0, bigEndian16(igmp + 2)) << "IGMP checksum field is filled in";
  EXPECT_EQ(c.groupField, bigEndian32(igmp + 4));
}

INSTANTIATE_TEST_SUITE_P(Messages, SendIgmpTest, ::testing::Values(
  IgmpCase{"GeneralQueryToAllHosts", 0x11, 100, nullptr, nullptr, dotted(224, 0, 0, 1), 0},
  IgmpCase{"GroupQueryToGroup", 0x11, 10, "239.1.2.3", nullptr, dotted(239, 1, 2, 3), dotted(239, 1, 2, 3)},
  IgmpCase{"LeaveToAllRouters", 0x17, 0, "239.1.2.3", "10.77.1.2", dotted(224, 0, 0, 2), dotted(239, 1, 2, 3)},
  IgmpCase{"ReportToGroup", 0x16, 0, "239.4.5.6", nullptr, dotted(239, 4, 5, 6), dotted(239, 4, 5, 6)}),
  [](const ::testing::TestParamInfo<IgmpCase>& info) { return std::string(info.param.label); });


namespace {

struct IgmpFailureCase
{
  const char* label;
  const char* group;
  const char* source;
  int result;
};

// cases show by their label, in failure messages and in the names ctest lists
void PrintTo(const IgmpFailureCase& c, std::ostream* os) { *os << c.label; }

class SendIgmpFailureTest : public NamespaceTest, public ::testing::WithParamInterface<IgmpFailureCase> {};

} // namespace

TEST_P(SendIgmpFailureTest, ReportsErrno)
{
  const IgmpFailureCase& c = GetParam();
  // a namespace with nothing but a loopback that is down: no route anywhere
  int result = -1;
  ASSERT_TRUE(ns.runInside<int>(result, [&c](int& r) { r = sendIGMP(0x11, 0, c.group, c.source); })) << ns.error();
  EXPECT_EQ(c.result, result) << strerror(result);
}

INSTANTIATE_TEST_SUITE_P(Failures, SendIgmpFailureTest, ::testing::Values(
  IgmpFailureCase{"NoRoute", nullptr, nullptr, ENETUNREACH},
  IgmpFailureCase{"GroupNotAnAddress", "all-hosts", nullptr, EINVAL},
  IgmpFailureCase{"SourceNotAnAddress", "239.1.2.3", "10.77.1.2.5", EINVAL}),
  [](const ::testing::TestParamInfo<IgmpFailureCase>& info) { return std::string(info.param.label); });
