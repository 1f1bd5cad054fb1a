/*
 * Table-driven tests of MieleGatewayPaths. Each path case states whether its text passes as an
 * interface path and as an href. Each UID case gives the encoded href and whether it passes
 * isSafeHref, and each host case gives what urlHost returns.
 */
#include "miele_gateway_paths.hpp"

#include <gtest/gtest.h>

using namespace ruk;

namespace {

// Each string is checked both ways. When no forbidden part occurs, the two flags differ only on
// the leading "/".
struct PathCase { const char* name; std::string path; bool safeApiPath; bool safeHref; };
class MieleGatewayPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(MieleGatewayPathTest, KeepsUrlsOnTheGatewaysInterface)
{
  const PathCase& c = GetParam();
  EXPECT_EQ(c.safeApiPath, MieleGatewayPaths::isSafeApiPath(c.path));
  EXPECT_EQ(c.safeHref, MieleGatewayPaths::isSafeHref(c.path));
}

// The last argument names each instance after its case, so a failure shows as, for example,
// Paths/MieleGatewayPathTest.KeepsUrlsOnTheGatewaysInterface/ParentStep.
INSTANTIATE_TEST_SUITE_P(Paths, MieleGatewayPathTest, ::testing::Values(
  PathCase{"InterfacePath", "/Rest/", true, false},
  PathCase{"Href", "devices/", false, true},
  PathCase{"HrefWithEncodedUid", "hdm%3AZigBee%3A0001/", false, true},
  PathCase{"Empty", "", false, false},
  PathCase{"Root", "/", true, false},
  PathCase{"ParentStep", "/Rest/../admin/", false, false},
  PathCase{"ParentHref", "../x/", false, false},
  PathCase{"DoubleSlash", "/Rest//x", false, false},
  PathCase{"NetworkPathHref", "a//evil.example/", false, false},
  PathCase{"UserInfo", "/Rest@evil.example/", false, false},
  PathCase{"UserInfoHref", "x@evil.example/", false, false},
  PathCase{"Query", "/Rest/?x=1", false, false},
  PathCase{"Fragment", "devices/#x", false, false},
  PathCase{"Blank", "dev ices/", false, false},
  PathCase{"Tab", "devices/\t", false, false},
  PathCase{"LineFeed", "/Rest/\nHost: evil", false, false},
  PathCase{"Delete", std::string("devices/\x7f"), false, false},
  PathCase{"Nul", std::string("devices/\0x", 10), false, false},
  PathCase{"SingleDots", "./a.b/", false, true}),
  [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// The uid is a std::string so that a case built with an explicit length keeps its NUL byte, which
// encodes as %00.
struct UidCase { std::string uid; const char* href; bool safe; };
class MieleUidHrefTest : public ::testing::TestWithParam<UidCase> {};

// Each case checks the encoding itself and also whether the encoded result survives the href
// check.
TEST_P(MieleUidHrefTest, PercentEncodesTheUid)
{
  const UidCase& c = GetParam();
  EXPECT_EQ(c.href, MieleGatewayPaths::uidHref(c.uid));
  EXPECT_EQ(c.safe, MieleGatewayPaths::isSafeHref(MieleGatewayPaths::uidHref(c.uid)));
}

// "../../admin" stays unsafe after encoding because the dots remain. "x/@evil?#" becomes safe
// because every refused character is encoded.
INSTANTIATE_TEST_SUITE_P(Uids, MieleUidHrefTest, ::testing::Values(
  UidCase{"000149411111", "000149411111/", true},
  UidCase{"hdm:ZigBee:001D63FF", "hdm%3AZigBee%3A001D63FF/", true},
  UidCase{"a-b_c.d~e", "a-b_c.d~e/", true},
  UidCase{"../../admin", "..%2F..%2Fadmin/", false},
  UidCase{"x/@evil?#", "x%2F%40evil%3F%23/", true},
  UidCase{std::string("a b\n\0", 5), "a%20b%0A%00/", true},
  UidCase{"\xc3\xa4", "%C3%A4/", true},
  UidCase{"", "/", false}));

struct HostCase { const char* address; const char* host; };
class MieleUrlHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(MieleUrlHostTest, BracketsIpv6Addresses)
{
  EXPECT_EQ(GetParam().host, MieleGatewayPaths::urlHost(GetParam().address));
}

INSTANTIATE_TEST_SUITE_P(Addresses, MieleUrlHostTest, ::testing::Values(
  HostCase{"192.168.1.20", "192.168.1.20"},
  HostCase{"127.0.0.1:8080", "127.0.0.1:8080"},
  HostCase{"gateway.local", "gateway.local"},
  HostCase{"fd00::20", "[fd00::20]"},
  HostCase{"::1", "[::1]"},
  HostCase{"fe80::1%eth0", "[fe80::1%25eth0]"},
  HostCase{"[fd00::20]:8080", "[fd00::20]:8080"},
  HostCase{"", ""}));

} // namespace
