/*
 * Exercises the ruk string helpers against concrete inputs: printf-style formatting and
 * timestamps, reading lines and whole files from real stdio streams, case and blank handling,
 * quoting and placeholder replacement, the cursor-based walkers for lines, tokens, CSV fields,
 * key=value pairs and tag elements, and text forms of URLs, host:port, GTIN check digits, hex, MAC
 * and IPv4 values. Most suites are value-parameterized. Each case is a struct whose first member
 * is a name, which PrintTo and caseName use so that failures and generated test names show the
 * name instead of raw bytes. The cursor-based helpers are called in a loop until they return
 * false. The collected pieces are then compared as a whole, so each case checks both the pieces
 * and where the walk ends. Reading tests go through tempFileWith, so the helpers see an actual
 * FILE stream rather than a string.
 */
#include "rukutils/string_utils.hpp"

#include <cstdlib>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

using namespace ruk;

namespace {

using Strings = std::vector<std::string>;

/// ctest shows the case's name instead of its bytes.
#define PRINTS_NAME(Case) \
  static void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

/// gtest parameter names allow only letters, digits and underscores.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
  // gtest also needs each generated name to be unique within its instantiation, so no two cases of
  // one suite may share a name.
  return info.param.name;
}

/// A real temporary file holding `content`, positioned at its start; removed on close.
FILE* tempFileWith(const std::string& content)
{
  // tmpfile gives an anonymous file that the C library deletes when it is closed or the program
  // ends; it can fail, and every caller asserts on the null result.
  FILE* file = tmpfile();
  if (!file) return nullptr;
  fwrite(content.data(), 1, content.size(), file);
  // Without rewinding, the stream would sit at the end of what was just written, and the first
  // read would already hit end of file.
  rewind(file);
  return file;
}

} // namespace

// MARK: - Formatting

TEST(FormatStringTest, LongResultComesBackWhole)
{
  // The expected strings are built independently of the helper, so any cut in the 202-character
  // result shows up as a mismatch.
  std::string long200(200, 'x');
  EXPECT_EQ("<" + long200 + ">", formatString("<%s>", long200.c_str()));
  std::string s = "head";
  // The appending form must add to the existing "head" rather than replace it, and must take
  // several arguments in one format.
  appendFormat(s, "%s|%d", long200.c_str(), 7);
  EXPECT_EQ("head" + long200 + "|7", s);
}

struct PathCase { const char* name; const char* path; const char* expected; };
// gtest finds PrintTo by argument-dependent lookup, so the function the macro defines must sit in
// the same namespace as the case struct, here the global one.
PRINTS_NAME(PathCase)
class AppendPathTest : public ::testing::TestWithParam<PathCase> {};
TEST_P(AppendPathTest, AddsOneSlashOnlyWhenNeeded)
{
  // An empty path gets no slash at all, a path without a trailing slash gets exactly one, and a
  // path already ending in "/" gets none, so "dir/" becomes "dir/x" and not "dir//x".
  std::string path = GetParam().path;
  appendPathFormat(path, "%s", "x");
  EXPECT_EQ(GetParam().expected, path);
}
INSTANTIATE_TEST_SUITE_P(Paths, AppendPathTest, ::testing::Values(
  PathCase{"EmptyPath", "", "x"},
  PathCase{"DirWithoutSlash", "dir", "dir/x"},
  PathCase{"DirWithSlash", "dir/", "dir/x"}), caseName<PathCase>);

TEST(TimestampTest, FormatsGivenTime)
{
  struct tm when = {};
  // tm_year counts years since 1900 and tm_mon starts at 0, so month 1 prints as "02" in the
  // expected text; the other fields print as given, zero-padded.
  when.tm_year = 2024 - 1900;
  when.tm_mon = 1;
  when.tm_mday = 29;
  when.tm_hour = 13;
  when.tm_min = 5;
  when.tm_sec = 9;
  EXPECT_EQ("2024-02-29 13:05:09", formatTimestamp("%Y-%m-%d %H:%M:%S", &when));
  // longer than the first buffer: needs the second try
  EXPECT_EQ("20242024202420242024202420242024202420242024", formatTimestamp("%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y", &when));
  // An empty format must yield an empty string rather than leftover or garbage text.
  EXPECT_EQ("", formatTimestamp("", &when));
  std::string s = "at ";
  // appendTimestamp adds the text after the existing "at " without any separator of its own.
  appendTimestamp(s, "%H:%M", &when);
  EXPECT_EQ("at 13:05", s);
}

TEST(TimestampTest, NullTimeMeansNow)
{
  // A null time makes the helper use the current time, so only the year's shape and a lower bound
  // can be checked.
  std::string year = formatTimestamp("%Y", nullptr);
  ASSERT_EQ(4u, year.size());
  EXPECT_GE(atoi(year.c_str()), 2024);
}

// MARK: - Reading

struct ReadLinesCase { const char* name; std::string content; Strings lines; };
PRINTS_NAME(ReadLinesCase)
class ReadTextLineTest : public ::testing::TestWithParam<ReadLinesCase> {};
TEST_P(ReadTextLineTest, SplitsLines)
{
  FILE* file = tempFileWith(GetParam().content);
  ASSERT_NE(nullptr, file);
  Strings lines;
  // line is reused across calls, so each call must replace its content; if it appended,
  // EmptyLineKept would collect "a", "a", "ab" instead of "a", "", "b".
  std::string line;
  while (readTextLine(file, line)) lines.push_back(line);
  fclose(file);
  EXPECT_EQ(GetParam().lines, lines);
}
// readTextLine ends a line only at LF or CRLF and drops the CR of a CRLF, while a lone CR stays in
// the line; a missing final break still yields the last line, and an empty file yields none.
INSTANTIATE_TEST_SUITE_P(Files, ReadTextLineTest, ::testing::Values(
  ReadLinesCase{"CrLfAndLastLineWithoutBreak", "a\r\nb", {"a", "b"}},
  ReadLinesCase{"EmptyLineKept", "a\n\nb\n", {"a", "", "b"}},
  ReadLinesCase{"LoneCrInsideLineStays", "a\rb\n", {"a\rb"}},
  ReadLinesCase{"EmptyFile", "", {}},
  ReadLinesCase{"LongLineWhole", std::string(3000, 'y') + "\nz", {std::string(3000, 'y'), "z"}},
  // the first read chunk ends exactly between CR and LF
  ReadLinesCase{"CrLfSplitByChunk", std::string(1021, 'w') + "\r\nb", {std::string(1021, 'w'), "b"}}),
  caseName<ReadLinesCase>);

TEST(ReadTextFileTest, ReadsAllBytes)
{
  std::string content;
  // All 256 byte values occur, including NUL, CR and LF, so the read must be byte-exact: it must
  // not stop at a zero byte or translate line ends.
  for (int i = 0; i < 5000; i++) content += static_cast<char>(i % 256);
  FILE* file = tempFileWith(content);
  ASSERT_NE(nullptr, file);
  std::string data = "old";
  // readTextFile replaces whatever the string held, here "old", with the file's content.
  EXPECT_TRUE(readTextFile(file, data));
  fclose(file);
  EXPECT_EQ(content, data);

  file = tempFileWith("");
  ASSERT_NE(nullptr, file);
  // An empty file still counts as success and clears the 5000 bytes left from the first read.
  EXPECT_TRUE(readTextFile(file, data));
  fclose(file);
  EXPECT_EQ("", data);
}

TEST(ReadTextFileTest, ReadErrorsFail)
{
  ScopedTempDir tempDir("ruk_strings");
  FILE* dir = fopen(tempDir.path().c_str(), "r"); // opens, but every read fails
  ASSERT_NE(nullptr, dir);
  std::string text;
  EXPECT_FALSE(readTextFile(dir, text));
  // clearerr resets the error flag left by the first failed read, so readTextLine is shown to fail
  // on its own read and not on that leftover flag.
  clearerr(dir);
  EXPECT_FALSE(readTextLine(dir, text));
  fclose(dir);
}

// MARK: - Small conversions

TEST(ConversionTest, NullAndCase)
{
  // safeCStr turns a null pointer into an empty string and passes other text through.
  EXPECT_STREQ("", safeCStr(nullptr));
  EXPECT_STREQ("a", safeCStr("a"));
  EXPECT_EQ("abc-\xC3\x84z", toLower("AbC-\xC3\x84Z")); // bytes above 127 unchanged
  EXPECT_EQ("x1", toLower(std::string("X1")));
  // The cast selects the const char* overload, which accepts null and returns an empty string.
  EXPECT_EQ("", toLower(static_cast<const char*>(nullptr)));
}

struct TrimCase { const char* name; const char* text; bool leading; bool trailing; const char* expected; };
PRINTS_NAME(TrimCase)
class TrimBlanksTest : public ::testing::TestWithParam<TrimCase> {};
// leading and trailing choose the ends independently. Blanks include space, tab, CR and LF, and an
// all-blank text becomes empty even when only one end is trimmed.
TEST_P(TrimBlanksTest, TrimsChosenEnds)
{
  const TrimCase& c = GetParam();
  EXPECT_EQ(c.expected, trimBlanks(c.text, c.leading, c.trailing));
}
INSTANTIATE_TEST_SUITE_P(Texts, TrimBlanksTest, ::testing::Values(
  TrimCase{"BothEnds", " \t a b \r\n", true, true, "a b"},
  TrimCase{"LeadingOnlyKeepsTrailing", "  a  ", true, false, "a  "},
  TrimCase{"TrailingOnlyKeepsLeading", "  a  ", false, true, "  a"},
  TrimCase{"BlanksOnly", " \t\n ", true, true, ""},
  TrimCase{"BlanksOnlyOneEnd", "   ", false, true, ""},
  TrimCase{"Empty", "", true, true, ""}), caseName<TrimCase>);

struct QuoteCase { const char* name; const char* text; const char* expected; };
PRINTS_NAME(QuoteCase)
class QuoteForCTest : public ::testing::TestWithParam<QuoteCase> {};
TEST_P(QuoteForCTest, EscapesOnlyQuoteAndBackslash)
{
  EXPECT_EQ(GetParam().expected, quoteForC(GetParam().text));
  // Both overloads must give the same text. The result is wrapped in double quotes, and only a
  // double quote or a backslash gets a backslash in front: a"b\c becomes "a\"b\\c".
  EXPECT_EQ(GetParam().expected, quoteForC(std::string(GetParam().text)));
}
INSTANTIATE_TEST_SUITE_P(Texts, QuoteForCTest, ::testing::Values(
  QuoteCase{"Plain", "abc", "\"abc\""},
  QuoteCase{"Empty", "", "\"\""},
  QuoteCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
  QuoteCase{"ControlCharsPassUnchanged", "a\nb\tc", "\"a\nb\tc\""}), caseName<QuoteCase>);

struct PlaceholderCase { const char* name; const char* text; const char* replacement; const char* expected; };
PRINTS_NAME(PlaceholderCase)
class ReplacePlaceholderTest : public ::testing::TestWithParam<PlaceholderCase> {};
TEST_P(ReplacePlaceholderTest, ReplacesEveryOccurrenceOnce)
{
  std::string text = GetParam().text;
  // Every occurrence of "%N" is replaced, and an empty replacement deletes it.
  replacePlaceholder(text, "%N", GetParam().replacement);
  EXPECT_EQ(GetParam().expected, text);
}
INSTANTIATE_TEST_SUITE_P(Texts, ReplacePlaceholderTest, ::testing::Values(
  PlaceholderCase{"Every", "%N and %N", "x", "x and x"},
  PlaceholderCase{"None", "plain", "x", "plain"},
  PlaceholderCase{"ByNothing", "a%Nb", "", "ab"},
  // the inserted text holds the placeholder itself: it is not replaced again, nor looped on
  PlaceholderCase{"InsertedTextNotSearched", "<%N>", "%N%N", "<%N%N>"}), caseName<PlaceholderCase>);

// MARK: - Tokenizing

struct LinesCase { const char* name; const char* text; Strings lines; };
PRINTS_NAME(LinesCase)
class NextLineTest : public ::testing::TestWithParam<LinesCase> {};
TEST_P(NextLineTest, ConsumesOneBreakPerLine)
{
  // nextLine advances the cursor past each line and its break. Unlike readTextLine, a lone CR is a
  // break of its own, while CRLF counts as one break; a null cursor yields no lines.
  const char* cursor = GetParam().text;
  Strings lines;
  std::string line;
  while (nextLine(cursor, line)) lines.push_back(line);
  EXPECT_EQ(GetParam().lines, lines);
}
INSTANTIATE_TEST_SUITE_P(Texts, NextLineTest, ::testing::Values(
  LinesCase{"CrLfThenEmptyLine", "a\r\n\nb", {"a", "", "b"}},
  LinesCase{"LoneCrIsBreak", "a\rb\n", {"a", "b"}},
  LinesCase{"TwoCrsGiveEmptyLine", "a\r\rb", {"a", "", "b"}},
  LinesCase{"Empty", "", {}},
  LinesCase{"NullCursor", nullptr, {}}), caseName<LinesCase>);

struct TokenCase { const char* name; const char* text; char separator; bool stopAtEOL; Strings parts; const char* rest; };
PRINTS_NAME(TokenCase)
class NextTokenTest : public ::testing::TestWithParam<TokenCase> {};
TEST_P(NextTokenTest, SplitsAtSeparator)
{
  const TokenCase& c = GetParam();
  const char* cursor = c.text;
  Strings parts;
  std::string part;
  // with stopAtEOL the cursor stays on the break: stop there like a caller would
  while ((!c.stopAtEOL || (*cursor != '\n' && *cursor != '\r')) && nextToken(cursor, part, c.separator, c.stopAtEOL)) {
    parts.push_back(part);
  }
  EXPECT_EQ(c.parts, parts);
  // rest is what the cursor points to after the walk: empty once the text is used up, or the line
  // break and what follows when stopAtEOL halted it.
  EXPECT_STREQ(c.rest, cursor);
}
// A trailing separator yields no empty last part, although an empty part between two separators is
// kept.
INSTANTIATE_TEST_SUITE_P(Texts, NextTokenTest, ::testing::Values(
  TokenCase{"Simple", "a,b,c", ',', false, {"a", "b", "c"}, ""},
  TokenCase{"EmptyMiddlePartNoTrailingPart", "a,,b,", ',', false, {"a", "", "b"}, ""},
  TokenCase{"BreaksAreDataWithoutStop", "a;b\nc", ';', false, {"a", "b\nc"}, ""},
  TokenCase{"StopsOnLineBreak", "a;b\nc", ';', true, {"a", "b"}, "\nc"},
  TokenCase{"StopsOnCr", "a\r\nb", ';', true, {"a"}, "\r\nb"}), caseName<TokenCase>);

struct CsvCase { const char* name; const char* line; char separator; Strings fields; };
PRINTS_NAME(CsvCase)
class NextCsvValueTest : public ::testing::TestWithParam<CsvCase> {};
TEST_P(NextCsvValueTest, SplitsFields)
{
  // A separator of 0 splits at comma, semicolon and tab, as the cases show; a chosen separator
  // replaces that set, so with ';' a comma stays inside the value.
  const char* cursor = GetParam().line;
  Strings fields;
  std::string field;
  while (cursor && nextCsvValue(cursor, field, GetParam().separator, false)) fields.push_back(field);
  // Every one of these lines closes its quoted values, so the cursor must stay non-null; null
  // marks an unfinished quote, as the next test shows.
  EXPECT_NE(nullptr, cursor);
  EXPECT_EQ(GetParam().fields, fields);
}
// Inside quotes, a doubled quote stands for one quote. Text between a closing quote and the next
// separator is dropped, while a quote inside an unquoted value is ordinary text.
INSTANTIATE_TEST_SUITE_P(Lines, NextCsvValueTest, ::testing::Values(
  CsvCase{"AnySeparatorAndDoubledQuotes", "x,\"y,\"\"z\"\"\";w", 0, {"x", "y,\"z\"", "w"}},
  CsvCase{"NoEmptyLastField", "a,", 0, {"a"}},
  CsvCase{"EmptyMiddleField", "a,,b", 0, {"a", "", "b"}},
  CsvCase{"TabSeparates", "a\tb", 0, {"a", "b"}},
  CsvCase{"ChosenSeparatorOnly", "a,b;c", ';', {"a,b", "c"}},
  CsvCase{"TextBehindClosingQuoteDropped", "\"a\"junk,b", ',', {"a", "b"}},
  CsvCase{"QuoteInsideUnquotedValueKept", "a\"b,c", ',', {"a\"b", "c"}},
  CsvCase{"CrLfEndsValue", "a\r\nb", ',', {"a", "b"}},
  CsvCase{"EmptyQuoted", "\"\",b", ',', {"", "b"}}), caseName<CsvCase>);

TEST(NextCsvValueTest, QuotedValueContinuesOnNextLine)
{
  const char* cursor = "\"abc";
  std::string field = "old";
  // An opening quote with no closing one still returns the text read so far, replacing "old". It
  // also sets the cursor to null, so the next call on that cursor returns false.
  EXPECT_TRUE(nextCsvValue(cursor, field, ',', false));
  EXPECT_EQ(nullptr, cursor);
  EXPECT_EQ("abc", field);
  EXPECT_FALSE(nextCsvValue(cursor, field, ',', false)); // null cursor

  cursor = "de\"\"f\",x";
  // Passing true continues the open value: the new text is appended to "abc", the doubled quote
  // becomes one quote and the closing quote ends the value, giving abc + de + " + f.
  EXPECT_TRUE(nextCsvValue(cursor, field, ',', true));
  EXPECT_EQ("abcde\"f", field);
  EXPECT_TRUE(nextCsvValue(cursor, field, ',', false));
  EXPECT_EQ("x", field);
  // At the end of the line the next call returns false.
  EXPECT_FALSE(nextCsvValue(cursor, field, ',', false));
}

struct KeyValueCase { const char* name; const char* input; bool result; const char* key; const char* value; };
PRINTS_NAME(KeyValueCase)
class KeyAndValueTest : public ::testing::TestWithParam<KeyValueCase> {};
TEST_P(KeyAndValueTest, SplitsAtFirstSeparator)
{
  const KeyValueCase& c = GetParam();
  std::string key = "unchanged";
  std::string value = "unchanged";
  // The key is trimmed at both ends but the value only at its start, and only the first = splits.
  // An empty key fails yet still writes the value, while a text without = touches neither output.
  EXPECT_EQ(c.result, keyAndValue(c.input, key, value, '='));
  EXPECT_EQ(c.key, key);
  EXPECT_EQ(c.value, value);
}
INSTANTIATE_TEST_SUITE_P(Inputs, KeyAndValueTest, ::testing::Values(
  KeyValueCase{"TrimsKeyBothValueLeading", " k = v ", true, "k", "v "},
  KeyValueCase{"FirstSeparatorOnly", "a=b=c", true, "a", "b=c"},
  KeyValueCase{"EmptyKeyFailsButSetsValue", "= v", false, "", "v"},
  KeyValueCase{"NoSeparatorLeavesOutputs", "kv", false, "unchanged", "unchanged"}), caseName<KeyValueCase>);

struct TagCase { const char* name; const char* text; const char* tag; size_t start; size_t result; const char* content; };
PRINTS_NAME(TagCase)
class GetNextTagTest : public ::testing::TestWithParam<TagCase> {};
TEST_P(GetNextTagTest, FindsElement)
{
  const TagCase& c = GetParam();
  std::string content = "unchanged";
  // The result is the position just behind the closing tag, and 0 means not found, with content
  // left as it was. In the first case "</a>" occupies indexes 17 to 20, so 21 is returned, and the
  // text between the tags is trimmed to "v w".
  EXPECT_EQ(c.result, getNextTag(c.text, c.tag, content, c.start));
  EXPECT_EQ(c.content, content);
}
// An opening tag whose name only begins with the wanted name, such as <ab> for a, still matches;
// an empty element <a/> gives empty content and the position just behind it.
INSTANTIATE_TEST_SUITE_P(Texts, GetNextTagTest, ::testing::Values(
  TagCase{"ContentTrimmed", "<r><a x=\"1\"> v w </a></r>", "a", 0, 21, "v w"},
  TagCase{"FromStartPos", "<a>1</a><a>2</a>", "a", 8, 16, "2"},
  TagCase{"EmptyElementGivesPositionBehind", "<a/><b>", "a", 0, 4, ""},
  TagCase{"NameMatchesAsPrefix", "<ab>y</a>", "a", 0, 9, "y"},
  TagCase{"Missing", "<b>1</b>", "a", 0, 0, "unchanged"},
  TagCase{"Unclosed", "<a>1", "a", 0, 0, "unchanged"},
  TagCase{"OpeningNotEnded", "<a", "a", 0, 0, "unchanged"}), caseName<TagCase>);

// MARK: - URLs and addresses

struct UrlCase { const char* name; const char* url; const char* protocol; const char* host; const char* path; const char* user; const char* password; };
PRINTS_NAME(UrlCase)
class ParseUrlTest : public ::testing::TestWithParam<UrlCase> {};
TEST_P(ParseUrlTest, SplitsUrl)
{
  const UrlCase& c = GetParam();
  // Every output starts as "x", so the cases show that each one is overwritten, with an empty
  // string where the URL lacks that part.
  std::string protocol = "x", host = "x", path = "x", user = "x", password = "x";
  parseUrl(c.url, &protocol, &host, &path, &user, &password);
  EXPECT_EQ(c.protocol, protocol);
  EXPECT_EQ(c.host, host);
  EXPECT_EQ(c.path, path);
  EXPECT_EQ(c.user, user);
  EXPECT_EQ(c.password, password);
}
// A user part is taken only from before the host, so an @ in the path or query stays there. A
// query right after the host gets a "/" in front, the port stays with the host, and the password
// keeps every colon after the first.
INSTANTIATE_TEST_SUITE_P(Urls, ParseUrlTest, ::testing::Values(
  UrlCase{"Full", "http://u:p@h:8080/a?b", "http", "h:8080", "/a?b", "u", "p"},
  UrlCase{"NoProtocolQueryOnly", "h?x", "", "h", "/?x", "", ""},
  UrlCase{"UserWithoutPassword", "https://u@h", "https", "h", "", "u", ""},
  UrlCase{"AtInQueryIsNoUser", "https://host/a?q=x@evil", "https", "host", "/a?q=x@evil", "", ""},
  UrlCase{"AtInPathIsNoUser", "http://host/x@y/z", "http", "host", "/x@y/z", "", ""},
  UrlCase{"SlashInQueryStaysInQuery", "http://h?next=/a", "http", "h", "/?next=/a", "", ""},
  UrlCase{"HostOnly", "h", "", "h", "", "", ""},
  UrlCase{"PasswordWithColon", "ftp://u:p:q@h/", "ftp", "h", "/", "u", "p:q"}), caseName<UrlCase>);

TEST(ParseUrlTest, NullOutputsAndNullUrl)
{
  // Null output pointers are skipped, so a caller may ask for only some parts.
  parseUrl("http://u:p@h/a", nullptr, nullptr, nullptr, nullptr, nullptr);
  std::string host = "kept";
  // A null URL writes nothing, so host keeps its value.
  parseUrl(nullptr, nullptr, &host, nullptr, nullptr, nullptr);
  EXPECT_EQ("kept", host);
}

struct HostPortCase { const char* name; const char* text; const char* host; uint16_t port; };
PRINTS_NAME(HostPortCase)
class ParseHostPortTest : public ::testing::TestWithParam<HostPortCase> {};
TEST_P(ParseHostPortTest, SetsPortOnlyWhenValid)
{
  std::string host = "unchanged";
  uint16_t port = 7;
  // The host is written whenever the text is not null, even when the port is missing or invalid.
  // The port changes only for a valid number, 65535 being the largest accepted, so 65536, -1 or no
  // digits leave it at 7.
  parseHostPort(GetParam().text, &host, &port);
  EXPECT_EQ(GetParam().host, host);
  EXPECT_EQ(GetParam().port, port);
}
INSTANTIATE_TEST_SUITE_P(Texts, ParseHostPortTest, ::testing::Values(
  HostPortCase{"HostAndPort", "gw:8080", "gw", 8080},
  HostPortCase{"HighestPort", "gw:65535", "gw", 65535},
  HostPortCase{"PortTooLarge", "gw:65536", "gw", 7},
  HostPortCase{"NegativePort", "gw:-1", "gw", 7},
  HostPortCase{"NoNumber", "gw:", "gw", 7},
  HostPortCase{"NoColon", "gw", "gw", 7},
  HostPortCase{"NullInput", nullptr, "unchanged", 7}), caseName<HostPortCase>);

TEST(GtinTest, CheckDigit)
{
  // 0 marks a valid check digit; with the last digit wrong, 2 gives -1 and 0 gives 1.
  EXPECT_EQ(0, gtinCheckDigit(4006381333931ULL));
  EXPECT_EQ(-1, gtinCheckDigit(4006381333932ULL));
  EXPECT_EQ(0, gtinCheckDigit(36000291452ULL));   // 12-digit UPC with leading zero
  EXPECT_EQ(1, gtinCheckDigit(4006381333930ULL));
  // Zero counts as valid.
  EXPECT_EQ(0, gtinCheckDigit(0));
}

struct HexCase { const char* name; const char* hex; bool spacesAllowed; size_t maxBytes; const char* bytesAsHex; };
PRINTS_NAME(HexCase)
class HexToBytesTest : public ::testing::TestWithParam<HexCase> {};
TEST_P(HexToBytesTest, ReadsBytes)
{
  const HexCase& c = GetParam();
  // bytesToHex without a separator turns the returned bytes back into upper-case hex for
  // comparison; a maxBytes of 0 means no limit.
  EXPECT_EQ(c.bytesAsHex, bytesToHex(hexToBytes(c.hex, c.spacesAllowed, c.maxBytes)));
}
// Dashes and colons separate bytes in both modes. With spacesAllowed, a blank, a colon or the end
// of text also ends a one-digit byte, so "1:2:A" gives 01 02 0A. Without it, digits pair up across
// colons into 12, the lone A is dropped, and a blank ends the walk.
INSTANTIATE_TEST_SUITE_P(Texts, HexToBytesTest, ::testing::Values(
  HexCase{"MixedSeparatorsAndCase", "0a-1B:2c", false, 0, "0A1B2C"},
  HexCase{"SingleDigitsWithSpaces", "1 2", true, 0, "0102"},
  HexCase{"BlankEndsWalkWithoutSpaces", "1 2", false, 0, ""},
  HexCase{"SingleDigitsBetweenColons", "1:2:A", true, 0, "01020A"},
  HexCase{"DigitsPairAcrossColons", "1:2:A", false, 0, "12"},
  HexCase{"StopsAtOtherCharacter", "12zz34", false, 0, "12"},
  HexCase{"PendingDigitDroppedAtOtherCharacter", "123z", true, 0, "12"},
  HexCase{"MaxBytes", "0102030405060708", false, 6, "010203040506"},
  HexCase{"MaxBytesBeyondText", "0102", false, 6, "0102"},
  HexCase{"LastSingleDigitEndsText", "1 2 3", true, 0, "010203"},
  HexCase{"OneDigitWithSpaces", "a", true, 0, "0A"},
  HexCase{"OneDigitAlone", "a", false, 0, ""},
  HexCase{"Identifier", "0123456789abcdef0123456789ABCDEF42", false, 0, "0123456789ABCDEF0123456789ABCDEF42"},
  HexCase{"EmptyText", "", true, 0, ""},
  HexCase{"NullText", nullptr, false, 0, ""}), caseName<HexCase>);

TEST(HexTest, IntoBufferWritesAtMostItsCapacity)
{
  char bytes[4] = {'x', 'x', 'x', 'x'};
  // The buffer form returns how many bytes it wrote: three here, so the fourth byte keeps its x.
  EXPECT_EQ(3u, hexToBytes("01-02:0A", false, bytes, sizeof(bytes)));
  EXPECT_EQ(std::string("\x01\x02\x0A" "x", 4), std::string(bytes, 4));
  // a longer text fills the buffer, which tells the caller it was too long
  EXPECT_EQ(4u, hexToBytes("0102030405", false, bytes, sizeof(bytes)));
  EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), std::string(bytes, 4));
  // Null text or a zero capacity writes nothing and returns 0.
  EXPECT_EQ(0u, hexToBytes(nullptr, false, bytes, sizeof(bytes)));
  EXPECT_EQ(0u, hexToBytes("0102", false, bytes, 0));
}

TEST(HexTest, BytesToHexAndMacs)
{
  // The separator goes only between bytes, never before the first or after the last.
  EXPECT_EQ("00-FF-7A", bytesToHex(std::string("\x00\xff\x7a", 3), '-'));
  EXPECT_EQ("", bytesToHex("", ':'));
  // formatMac prints the low 48 bits as six upper-case byte pairs; a separator of 0 joins them
  // with nothing.
  EXPECT_EQ("01:23:45:67:89:AB", formatMac(0xFFFF0123456789ABULL, ':')); // bits above 47 ignored
  EXPECT_EQ("0123456789AB", formatMac(0x0123456789ABULL, 0));
  EXPECT_EQ(0x0123456789ABULL, parseMac("01:23:45:67:89:ab", false));
  // As in hexToBytes, spacesAllowed lets blanks separate bytes and a single digit stand for a
  // byte, so "1" reads as 01.
  EXPECT_EQ(0x0123456789ABULL, parseMac("1 23 45 67 89 AB", true));
  EXPECT_EQ(0x112233445566ULL, parseMac("11:22:33:44:55:66:77", false)); // only six are read
  // Fewer than six bytes give 0, the same result as null text.
  EXPECT_EQ(0u, parseMac("01:23:45:67:89", false));
  EXPECT_EQ(0u, parseMac(nullptr, false));
}

struct Ipv4Case { const char* name; const char* text; uint32_t address; };
PRINTS_NAME(Ipv4Case)
class ParseIpv4Test : public ::testing::TestWithParam<Ipv4Case> {};
TEST_P(ParseIpv4Test, ReadsDottedQuad)
{
  // The first number lands in the highest byte: 192 is 0xC0 and 168 is 0xA8, giving 0xC0A80102.
  // Too few numbers, a number above 255 or a non-number gives 0.
  EXPECT_EQ(GetParam().address, parseIpv4(GetParam().text));
}
INSTANTIATE_TEST_SUITE_P(Texts, ParseIpv4Test, ::testing::Values(
  Ipv4Case{"Valid", "192.168.1.2", 0xC0A80102u},
  Ipv4Case{"Extremes", "255.0.0.255", 0xFF0000FFu},
  Ipv4Case{"ThreeNumbers", "1.2.3", 0},
  Ipv4Case{"NumberTooLarge", "256.1.1.1", 0},
  Ipv4Case{"NotANumber", "a.b.c.d", 0},
  Ipv4Case{"Empty", "", 0},
  Ipv4Case{"Null", nullptr, 0}), caseName<Ipv4Case>);

TEST(FormatIpv4Test, DottedQuad)
{
  // formatIpv4 reads the bytes in the same order parseIpv4 writes them, highest byte first.
  EXPECT_EQ("192.168.1.2", formatIpv4(0xC0A80102u));
  EXPECT_EQ("0.0.0.0", formatIpv4(0));
  EXPECT_EQ("255.255.255.255", formatIpv4(0xFFFFFFFFu));
}
