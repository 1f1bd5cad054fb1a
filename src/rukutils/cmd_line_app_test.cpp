/*
 * Tests CmdLineApp option parsing and the usage text. A fixture puts "prog" before literal
 * arguments and runs parseCommandLine on its own loop with stderr captured. It then reads back the
 * stored options, the plain arguments and the exit code the loop was terminated with.
 * Parameterized cases cover the accepted option forms and the error cases, and each error message
 * is expected to be followed by the full usage text. Further tests cover the path options, the
 * getters, arguments the program consumes, and the exact layout of the usage text with wrapping
 * and a capped column.
 */
#include "rukutils/cmd_line_app.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ruk;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// Includes a row with only a letter and the two path rows that the base processOption acts on; the
// last row ends the table.
const OptionRow parserRows[] = {
  {'l', "loglevel", true, "level;log level"},
  {'v', "verbose", false, "more output"},
  {'h', "help", false, "show this text"},
  {'x', nullptr, false, "letter only"},
  {0, "datapath", true, "path;data directory"},
  {0, "resourcepath", true, "path;resource directory"},
  {0, nullptr, false, nullptr}};

/// A command-line application on its own loop, with argv built from literals.
class CmdLineFixture
{
public:
  // loop is declared before app, so it already exists when app is constructed from *loop.
  explicit CmdLineFixture(const OptionRow* rows, const char* synopsis = nullptr) : app(*loop)
  {
    app.setOptionTable(synopsis, rows);
  }

  void parse(std::vector<const char*> args)
  {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("prog"));
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    // A null after the last argument, as in a real argv; argc counts only the elements before it.
    argv.push_back(nullptr);
    app.parseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
  }

  std::string usage()
  {
    CaptureStderr();
    app.showUsage();
    return GetCapturedStderr();
  }

  std::string storedOptions() const
  {
    std::string text;
    // Keys in a fixed order; absent options are skipped, so the empty string means nothing was
    // stored.
    for (const char* key : {"loglevel", "verbose", "help", "x", "datapath", "resourcepath"}) {
      const char* value = app.getOption(key);
      if (!value) continue;
      if (!text.empty()) text += ",";
      text += std::string(key) + "=" + value;
    }
    return text;
  }

  std::string storedArguments() const
  {
    std::string text;
    for (size_t i = 0; i < app.argumentCount(); i++) text += (i ? "," : "") + std::string(app.argumentAt(i));
    return text;
  }

  /// -1 while the loop runs, else the exit code it was terminated with.
  int exitCode() { return loop->isTerminated() ? loop->finishRun() : -1; }

  MainLoopPtr loop{new MainLoop};
  CmdLineApp app;
};

struct ParseCase
{
  const char* name;
  std::vector<const char*> args;
  const char* options;                 // stored options, "key=value" joined by ','
  const char* arguments;               // plain arguments joined by ','
  // A "" entry expects the usage text alone, as --help prints no message before it.
  std::vector<const char*> messages;   // each one is followed by the usage text on stderr
  // Compared with exitCode(), which reports -1 when the loop was never terminated.
  int exitCode;                        // -1: not terminated
};

class ParseCommandLineTest : public ::testing::TestWithParam<ParseCase> {};

// Lets gtest print a case by its name in failure output.
void PrintTo(const ParseCase& c, std::ostream* os)
{
  *os << c.name;
}

std::string caseName(const ::testing::TestParamInfo<ParseCase>& info)
{
  return info.param.name;
}

} // namespace

TEST_P(ParseCommandLineTest, StoresOptionsAndReportsErrors)
{
  const ParseCase& c = GetParam();
  CmdLineFixture f(parserRows);
  CaptureStderr();
  f.parse(c.args);
  const std::string errors = GetCapturedStderr();
  const std::string usage = f.usage();
  std::string expectedErrors;
  // The expected stderr is each message followed by one full usage text, in the order the errors
  // occur.
  for (const char* m : c.messages) expectedErrors += std::string(m) + usage;
  EXPECT_EQ(expectedErrors, errors);
  EXPECT_EQ(c.options, f.storedOptions());
  EXPECT_EQ(c.arguments, f.storedArguments());
  EXPECT_EQ(c.exitCode, f.exitCode());
}

INSTANTIATE_TEST_SUITE_P(Forms, ParseCommandLineTest, ::testing::Values(
  ParseCase{"LongNameThenValue", {"--loglevel", "7"}, "loglevel=7", "", {}, -1},
  ParseCase{"LongNameEqualsValue", {"--loglevel=7"}, "loglevel=7", "", {}, -1},
  ParseCase{"LetterWithValueAttached", {"-l7"}, "loglevel=7", "", {}, -1},
  ParseCase{"LetterEqualsValue", {"-l=7"}, "loglevel=7", "", {}, -1},
  ParseCase{"LetterThenValue", {"-l", "7"}, "loglevel=7", "", {}, -1},
  ParseCase{"ValueKeepsSecondEquals", {"--loglevel=a=b"}, "loglevel=a=b", "", {}, -1},
  ParseCase{"NextElementIsValueEvenWithDash", {"-l", "-3"}, "loglevel=-3", "", {}, -1},
  ParseCase{"LaterOccurrenceReplacesEarlier", {"-l", "5", "--loglevel=6"}, "loglevel=6", "", {}, -1},
  ParseCase{"FlagIsStoredEmpty", {"-v"}, "verbose=", "", {}, -1},
  ParseCase{"LetterOnlyRowIsStoredUnderLetter", {"-x"}, "x=", "", {}, -1},
  ParseCase{"PlainArgumentsKeepTheirOrder", {"one", "--verbose", "two"}, "verbose=", "one,two", {}, -1},
  ParseCase{"HelpShowsUsageAndQuitsWithZero", {"--help"}, "help=", "", {""}, 0}),
  caseName);

// Each case ends with exit code 1, and nothing is stored unless a later element is valid, as with
// -v in the last case.
INSTANTIATE_TEST_SUITE_P(Errors, ParseCommandLineTest, ::testing::Values(
  ParseCase{"LongNameAsLastElementLacksArgument", {"--loglevel"}, "", "",
    {"Option 'loglevel' requires an argument\n"}, 1},
  ParseCase{"TwoLettersAfterOneDash", {"-vx"}, "", "", {"Option 'v' does not expect an argument\n"}, 1},
  ParseCase{"HelpWithValue", {"--help=x"}, "", "", {"Option 'help' does not expect an argument\n"}, 1},
  ParseCase{"LoneDashIsUnknown", {"-"}, "", "", {"Unknown Option ''\n"}, 1},
  ParseCase{"TwoDashesAloneAreUnknown", {"--"}, "", "", {"Unknown Option ''\n"}, 1},
  ParseCase{"LetterOnlyRowHasNoLongForm", {"--x"}, "", "", {"Unknown Option 'x'\n"}, 1},
  ParseCase{"UnknownOptionNamedWithoutValue", {"--bogus=3"}, "", "", {"Unknown Option 'bogus'\n"}, 1},
  ParseCase{"ParsingGoesOnAfterAnError", {"--bogus", "-v", "--loglevel"}, "verbose=", "",
    {"Unknown Option 'bogus'\n", "Option 'loglevel' requires an argument\n"}, 1}),
  caseName);


TEST(CmdLineAppTest, PathOptionsSetThePathsAndAreStored)
{
  CmdLineFixture f(parserRows);
  f.parse({"--datapath", "/var/lib/x/", "--resourcepath=res"});
  // The data path is read back without the trailing slash, while the stored option keeps the value
  // as given.
  EXPECT_EQ("/var/lib/x", f.app.dataPath());
  EXPECT_EQ("res/icons", f.app.resourcePath("icons"));
  EXPECT_STREQ("/var/lib/x/", f.app.getOption("datapath"));
}

TEST(CmdLineAppTest, GettersReportPresenceAndLeaveValuesAloneWhenMissing)
{
  CmdLineFixture f(parserRows);
  f.parse({"--loglevel", "12abc", "-v", "arg"});
  int level = -1;
  EXPECT_TRUE(f.app.getIntOption("loglevel", level));
  EXPECT_EQ(12, level);
  int unchanged = 42;
  // verbose is stored with an empty value, which strtol cannot read as a number.
  EXPECT_FALSE(f.app.getIntOption("verbose", unchanged));   // present, but not a number
  EXPECT_FALSE(f.app.getIntOption("datapath", unchanged));
  EXPECT_EQ(42, unchanged);
  const char* text = "default";
  EXPECT_TRUE(f.app.getStringOption("verbose", text));
  EXPECT_STREQ("", text);
  std::string str = "kept";
  EXPECT_FALSE(f.app.getStringOption("datapath", str));
  EXPECT_EQ("kept", str);
  EXPECT_STREQ("fallback", f.app.getOption("datapath", "fallback"));
  EXPECT_EQ(2u, f.app.optionCount());
  EXPECT_STREQ("arg", f.app.argumentAt(0));
  EXPECT_EQ(nullptr, f.app.argumentAt(f.app.argumentCount()));
  EXPECT_EQ("prog", f.app.invocationName());
  f.app.clearOptions();
  EXPECT_EQ(0u, f.app.optionCount());
  EXPECT_EQ(0u, f.app.argumentCount());
  EXPECT_EQ("", f.app.invocationName());
}

TEST(CmdLineAppTest, IntOptionOutOfRangeIsRefused)
{
  CmdLineFixture f(parserRows);
  // The value does not fit an int, so it is refused and level keeps 3.
  f.parse({"-l", "99999999999"});
  int level = 3;
  EXPECT_FALSE(f.app.getIntOption("loglevel", level));
  EXPECT_EQ(3, level);
}

TEST(CmdLineAppTest, ArgumentConsumedByTheProgramIsNotStored)
{
  class Consuming : public CmdLineApp
  {
  public:
    using CmdLineApp::CmdLineApp;
    // Only "eaten" is consumed; every other argument is stored.
    bool processArgument(const char* argument) override { return std::string(argument) == "eaten"; }
  };
  MainLoopPtr loop(new MainLoop);
  Consuming app(*loop);
  app.setOptionTable(nullptr, parserRows);
  char prog[] = "prog", eaten[] = "eaten", kept[] = "kept";
  char* argv[] = {prog, eaten, kept, nullptr};
  app.parseCommandLine(3, argv);
  ASSERT_EQ(1u, app.argumentCount());
  EXPECT_STREQ("kept", app.argumentAt(0));
}

TEST(UsageTextTest, LettersArgumentNamesWrappingAndHangingIndent)
{
  // Covers a long wrapped help, a row without a letter, a row with only a letter whose ';' stays,
  // a '-' hanging indent and an undescribed row that is not shown.
  const OptionRow rows[] = {
    {'l', "loglevel", true,
      "level;set max level of log message detail to show on stdout, where 0 is emergencies only and 7 is "
      "everything including debug output"},
    {0, "sqlitedir", true, "dirpath;set SQLite database directory"},
    {'h', "help", false, "show this text"},
    {'x', nullptr, false, "letter only;with a semicolon that stays"},
    {0, "mode", true,
      "mode;operating mode:\n-  0: off, the output keeps its last value and no further commands are sent to the "
      "device at all\n-  1: on"},
    {0, "undocumented", false, nullptr},
    {0, nullptr, false, nullptr}};
  // The synopsis ends with its own newline, so none is added before "Options:".
  CmdLineFixture f(rows, "Usage: %1$s [options]\n");
  f.parse({});
  // widest described names: "--sqlitedir <dirpath>" (21), plus 4 for letters, plus 4: help at column 29
  EXPECT_EQ(
    "Usage: prog [options]\n"
    "Options:\n"
    "  -l, --loglevel <level>     set max level of log message detail to show on stdout, where 0 is\n"
    "                             emergencies only and 7 is everything including debug output\n"
    "      --sqlitedir <dirpath>  set SQLite database directory\n"
    "  -h, --help                 show this text\n"
    "  -x                         letter only;with a semicolon that stays\n"
    "      --mode <mode>          operating mode:\n"
    "                             -  0: off, the output keeps its last value and no further commands are\n"
    "                                sent to the device at all\n"
    "                             -  1: on\n"
    "\n",
    f.usage());
}

TEST(UsageTextTest, ColumnIsCappedAndLongWordsAreSplitWithoutLoss)
{
  const std::string digits = "0123456789";
  std::string word;
  for (int i = 0; i < 13; i++) word += digits;   // 130 characters without a blank
  // Splitting at ';' makes "n" the argument name and the 130 digits the help text.
  const std::string wrapDescription = "n;" + word;
  const OptionRow rows[] = {
    {0, "an-option-name-that-passes-the-column", false,
      "help text that is long enough to show where the first line ends when the names pass the column"},
    {0, "wrap", true, wrapDescription.c_str()},
    {0, nullptr, false, nullptr}};
  CmdLineFixture f(rows);
  f.parse({});
  // 40 is the capped column: "  --wrap <n>" is 12 characters and is padded with 28 blanks. The
  // first line holds 98 - 40 = 58 digits, the next holds 59, and the last 13 digits take the rest.
  const std::string pad(40, ' ');
  // names past the column: two blanks, and the first line holds 97 - 41 characters
  EXPECT_EQ(
    "Usage: prog\n"
    "Options:\n"
    "  --an-option-name-that-passes-the-column  help text that is long enough to show where the first\n" +
    pad + "line ends when the names pass the column\n" +
    "  --wrap <n>" + std::string(28, ' ') + word.substr(0, 58) + "\n" +
    pad + word.substr(58, 59) + "\n" +
    pad + word.substr(117) + "\n" +
    "\n",
    f.usage());
}

TEST(UsageTextTest, WithoutDescribedRowsOnlyTheSynopsisIsShown)
{
  // No row has a description, so usageText stops after the synopsis and one newline.
  const OptionRow rows[] = {{'q', "quiet", false, nullptr}, {0, nullptr, false, nullptr}};
  CmdLineFixture f(rows);
  f.parse({});
  EXPECT_EQ("Usage: prog\n", f.usage());
}
