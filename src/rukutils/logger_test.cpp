/*
 * Tests Logger on private instances. Most tests capture output through a handler to check the
 * prefix layout, multi-line splitting and escaping. Others check threshold validation, routing to
 * stdout and stderr by level, and file output filtered by logLevel.
 */
#include "rukutils/logger.hpp"

#include <regex>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

using namespace ruk;

namespace {

struct Captured { int level; std::string prefix; std::string line; };

// The context is the test's vector of captured lines.
void capture(void* ctx, int level, const char* prefix, const char* line)
{
  static_cast<std::vector<Captured>*>(ctx)->push_back({level, prefix, line});
}

class LoggerTest : public ::testing::Test
{
protected:
  // Every test gets a fresh Logger, not theLogger; the handler keeps all output off the streams.
  void SetUp() override
  {
    logger.setLogLevel(7);
    logger.setLogHandler(capture, &lines);
  }
  Logger logger;
  std::vector<Captured> lines;
};

} // namespace

TEST_F(LoggerTest, PrefixCarriesStampAndLevelLetter)
{
  logger.log(0, "zero");
  logger.log(7, "seven %d", 7);
  ASSERT_EQ(2u, lines.size());
  // Level 0 maps to '*'.
  std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \*\] )");
  EXPECT_TRUE(std::regex_match(lines[0].prefix, stamp)) << lines[0].prefix;
  // Exactly plainIndent.
  EXPECT_EQ(28u, lines[0].prefix.size());
  // The level letter sits after 24 stamp characters and a space.
  EXPECT_EQ('D', lines[1].prefix[25]);
  EXPECT_EQ("seven 7", lines[1].line);
}

TEST_F(LoggerTest, MultiLineMessagesAreIndented)
{
  // Two leading newlines give two blank lines, "first" and "second" give two more, and the
  // trailing newline gives a fifth, empty, indented line.
  logger.log(5, "\n\nfirst\nsecond\n");
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("", lines[0].prefix);
  EXPECT_EQ("", lines[1].line);
  EXPECT_EQ("first", lines[2].line);
  EXPECT_EQ(std::string(28, ' '), lines[3].prefix);
  EXPECT_EQ("second", lines[3].line);
  EXPECT_EQ(std::string(28, ' '), lines[4].prefix);
  EXPECT_EQ("", lines[4].line);
}

TEST_F(LoggerTest, DeltaPrefixWidensIndent)
{
  logger.setShowDeltas(true);
  logger.log(5, "a\nb");
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(36u, lines[0].prefix.size());
  // The delta is right-aligned in six columns, then "mS" and the letter for level 5.
  EXPECT_TRUE(std::regex_search(lines[0].prefix, std::regex(R"( +\d+mS N\] $)"))) << lines[0].prefix;
  EXPECT_EQ(std::string(36, ' '), lines[1].prefix);
}

TEST_F(LoggerTest, ControlCharactersAreEscapedUtf8Passes)
{
  // Tab (0x09) and DEL are escaped; the two UTF-8 bytes pass through.
  logger.log(5, "a\tb\x7f\xc3\xa4");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("a\\x09b\\x7f\xc3\xa4", lines[0].line);
}

TEST_F(LoggerTest, LevelsOutOfRangeAreIgnored)
{
  logger.setLogLevel(5);
  logger.setLogLevel(8);
  logger.setLogLevel(-1);
  EXPECT_EQ(5, logger.getLogLevel());
  // Rejected, so the default of 3 remains.
  logger.setStderrLevel(9, false);
  EXPECT_EQ(3, logger.getStderrLevel());
  // Enabled when either threshold allows the level; here logLevel is 5 and stderrLevel is 3.
  EXPECT_TRUE(logger.levelEnabled(5));
  EXPECT_FALSE(logger.levelEnabled(6));
}

// For one level and flag, whether "routed" should appear on each stream.
struct RoutingCase { int level; bool errToStdout; bool toStderr; bool toStdout; };
class LoggerRoutingTest : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(LoggerRoutingTest, LinesGoToStreamsByThreshold)
{
  const RoutingCase& c = GetParam();
  Logger logger;
  logger.setLogLevel(5);
  logger.setStderrLevel(3, c.errToStdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logger.log(c.level, "routed");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.toStdout, out.find("routed") != std::string::npos);
  EXPECT_EQ(c.toStderr, err.find("routed") != std::string::npos);
}

// With logLevel 5 and stderrLevel 3: level 3 goes to stderr, and to stdout only with the flag;
// level 5 goes to stdout only; level 7 goes nowhere.
INSTANTIATE_TEST_SUITE_P(Thresholds, LoggerRoutingTest, ::testing::Values(
  RoutingCase{3, true, true, true},
  RoutingCase{3, false, true, false},
  RoutingCase{5, true, false, true},
  RoutingCase{7, true, false, false}));

TEST(LoggerFileTest, FileReceivesLinesUpToLogLevel)
{
  ScopedTempDir tempDir("loggertest");
  const std::string path = tempDir.pathOf("log");
  {
    // The inner scope destroys the logger, which closes the file before it is read.
    Logger logger;
    logger.setLogLevel(5);
    logger.setLogFile(path.c_str());
    logger.log(5, "kept");
    logger.log(6, "dropped");
  }
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_TRUE(f);
  char buf[256] = {0};
  // Reads at most 255 bytes, enough for the two short lines.
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  std::string content(buf, n);
  EXPECT_NE(std::string::npos, content.find("N] kept\n"));
  EXPECT_EQ(std::string::npos, content.find("dropped"));
}
