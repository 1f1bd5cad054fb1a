// The lookups that every appliance kind's tables go through.
#include "miele_appliance_kind.hpp"

#include <gtest/gtest.h>

using namespace ruk;

namespace {

// Codes 10 and 12 share a label, so the lookup must go by code and not by label; code 13 is in no
// row.
const PhaseCodeRow phaseCodes[] = {{10, "PhaseA"}, {11, "PhaseB"}, {12, "PhaseA"}};
// Id 2 is left out so that it falls to the fallback name; id 0 has no row and must still get none.
const ProgramNameRow programs[] = {{1, "One", "Eins"}, {3, "Three", "Drei"}};

// The aggregate follows the member order: creation log, icon, scene-76 command, the three bit
// sets, then phase labels (empty here), phase codes and programs.
const MieleApplianceKind withTables = {"", "", "", 0, 0, 0, {}, phaseCodes, programs};
const MieleApplianceKind withoutTables = {"", "", "", 0, 0, 0, {}, {}, {}};

struct NameCase
{
  const char* name;
  const MieleApplianceKind* kind;
  int programId;
  const char* english;       // nullptr: no name
  const char* german;
};

class MieleProgramNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MieleProgramNameTest, NamesTheProgramInBothLanguages)
{
  const NameCase& c = GetParam();
  std::optional<std::string> english = c.kind->programName(c.programId, false);
  std::optional<std::string> german = c.kind->programName(c.programId, true);
  // Each case asks in both languages, since the fallback text and the none-for-zero rule must hold
  // in each.
  ASSERT_EQ(c.english != nullptr, english.has_value());
  ASSERT_EQ(c.german != nullptr, german.has_value());
  EXPECT_EQ(c.english ? c.english : "", english.value_or(""));
  EXPECT_EQ(c.german ? c.german : "", german.value_or(""));
}

INSTANTIATE_TEST_SUITE_P(Ids, MieleProgramNameTest, ::testing::Values(
  NameCase{"Listed", &withTables, 3, "Three", "Drei"},
  NameCase{"Unlisted", &withTables, 2, "Not known program: 2", "Unbekanntes Programm: 2"},
  NameCase{"Negative", &withTables, -7, "Not known program: -7", "Unbekanntes Programm: -7"},
  NameCase{"ZeroHasNoName", &withTables, 0, nullptr, nullptr},
  // a kind without program names names nothing, not even with the fallback
  NameCase{"KindWithoutNames", &withoutTables, 3, nullptr, nullptr}),
  [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(MieleApplianceKindTest, PhaseCodesSelectTheirLabelAndOthersNone)
{
  EXPECT_EQ("PhaseA", withTables.phaseLabel(10).value_or("-"));
  EXPECT_EQ("PhaseB", withTables.phaseLabel(11).value_or("-"));
  EXPECT_EQ("PhaseA", withTables.phaseLabel(12).value_or("-"));
  EXPECT_FALSE(withTables.phaseLabel(13));
  // An empty phase-code table has no rows to scan, so every code yields none.
  EXPECT_FALSE(withoutTables.phaseLabel(10));
}

} // namespace
