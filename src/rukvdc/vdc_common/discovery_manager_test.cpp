/*
 * Parameterised checks of DiscoveryManager::serviceNameFor: each case gives an input and the
 * expected name, and every result must fit in 63 bytes, the size of one DNS label, without keeping
 * a partial multi-byte UTF-8 character.
 */
#include "discovery_manager.hpp"

#include "discovery_manager_test.hpp"

namespace ruk {

namespace {

struct NameCase
{
  const char* label;
  std::string text;
  std::string expected;
};

// Makes gtest print a case by its label instead of its raw text.
void PrintTo(const NameCase& nameCase, std::ostream* os)
{
  *os << nameCase.label;
}

class ServiceNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ServiceNameTest, FitsOneDnsLabel)
{
  const std::string name = DiscoveryManager::serviceNameFor(GetParam().text);
  EXPECT_EQ(GetParam().expected, name);
  EXPECT_LE(name.size(), 63u);
}

// The final lambda names each instantiation after its label; the last case keeps a three-byte
// character that ends exactly at byte 63.
INSTANTIATE_TEST_SUITE_P(Names, ServiceNameTest, ::testing::Values(
  NameCase{ "ShortKept", "kV host #1", "kV host #1" },
  NameCase{ "ExactlyOneLabelKept", std::string(63, 'a'), std::string(63, 'a') },
  NameCase{ "LongCutAt63", std::string(70, 'b'), std::string(63, 'b') },
  // "\xc3\xa9" (e acute) would occupy bytes 62 and 63
  NameCase{ "TwoByteCharacterAcrossTheLimitLeftOut", std::string(62, 'c') + "\xc3\xa9xyz", std::string(62, 'c') },
  // "\xe2\x82\xac" (euro sign) would occupy bytes 61 to 63
  NameCase{ "ThreeByteCharacterAcrossTheLimitLeftOut", std::string(61, 'd') + "\xe2\x82\xac" + "tail",
    std::string(61, 'd') },
  NameCase{ "CharacterEndingAtTheLimitKept", std::string(60, 'e') + "\xe2\x82\xac" + "tail",
    std::string(60, 'e') + "\xe2\x82\xac" }),
  [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

} // namespace

} // namespace ruk
