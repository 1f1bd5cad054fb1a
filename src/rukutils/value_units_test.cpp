/*
 * Pins the unit and duration helpers to concrete results. unitName is checked for names and
 * symbols, including the fallbacks for indexes past its tables. parseUnit is checked on accepted
 * and refused texts and by a round trip over every named code. formatDuration is checked against
 * its appending form. Each parameterized case carries a name, which PrintTo and caseName show in
 * output and in test names.
 */
#include "rukutils/value_units.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

// Generated test names take each case's name, which must be unique per suite and use only letters,
// digits and underscores.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
  return info.param.name;
}

} // namespace

// Expanded at global scope beside each case struct, so gtest finds PrintTo by argument-dependent
// lookup.
#define PRINTS_NAME(Case) \
  static void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct UnitNameCase { const char* name; UnitCode code; const char* unitName; const char* symbol; };
PRINTS_NAME(UnitNameCase)
class UnitNameTest : public ::testing::TestWithParam<UnitNameCase> {};
TEST_P(UnitNameTest, NameAndSymbol)
{
  // With asSymbol false the prefix and unit names are joined; with true, their symbols.
  EXPECT_EQ(GetParam().unitName, unitName(GetParam().code, false));
  EXPECT_EQ(GetParam().symbol, unitName(GetParam().code, true));
}
// 0x0725 has unit index 37, one past the last row, so it falls back to "none" with its empty
// symbol, leaving only the prefix k.
INSTANTIATE_TEST_SUITE_P(Codes, UnitNameTest, ::testing::Values(
  UnitNameCase{"Watt", 0x0A0C, "watt", "W"},
  UnitNameCase{"Kilowatt", 0x070C, "kilowatt", "kW"},
  UnitNameCase{"NoneHasEmptySymbol", 0x0A01, "none", ""},
  UnitNameCase{"Unknown", 0x0A00, "unknown", "?"},
  UnitNameCase{"SecondIsUpperCaseS", 0x0A06, "second", "S"},
  UnitNameCase{"GramPerCubicMeterSharesBequerelSymbol", 0x0A19, "grampercubicmeter", "Bq/m3"},
  UnitNameCase{"MicroCelsiusInUtf8", 0x0E0E, "microcelsius", "\xC2\xB5\xC2\xB0" "C"},
  UnitNameCase{"DecaHasTwoLetterSymbol", 0x0904, "decameter", "dam"},
  UnitNameCase{"LastPrefixAndUnit", 0x1424, "yoctomired", "ymired"},
  UnitNameCase{"PrefixBeyondTableIsNone", 0x150C, "watt", "W"},
  UnitNameCase{"UnitBeyondTableIsNone", 0x0725, "kilonone", "k"}), caseName<UnitNameCase>);

struct ParseUnitCase { const char* name; const char* text; UnitCode code; };
PRINTS_NAME(ParseUnitCase)
class ParseUnitTest : public ::testing::TestWithParam<ParseUnitCase> {};
TEST_P(ParseUnitTest, ReadsNameForm)
{
  // Only spelled-out, case-exact names with nothing after the unit are accepted; a symbol or a
  // prefix alone gives 0.
  EXPECT_EQ(GetParam().code, parseUnit(GetParam().text));
}
INSTANTIATE_TEST_SUITE_P(Texts, ParseUnitTest, ::testing::Values(
  ParseUnitCase{"Kilowatt", "kilowatt", 0x070C},
  ParseUnitCase{"Watt", "watt", 0x0A0C},
  ParseUnitCase{"Millimeter", "millimeter", 0x0D04},
  ParseUnitCase{"Mired", "mired", 0x0A24},
  ParseUnitCase{"SymbolsNotParsed", "kW", 0},
  ParseUnitCase{"CaseSensitive", "Watt", 0},
  ParseUnitCase{"Empty", "", 0},
  ParseUnitCase{"PrefixAlone", "kilo", 0},
  ParseUnitCase{"TrailingText", "watts", 0}), caseName<ParseUnitCase>);

TEST(ParseUnitTest, EveryNamedCodeRoundTrips)
{
  // Covers all 21 prefixes and 37 units. Since a matched prefix is never retried, this fails as
  // soon as a unit name begins with a prefix name.
  for (unsigned prefix = 0; prefix <= 20; prefix++) {
    for (unsigned unit = 0; unit <= 36; unit++) {
      UnitCode code = static_cast<UnitCode>(prefix << 8 | unit);
      // The streamed name identifies the failing code in the message.
      EXPECT_EQ(code, parseUnit(unitName(code, false))) << unitName(code, false);
    }
  }
}

struct DurationCase { const char* name; double seconds; int maxComponents; bool symbolic; const char* text; };
PRINTS_NAME(DurationCase)
class FormatDurationTest : public ::testing::TestWithParam<DurationCase> {};
TEST_P(FormatDurationTest, Components)
{
  const DurationCase& c = GetParam();
  EXPECT_EQ(c.text, formatDuration(c.seconds, c.maxComponents, c.symbolic));
  // The appending form must keep the earlier "took " and add exactly the text formatDuration
  // returns.
  std::string appended = "took ";
  formatDurationAppend(appended, c.seconds, c.maxComponents, c.symbolic);
  EXPECT_EQ(std::string("took ") + c.text, appended);
}
// 3601 shows that a zero middle part is printed rather than skipped. 90061 is 86400 + 3600 + 61
// seconds, of which only two parts are shown.
INSTANTIATE_TEST_SUITE_P(Durations, FormatDurationTest, ::testing::Values(
  DurationCase{"HourMinuteSecond", 3930, 3, false, "1 hour 5 minute 30 second"},
  DurationCase{"SymbolicMinutesAndSecondsWithoutBlanks", 3930, 3, true, "1h5'30\""},
  DurationCase{"ZeroComponentInMiddle", 3601, 3, false, "1 hour 0 minute 1 second"},
  DurationCase{"OneComponent", 3601, 1, false, "1 hour"},
  DurationCase{"SymbolicDayAndHourSeparated", 90061, 2, true, "1d 1h"},
  DurationCase{"YearAndMonth", 31536000 + 2628000, 2, false, "1 year 1 month"},
  DurationCase{"StopsWhenNothingRemains", 7200, 3, false, "2 hour"},
  DurationCase{"FractionDropped", 59.5, 3, false, "59 second"},
  DurationCase{"BelowOneSecond", 0.5, 3, false, "0 second"},
  DurationCase{"Zero", 0, 3, false, ""},
  DurationCase{"Negative", -5, 3, false, ""},
  DurationCase{"NoComponents", 3930, 0, false, ""},
  DurationCase{"Infinite", std::numeric_limits<double>::infinity(), 3, false, ""},
  DurationCase{"NotANumber", std::nan(""), 3, false, ""},
  DurationCase{"TooLargeForCounts", 1e300, 3, false, ""}), caseName<DurationCase>);
