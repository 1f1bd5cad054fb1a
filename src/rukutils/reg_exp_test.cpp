/*
 * Exercises RegExp and the slre engine beneath it through parameterized gtest suites. Match cases
 * compile a pattern, run it with and without captures, and compare every capture. Error cases
 * check the engine's error text, its area sizes and the wrapper's error object. Fit cases fill the
 * code and data areas exactly. Plain tests cover how long captures live, length-bounded matching,
 * compile metadata and the dump format.
 */
#include "rukutils/reg_exp.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

using Strings = std::vector<std::string>;

// Uses each case's name field as the instantiated test's suffix, so every name must be unique and
// made only of letters, digits and underscores.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
  return info.param.name;
}

/// The dump of a compiled pattern as text.
std::string dumpOf(const slre& r)
{
  // open_memstream writes into a growing malloc'd buffer whose pointer and size are settled by
  // fclose, so the string is built only after closing and the buffer is then released with free.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  if (!out) return "<open_memstream failed>";
  slre_dump(&r, out);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

/// Every capture of the last match, from 0 to the pattern's group count.
Strings capturesOf(const RegExp& re, int groups)
{
  Strings all;
  // The bound is inclusive because index 0 is the whole match; indices beyond the stored captures
  // come back as "".
  for (int i = 0; i <= groups; i++) all.push_back(re.getCapture(i));
  return all;
}

} // namespace

// A PrintTo beside the case type makes gtest show a failing case by name instead of dumping its
// bytes.
#define PRINTS_NAME(Case) \
  static void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// MARK: - Matching

/// `captures` lists capture 0 (the whole match) and each group; empty when the text must not match.
struct MatchCase { const char* name; const char* pattern; std::string text; Strings captures; };
PRINTS_NAME(MatchCase)
class RegExpMatchTest : public ::testing::TestWithParam<MatchCase> {};
TEST_P(RegExpMatchTest, MatchesAndCaptures)
{
  const MatchCase& c = GetParam();
  RegExp re;
  ErrorPtr err = re.compile(c.pattern);
  ASSERT_TRUE(Error::succeeded(err)) << Error::text(err);
  // An empty capture list marks a case whose text must not match.
  bool expectMatch = !c.captures.empty();
  ASSERT_EQ(expectMatch, re.match(c.text, true));
  // Running again without collection checks that the match result does not depend on collecting
  // captures.
  EXPECT_EQ(expectMatch, re.match(c.text, false));
  if (expectMatch) {
    EXPECT_EQ(c.captures, capturesOf(re, static_cast<int>(c.captures.size()) - 1));
  }
}
// In HexEscapeOneDigit the text literal is split so C++ does not read b as a further hex digit,
// and the NUL case builds strings with explicit lengths because a C string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(Literals, RegExpMatchTest, ::testing::Values(
  MatchCase{"FindsLiteralInside", "bc", "abcd", {"bc"}},
  MatchCase{"LiteralMissing", "bd", "abcd", {}},
  MatchCase{"DotIsAnyCharacter", "a.c", "xa-cx", {"a-c"}},
  MatchCase{"EscapedDotIsLiteral", "a\\.c", "a-c a.c", {"a.c"}},
  MatchCase{"BracesAndClosingBracketAreOrdinary", "a{2}]", "xa{2}]", {"a{2}]"}},
  MatchCase{"EscapedSpecials", "\\(\\*\\|\\)", "x(*|)", {"(*|)"}},
  MatchCase{"CharacterEscapes", "\\t\\n\\r", "a\t\n\rb", {"\t\n\r"}},
  MatchCase{"HexEscapeTwoDigits", "\\x41\\x7a", "-Az-", {"Az"}},
  MatchCase{"HexEscapeOneDigit", "\\x4", "a\x04" "b", {"\x04"}},
  MatchCase{"NulEscapeMatchesNulByte", "a\\0b", std::string("xa\0b", 4), {std::string("a\0b", 3)}},
  MatchCase{"HighBytesCompareAsBytes", "\xc3\xa4+", "x\xc3\xa4\xa4y", {"\xc3\xa4\xa4"}}),
  caseName<MatchCase>);
// These cases show that an empty text is tried only by an anchored pattern, that no start is tried
// behind the last character, and that a leading caret anchors the whole pattern, so "^a|b" rejects
// "xb".
INSTANTIATE_TEST_SUITE_P(Anchors, RegExpMatchTest, ::testing::Values(
  MatchCase{"CaretMatchesAtStart", "^abc", "abcx", {"abc"}},
  MatchCase{"CaretOnlyAtStart", "^abc", "xabc", {}},
  MatchCase{"DollarMatchesAtEnd", "abc$", "xabc", {"abc"}},
  MatchCase{"DollarOnlyAtEnd", "abc$", "abcx", {}},
  MatchCase{"BothAnchorsWholeText", "^a.c$", "abc", {"abc"}},
  MatchCase{"AnchoredTriedOnEmptyText", "^", "", {""}},
  MatchCase{"AnchoredStarOnEmptyText", "^a*$", "", {""}},
  MatchCase{"UnanchoredNeverOnEmptyText", "a*", "", {}},
  MatchCase{"EmptyPatternNeverOnEmptyText", "", "", {}},
  MatchCase{"EmptyPatternMatchesEmptyAtStart", "", "abc", {""}},
  MatchCase{"LoneDollarNotTriedBehindLastCharacter", "$", "abc", {}},
  MatchCase{"LeadingCaretAnchorsEveryAlternative", "^a|b", "xb", {}}),
  caseName<MatchCase>);
// Set members are literal bytes apart from escapes and the \d and \s classes, which keep their
// meaning inside a set. "[]" can never match, while "[^]" accepts any byte.
INSTANTIATE_TEST_SUITE_P(Classes, RegExpMatchTest, ::testing::Values(
  MatchCase{"Set", "[abc]+", "xxbcay", {"bca"}},
  MatchCase{"NegatedSet", "[^abc]+", "abxyc", {"xy"}},
  MatchCase{"EmptySetNeverMatches", "[]", "a]", {}},
  MatchCase{"EmptyNegatedSetMatchesAny", "x[^]", "xy", {"xy"}},
  MatchCase{"SetMembersAreLiteral", "[.*]+", "ab.*c", {".*"}},
  MatchCase{"SetWithEscapes", "[\\]\\t]+", "a]\t]b", {"]\t]"}},
  MatchCase{"SetHonoursDigitClass", "[\\d,]+", "x1,2y", {"1,2"}},
  MatchCase{"NegatedSetHonoursSpaceClass", "[^\\s]+", "  ab c", {"ab"}},
  MatchCase{"SetHighByte", "[\xe4\xf6]", "a\xf6", {"\xf6"}},
  MatchCase{"Digits", "\\d+", "ab123c", {"123"}},
  MatchCase{"Spaces", "a\\s+b", "a \t b", {"a \t b"}},
  MatchCase{"NonSpaces", "\\S+", "  ab ", {"ab"}}),
  caseName<MatchCase>);
// A quantifier after a literal run repeats only its last character, e.g. "ab*" on "abbbab" gives
// "abbb". Loops whose body can match empty, such as "()*a" and "(a*)*b", must still end.
INSTANTIATE_TEST_SUITE_P(Quantifiers, RegExpMatchTest, ::testing::Values(
  MatchCase{"StarAppliesToLastCharacterOnly", "ab*", "abbbab", {"abbb"}},
  MatchCase{"StarZeroTimes", "ab*c", "xacx", {"ac"}},
  MatchCase{"StarOnGroup", "(ab)*c", "ababc", {"ababc", ""}},
  MatchCase{"StarOnGroupNotRepeatingLastCharacter", "(ab)*c", "abbc", {"c", ""}},
  MatchCase{"PlusNeedsOne", "ab+", "xa", {}},
  MatchCase{"PlusGreedy", "a+", "baaac", {"aaa"}},
  MatchCase{"QuestionOptional", "colou?r", "my color", {"color"}},
  MatchCase{"QuestionPresent", "colou?r", "my colour", {"colour"}},
  MatchCase{"GreedyStarGivesBackForRest", "<.*>", "<a><b>x", {"<a><b>"}},
  MatchCase{"GreedyStarLastPositionWhereRestMatches", "a.*b", "axxbyyb z", {"axxbyyb"}},
  MatchCase{"LazyStarStopsAtFirstRestMatch", "<.*?>", "<a><b>", {"<a>"}},
  MatchCase{"LazyPlus", "<.+?>", "<><a>", {"<><a>"}},
  MatchCase{"QuantifiedQuantifier", "abc**", "abccc", {"abccc"}},
  MatchCase{"QuantifierOnSet", "x[0-]*y", "x0-0y", {"x0-0y"}},
  MatchCase{"QuantifierOnClass", "\\d*x", "12x", {"12x"}},
  MatchCase{"EmptyBodyStarEnds", "()*a", "ba", {"a", ""}},
  MatchCase{"NestedStarsEnd", "(a*)*b", "aaac", {}},
  MatchCase{"OptionalInsidePlusEnds", "(a?)+b", "aab", {"aab", "a"}}),
  caseName<MatchCase>);
// Groups are numbered by the order of their opening brackets. A group inside a failed alternative
// or attempt is reported empty, e.g. "(a)b|(a)c" on "ac" gives group 1 "" and group 2 "a".
INSTANTIATE_TEST_SUITE_P(GroupsAndAlternatives, RegExpMatchTest, ::testing::Values(
  MatchCase{"FirstAlternative", "a|b", "a", {"a"}},
  MatchCase{"SecondAlternative", "a|b", "b", {"b"}},
  MatchCase{"NoAlternative", "a|b", "c", {}},
  MatchCase{"ThreeAlternatives", "ab|cd|ef", "xxef", {"ef"}},
  MatchCase{"AlternativesInGroup", "x(a|bc|d)y", "xbcy", {"xbcy", "bc"}},
  MatchCase{"GroupThenRest", "(a|b)c", "bc", {"bc", "b"}},
  MatchCase{"UnusedOptionalGroupIsEmpty", "(a)(b)?", "a", {"a", "a", ""}},
  MatchCase{"NestedGroupsInOrderOfOpening", "((a)(b))c", "abc", {"abc", "ab", "a", "b"}},
  MatchCase{"CaptureWithQuantifiedContent", "k=(\\d+)", "k=42;", {"k=42", "42"}},
  MatchCase{"FailedAlternativeLeavesNoCapture", "(a)b|(a)c", "ac", {"ac", "", "a"}},
  MatchCase{"FailedAttemptLeavesNoCapture", "a(x)y|(z)", "axz", {"z", "", "z"}},
  MatchCase{"FailedOptionalLeavesNoCapture", "a((b)c)?b", "abd", {"ab", "", ""}}),
  caseName<MatchCase>);

// MARK: - Errors

struct CompileErrorCase { const char* name; std::string pattern; const char* error; };
PRINTS_NAME(CompileErrorCase)
class RegExpErrorTest : public ::testing::TestWithParam<CompileErrorCase> {};
TEST_P(RegExpErrorTest, FailsWithReason)
{
  const CompileErrorCase& c = GetParam();
  // The engine is called directly so the error text and the area sizes can be checked even after a
  // failed compile.
  slre r;
  EXPECT_FALSE(slre_compile(&r, c.pattern.c_str()));
  ASSERT_NE(nullptr, r.errorText);
  EXPECT_STREQ(c.error, r.errorText);
  EXPECT_LE(r.codeSize, slre::codeCapacity);
  EXPECT_LE(r.dataSize, slre::dataCapacity);
  // Even the empty text, which an anchored pattern would accept, must be refused by a program that
  // failed to compile.
  EXPECT_FALSE(slre_match(&r, "", 0, nullptr)) << "a failed program matches nothing";

  RegExp re;
  ErrorPtr err = re.compile(c.pattern);
  ASSERT_TRUE(Error::isError(err, RegExpError::domain(), RegExpError::syntaxError)) << Error::text(err);
  // The wrapper's message is the fixed prefix from RegExp::compile followed by the engine's text,
  // spelling included.
  EXPECT_EQ(std::string("RegExp Syntaxt error: ") + c.error, err->message());
  EXPECT_FALSE(re.match("a", true));
}
INSTANTIATE_TEST_SUITE_P(Brackets, RegExpErrorTest, ::testing::Values(
  CompileErrorCase{"LoneClosingBracket", ")", "Unbalanced brackets"},
  CompileErrorCase{"ExtraClosingBracket", "(a)b)", "Unbalanced brackets"},
  CompileErrorCase{"MissingClosingBracket", "(a", "No closing bracket"},
  CompileErrorCase{"MissingInnerClosingBracket", "((a)|b", "No closing bracket"},
  CompileErrorCase{"UnclosedSet", "[ab", "No closing ']' bracket"},
  CompileErrorCase{"EscapedSetEnd", "[a\\]", "No closing ']' bracket"}),
  caseName<CompileErrorCase>);
INSTANTIATE_TEST_SUITE_P(Malformed, RegExpErrorTest, ::testing::Values(
  CompileErrorCase{"QuantifierAtStart", "*a", "Nothing to repeat"},
  CompileErrorCase{"QuantifierAfterCaret", "^+", "Nothing to repeat"},
  CompileErrorCase{"QuantifierAfterBar", "a|?b", "Nothing to repeat"},
  CompileErrorCase{"QuantifierAtGroupStart", "(*)", "Nothing to repeat"},
  CompileErrorCase{"TrailingBackslash", "ab\\", "Invalid escape"},
  CompileErrorCase{"TrailingBackslashInSet", "[a\\", "Invalid escape"},
  CompileErrorCase{"HexEscapeWithoutDigit", "\\xg", "Invalid escape"}),
  caseName<CompileErrorCase>);
// The limits follow from the fit cases: 251 dots fill the 256-byte code area, so 252 overflow, as
// does adding "*" or "|a" to fewer dots. A literal run's length fits 255 but not 256. In
// LiteralsBeyondDataArea the dot splits the run, so only the total of 200 + 57 = 257 literal
// bytes, one more than DataAreaFull's 255 + 1, overflows.
INSTANTIATE_TEST_SUITE_P(Overflow, RegExpErrorTest, ::testing::Values(
  CompileErrorCase{"LiteralsBeyondDataArea", std::string(200, 'a') + "." + std::string(57, 'b'),
                   "RE is too long (data overflow)"},
  CompileErrorCase{"LiteralRunLongerThanItsLengthByte", std::string(256, 'a'), "RE is too long (data overflow)"},
  CompileErrorCase{"SetBeyondDataArea", "[" + std::string(300, 'a') + "]", "RE is too long (data overflow)"},
  CompileErrorCase{"InstructionsBeyondCodeArea", std::string(300, '.'), "RE is too long (code overflow)"},
  CompileErrorCase{"ClosingInstructionsBeyondCodeArea", std::string(252, '.'), "RE is too long (code overflow)"},
  CompileErrorCase{"QuantifierGapBeyondCodeArea", std::string(252, '.') + "*", "RE is too long (code overflow)"},
  CompileErrorCase{"BranchGapBeyondCodeArea", std::string(251, '.') + "|a", "RE is too long (code overflow)"},
  CompileErrorCase{"ManyGroups", [] {
    std::string p;
    // Each "(a)" needs OPEN, a three-byte EXACT and CLOSE, about 7 bytes, so 80 groups need about
    // 560 bytes, far beyond the code area.
    for (int i = 0; i < 80; i++) p += "(a)";
    return p;
  }(), "RE is too long (code overflow)"}),
  caseName<CompileErrorCase>);

struct FitCase { const char* name; std::string pattern; std::string text; };
PRINTS_NAME(FitCase)
class RegExpFitTest : public ::testing::TestWithParam<FitCase> {};
TEST_P(RegExpFitTest, FillsAreasExactly)
{
  RegExp re;
  ErrorPtr err = re.compile(GetParam().pattern);
  ASSERT_TRUE(Error::succeeded(err)) << Error::text(err);
  EXPECT_TRUE(re.match(GetParam().text, true));
  // Requiring capture 0 to be the whole text shows that every instruction of the full program ran.
  EXPECT_EQ(GetParam().text, re.getCapture(0));
}
INSTANTIATE_TEST_SUITE_P(Limits, RegExpFitTest, ::testing::Values(
  // OPEN 0, 251 ANYs, CLOSE 0, END: 256 bytes of code
  FitCase{"CodeAreaFull", std::string(251, '.'), std::string(251, 'x')},
  FitCase{"LongestLiteralRun", std::string(255, 'a'), std::string(255, 'a')},
  FitCase{"DataAreaFull", std::string(255, 'a') + ".b", std::string(255, 'a') + "-b"}),
  caseName<FitCase>);

// MARK: - Captures and the wrapper

TEST(RegExpTest, NoCapturesBeforeFirstCollectingMatch)
{
  RegExp re;
  ASSERT_TRUE(Error::succeeded(re.compile("(a)")));
  // A plain match never creates the capture store, so even index 0 yields "".
  EXPECT_TRUE(re.match("a", false));
  EXPECT_EQ("", re.getCapture(0));
}

TEST(RegExpTest, FailedOrPlainMatchKeepsPreviousCaptures)
{
  RegExp re;
  ASSERT_TRUE(Error::succeeded(re.compile("(\\d+)")));
  ASSERT_TRUE(re.match("x12", true));
  // Neither the failed collecting match nor the plain match may touch the stored "12". Index 2,
  // past the two stored captures, and index -1 both give "".
  EXPECT_FALSE(re.match("xy", true));
  EXPECT_TRUE(re.match("7", false));
  EXPECT_EQ("12", re.getCapture(1));
  EXPECT_EQ("", re.getCapture(2));
  EXPECT_EQ("", re.getCapture(-1));
}

TEST(RegExpTest, NextCollectingMatchReplacesCaptures)
{
  RegExp re;
  ASSERT_TRUE(Error::succeeded(re.compile("(a)(b)(c)")));
  ASSERT_TRUE(re.match("abc", true));
  // Recompiling leaves captures alone; the next collecting match replaces all four old entries
  // with two, so index 2 becomes empty.
  ASSERT_TRUE(Error::succeeded(re.compile("(x)")));
  ASSERT_TRUE(re.match("x", true));
  EXPECT_EQ((Strings{ "x", "x" }), capturesOf(re, 1));
  EXPECT_EQ("", re.getCapture(2));
}

TEST(RegExpTest, FailedCompileMatchesNothingUntilRecompiled)
{
  RegExp re;
  ASSERT_TRUE(Error::succeeded(re.compile("a")));
  // After this failed compile the earlier program "a" is gone, so match fails until a new compile
  // succeeds.
  EXPECT_TRUE(Error::notOK(re.compile("(a")));
  EXPECT_FALSE(re.match("a", true));
  ASSERT_TRUE(Error::succeeded(re.compile("a")));
  EXPECT_TRUE(re.match("a", true));
}

TEST(RegExpTest, NeverCompiledMatchesNothing)
{
  RegExp re;
  // A default-constructed RegExp must refuse every text, the empty one included.
  EXPECT_FALSE(re.match("", true));
  EXPECT_FALSE(re.match("abc", false));
}

TEST(SlreTest, MatchesWithinGivenLengthOnly)
{
  slre r;
  ASSERT_TRUE(slre_compile(&r, "b"));
  // The array has no terminating NUL, so the engine must stop at the given length; with length 1
  // the 'b' is out of reach.
  const char text[] = { 'a', 'b' };   // no terminating NUL
  EXPECT_FALSE(slre_match(&r, text, 1, nullptr));
  slre_cap caps[1];
  ASSERT_TRUE(slre_match(&r, text, 2, caps));
  // The capture points into the caller's buffer at the 'b' rather than into a copy.
  EXPECT_EQ(text + 1, caps[0].ptr);
  EXPECT_EQ(1, caps[0].len);
}

TEST(SlreTest, CompileReportsGroupsAndAnchor)
{
  slre r;
  ASSERT_TRUE(slre_compile(&r, "^(a)((b)|c)"));
  // numCaps counts the three opening brackets. anchored is set only by a caret at the very start,
  // so "a^" compiles unanchored.
  EXPECT_EQ(3, r.numCaps);
  EXPECT_EQ(1, r.anchored);
  ASSERT_TRUE(slre_compile(&r, "a^"));
  EXPECT_EQ(0, r.numCaps);
  EXPECT_EQ(0, r.anchored);
}

// MARK: - Dump

TEST(SlreTest, DumpShowsInstructionsWithAbsoluteTargets)
{
  slre r;
  // Each dump line shows the offset, the instruction and its operands. BRANCH at 2 names the
  // second alternative's start at 9 and the CLOSE at 16, STAR at 9 names its END at 15, and the
  // set prints \d as DIGIT and the byte 0x01 as an escape.
  ASSERT_TRUE(slre_compile(&r, "a|[\\d\x01]*"));
  EXPECT_EQ("  0 OPEN 0 \n"
            "  2 BRANCH 9 16 \n"
            "  5 EXACT \"a\"\n"
            "  8 END \n"
            "  9 STAR 15 \n"
            " 11 ANYOF DIGIT,\\x01\n"
            " 14 END \n"
            " 15 END \n"
            " 16 CLOSE 0 \n"
            " 18 END \n",
            dumpOf(r));
}
