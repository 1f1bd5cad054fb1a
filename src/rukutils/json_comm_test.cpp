// Newline-framed JSON over a real loopback connection: values split and merged across reads and
// lines, syntax errors and refused values that cost their own line, raw lines, the bounds on buffered
// input and on the weight of values. Sending, hang-ups and the shared budget: json_comm_flow_test.cpp.

#include "rukutils/json_comm.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "heap_meter.hpp"
#include "json_comm_fixture.hpp"
#include "rukutils/logger.hpp"

using namespace ruk;

namespace {

// MARK: framing

struct FramingCase
{
  const char* name;
  std::vector<std::string> writes;         // each sent as one write, read on its own
  std::vector<size_t> deliveredAfterWrite; // number of messages after each write
  std::vector<std::string> expected;
  size_t maxValueWeight = 0;               // 0: the default bound
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class JsonFramingTest : public JsonCommTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(JsonFramingTest, DeliversValuesAsTheyComplete)
{
  const FramingCase& c = GetParam();
  connect();
  if (c.maxValueWeight) served->setMaxValueWeight(c.maxValueWeight);
  for (size_t i = 0; i < c.writes.size(); i++) {
    sendWrite(c.writes[i]);
    EXPECT_EQ(c.deliveredAfterWrite.at(i), messages().size()) << "after write " << i;
  }
  EXPECT_EQ(c.expected, messages());
  EXPECT_TRUE(served->connected());
}

INSTANTIATE_TEST_SUITE_P(Lines, JsonFramingTest, ::testing::Values(
  FramingCase{ "SecondValueOnALineIsIgnored", { "{\"a\":1} {\"b\":2}\n" }, { 1 }, { "{\"a\":1}" } },
  FramingCase{ "ValueSplitOverThreeReads", { "{\"a\":", "[1,2", "]}", "\n" }, { 0, 0, 1, 1 },
    { "{\"a\":[1,2]}" } },
  FramingCase{ "NewlineDoesNotEndAnOpenValue", { "{\n", "\"a\":1}\n" }, { 0, 1 }, { "{\"a\":1}" } },
  FramingCase{ "TwoLinesInOneRead", { "{\"a\":1}\n{\"b\":2}\n" }, { 2 }, { "{\"a\":1}", "{\"b\":2}" } },
  FramingCase{ "SyntaxErrorSkipsOnlyItsLine", { "{bad} {\"x\":1}\n{\"ok\":true}\n" }, { 2 },
    { "ERR JsonObject 9", "{\"ok\":true}" } },
  FramingCase{ "CarriageReturnsAndBlankLinesDeliverNothing", { "{\"a\":1}\r\n\r\n\n\n{\"b\":2}\r\n" }, { 2 },
    { "{\"a\":1}", "{\"b\":2}" } },
  FramingCase{ "ControlCharactersBecomeBlanks", { std::string("{\t\"a\":\x01 1}\n") }, { 1 }, { "{\"a\":1}" } },
  FramingCase{ "MultiByteCharacterSplitAcrossReads", { "{\"t\":\"\xc3", "\xa4\"}\n" }, { 0, 1 },
    { "{\"t\":\"\xc3\xa4\"}" } },
  FramingCase{ "InvalidUtf8IsASyntaxError", { "{\"t\":\"\xff\"}\n" }, { 1 }, { "ERR JsonObject 14" } },
  FramingCase{ "LiteralNullIsDeliveredAsNull", { "null\n" }, { 1 }, { "null" } },
  FramingCase{ "LineOfBlanksDeliversNothing", { "   \n{\"a\":1}\n" }, { 1 }, { "{\"a\":1}" } },
  FramingCase{ "NumberEndsWithItsLine", { "42\n{\"a\":1}\n" }, { 2 }, { "42", "{\"a\":1}" } },
  FramingCase{ "LiteralCutByTheLineEndIsAnError", { "tru\ntrue\n" }, { 2 }, { "ERR JsonObject 6", "true" } },
  FramingCase{ "NumberSplitAcrossReadsIsNotCut", { "12", "34\n" }, { 0, 1 }, { "1234" } }));

// Whatever refuses a value, the refusal is reported, the rest of its line is skipped and the next
// line is parsed afresh. A value that goes on over lines is refused where the parser finds it wrong,
// at worst on the line after it: a request one bracket short costs that request and the next.
INSTANTIATE_TEST_SUITE_P(RefusedLines, JsonFramingTest, ::testing::Values(
  FramingCase{ "MissingColon", { "{\"a\" 1\n{\"n\":1}\n{\"n\":2}\n" }, { 3 },
    { "ERR JsonObject 10", "{\"n\":1}", "{\"n\":2}" } },
  FramingCase{ "RequestOneBraceShort", { "{\"m\":{\"a\":1}\n{\"n\":1}\n{\"n\":2}\n" }, { 2 },
    { "ERR JsonObject 11", "{\"n\":2}" } },
  FramingCase{ "ArrayLeftOpen", { "[[1]\n{\"n\":1}\n{\"n\":2}\n" }, { 2 }, { "ERR JsonObject 8", "{\"n\":2}" } },
  FramingCase{ "StringLeftOpen", { "{\"a\":\"b}\n{\"n\":1}\n{\"n\":2}\n" }, { 2 },
    { "ERR JsonObject 11", "{\"n\":2}" } },
  FramingCase{ "StringInSingleQuotesLeftOpen", { "['it\n{\"n\":1}\n{\"n\":2}\n" }, { 3 },
    { "ERR JsonObject 4", "{\"n\":1}", "{\"n\":2}" } },
  FramingCase{ "CommentLeftOpen", { "[1,/*\"*/\n{\"n\":1}]\n7\n" }, { 3 }, { "ERR JsonObject 4", "{\"n\":1}", "7" } },
  FramingCase{ "HeavyValueGoesOnOverLines", { "[{},{},{},{},{},{},{},{},{},{},{},{},\n{\"a\":1},\n{\"b\":2}]\n7\n" },
    { 4 }, { "ERR JsonObject 15", "{\"a\":1}", "{\"b\":2}", "7" }, 8000 },
  FramingCase{ "SyntaxErrorInAValueThatGoesOn", { "[{x},\n{\"a\":1}\n]\n7\n" }, { 4 },
    { "ERR JsonObject 9", "{\"a\":1}", "ERR JsonObject 4", "7" } },
  FramingCase{ "StrayClosingBracket", { "] [\n{\"a\":1}]\n" }, { 2 }, { "ERR JsonObject 4", "{\"a\":1}" } },
  FramingCase{ "StrayComma", { ",{\n7\n" }, { 2 }, { "ERR JsonObject 4", "7" } }));

// What goes behind a value on its line is never parsed, whatever it is.
INSTANTIATE_TEST_SUITE_P(BehindAValue, JsonFramingTest, ::testing::Values(
  FramingCase{ "LineComment", { "[1] // c\n[2]\n[3]\n" }, { 3 }, { "[1]", "[2]", "[3]" } },
  FramingCase{ "CommentThatNeverCloses", { "{} /*\n[2]\n" }, { 2 }, { "{}", "[2]" } },
  FramingCase{ "InvalidUtf8", { "[1,2]\xfc\n[3]\n" }, { 2 }, { "[1,2]", "[3]" } },
  FramingCase{ "NumberEndedByAComment", { "12//\n3\n" }, { 2 }, { "12", "3" } },
  FramingCase{ "OpenString", { "\"a\" \"b\n7\n" }, { 2 }, { "\"a\"", "7" } }));

// The same bytes deliver the same values and errors, in the same order, however they are cut into
// reads: in one write, byte by byte, or cut in two at each place.
class JsonSameHoweverCutTest : public JsonCommTest, public ::testing::WithParamInterface<const char*>
{
protected:
  std::vector<std::string> deliveredFor(const std::vector<std::string>& writes)
  {
    connect();
    for (const std::string& w : writes) sendWrite(w);
    std::vector<std::string> got = messages();
    peers.clear();
    EXPECT_TRUE(runLoopUntil(loop, [this] { return !served->connected(); }, patience));
    return got;
  }
};

TEST_P(JsonSameHoweverCutTest, DeliversTheSameSequence)
{
  const std::string input = GetParam();
  rawMode = input.find("raw:") == 0;
  const std::vector<std::string> whole = deliveredFor({ input });
  EXPECT_FALSE(whole.empty());
  std::vector<std::string> bytes;
  for (char c : input) bytes.emplace_back(1, c);
  EXPECT_EQ(whole, deliveredFor(bytes)) << "byte by byte";
  for (size_t cut = 1; cut < input.size(); cut++) {
    EXPECT_EQ(whole, deliveredFor({ input.substr(0, cut), input.substr(cut) })) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, JsonSameHoweverCutTest, ::testing::Values(
  "[1] // c\n[2]\n[3]\n",
  "[1,2]\xfc\n[3]\n",
  "-0-.5e+3l\n1\n",
  "{\"a\":[1,\n2]}\n\x01\x02[3]\n",
  "raw:a\n\x01\x02b\r\n\x7f\n",
  "{\"t\":\"\xc3\xa4\"}\xc3\n\"\xe2\x82\xac\"\n",
  "12\n34 \n5,6\ntru\nnull\n"));

TEST_F(JsonCommTest, RawLineInTwoReadsIsDeliveredOnceWhole)
{
  rawMode = true;
  connect();
  sendWrite("hello wo");
  EXPECT_TRUE(messages().empty());
  sendWrite("rld\r\nsecond\n\n");
  // the CR is neutralised like every control character
  EXPECT_EQ((std::vector<std::string>{ "hello world ", "second" }), messages());
}

// MARK: bounded input

struct OversizeCase
{
  const char* name;
  bool raw;
  std::string head;     // sent first, then filler until the bound is passed
  std::string filler;
  std::vector<std::string> expected;
};

void PrintTo(const OversizeCase& c, std::ostream* os) { *os << c.name; }

class JsonOversizeTest : public JsonCommTest, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(JsonOversizeTest, EndlessInputEndsTheConnection)
{
  const OversizeCase& c = GetParam();
  rawMode = c.raw;
  JsonLinePeer& p = connect();
  std::string bytes = c.head;
  while (bytes.size() <= 2 * JsonComm::maxLineBytes) bytes += c.filler;
  // the connection closes partway: the rest of the bytes may find no reader
  p.send(bytes);
  EXPECT_TRUE(p.waitForEnd(4 * patience));
  EXPECT_EQ(c.expected, messages());
  ASSERT_EQ(2u, statuses().size());
  EXPECT_TRUE(Error::isError(statuses()[1], SocketCommError::domain(), SocketCommError::Closed));
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "bytes - closing"));
}

INSTANTIATE_TEST_SUITE_P(Input, JsonOversizeTest, ::testing::Values(
  OversizeCase{ "LongString", false, "{\"a\":\"", "xxxxxxxxxxxxxxxx", { "ERR JsonComm 1" } },
  // texts, light once parsed: the value outgrows the line bound long before the weight bound
  OversizeCase{ "ValueSpreadOverManyLines", false, "[", "\"abcdefghijklmn\",\n", { "ERR JsonComm 1" } },
  OversizeCase{ "RestOfLineAfterAValue", false, "{}", "                ", { "{}", "ERR JsonComm 1" } },
  OversizeCase{ "RawLine", true, "", "yyyyyyyyyyyyyyyy", { "ERR JsonComm 1" } }));

TEST_F(JsonCommTest, LineJustBelowTheBoundIsDelivered)
{
  connect();
  const std::string value(JsonComm::maxLineBytes - 16, 'v');
  sendWrite("{\"v\":\"" + value + "\"}\n");
  ASSERT_EQ(1u, messages().size());
  EXPECT_EQ("{\"v\":\"" + value + "\"}", messages()[0]);
  EXPECT_TRUE(served->connected());
}

// MARK: bounded weight

/// A line of count empty objects in an array: little text, much heap once parsed.
std::string emptyObjects(size_t count)
{
  std::string line = "[";
  for (size_t i = 0; i < count; i++) line += i ? ",{}" : "{}";
  return line + "]";
}

size_t weightOf(const std::string& text)
{
  return JsonObject::weigh(text.data(), text.size(), SIZE_MAX - 1);
}

TEST_F(JsonCommTest, CostlyLineIsRefusedAndTheNextLineIsHandled)
{
  connect();
  const std::string costly = emptyObjects((JsonComm::maxLineBytes - 2) / 3);
  ASSERT_LT(costly.size(), JsonComm::maxLineBytes);
  // parsed, it would take some 70 MB
  ASSERT_GT(weightOf(costly), 15 * JsonComm::defaultMaxValueWeight);
  // each value is weighed afresh, the first as the ones behind it
  ASSERT_TRUE(peer().send("{}\n" + costly + "\n{\"next\":1}\n"));
  EXPECT_TRUE(runLoopUntil(loop, [this] { return messages().size() >= 3; }, patience));
  EXPECT_EQ((std::vector<std::string>{ "{}", "ERR JsonObject 15", "{\"next\":1}" }), messages());
  EXPECT_TRUE(served->connected());
}

TEST_F(JsonCommTest, CostlyLineIsRefusedUnparsed)
{
  if (!HeapMeter::available) GTEST_SKIP() << HeapMeter::unavailableReason;
  connect();
  const std::string costly = emptyObjects((JsonComm::maxLineBytes - 2) / 3);
  ASSERT_TRUE(HeapMeter::start()) << "AddressSanitizer took no allocator hooks";
  ASSERT_TRUE(peer().send(costly + "\n"));
  EXPECT_TRUE(runLoopUntil(loop, [this] { return !messages().empty(); }, patience));
  HeapMeter::stop();
  EXPECT_EQ((std::vector<std::string>{ "ERR JsonObject 15" }), messages());
  // the bytes read and the line's copies, and nothing of its value
  EXPECT_LT(HeapMeter::peak(), JsonComm::defaultMaxValueWeight / 2);
}

struct WeightBoundCase
{
  const char* name;
  std::string line;        // sent as one write, with a light line behind it
  bool bySpare;            // the bound is the line's weight (true) or one byte less
  std::vector<std::string> expected;
};

void PrintTo(const WeightBoundCase& c, std::ostream* os) { *os << c.name; }

class JsonWeightBoundTest : public JsonCommTest, public ::testing::WithParamInterface<WeightBoundCase> {};

TEST_P(JsonWeightBoundTest, ValueAtTheBoundIsTakenAndOneByteMoreIsRefused)
{
  const WeightBoundCase& c = GetParam();
  connect();
  // the value's lines as the parser is fed them; what follows the value is not parsed and weighs nothing
  std::string fed = c.line;
  fed.erase(std::remove(fed.begin(), fed.end(), '\n'), fed.end());
  const size_t weight = weightOf(fed);
  served->setMaxValueWeight(c.bySpare ? weight : weight - 1);
  // a line lighter than any of the bounds
  sendWrite(c.line + "\n7\n");
  EXPECT_EQ(c.expected, messages());
  EXPECT_TRUE(served->connected());
}

INSTANTIATE_TEST_SUITE_P(Lines, JsonWeightBoundTest, ::testing::Values(
  WeightBoundCase{ "EmptyObjectsAtTheBound", emptyObjects(200), true, { emptyObjects(200), "7" } },
  WeightBoundCase{ "EmptyObjectsOverTheBound", emptyObjects(200), false, { "ERR JsonObject 15", "7" } },
  WeightBoundCase{ "NumberAtTheBound", "12345", true, { "12345", "7" } },
  WeightBoundCase{ "NumberOverTheBound", "12345", false, { "ERR JsonObject 15", "7" } },
  WeightBoundCase{ "TrailingValueWeighsNothing", "{} " + emptyObjects(200), true, { "{}", "7" } },
  // the rest of the line on which the value passes the bound is skipped; the lines behind it are
  // values of their own
  WeightBoundCase{ "ValueOverLinesRefusedWhereItPassesTheBound", "[{},{},\n{},{}]\n[]", false,
    { "ERR JsonObject 15", "[]", "7" } }));

// The bound set while a value arrives holds the whole value: where it was raised, the weight goes on
// being counted past the old bound.
struct BoundChangeCase
{
  const char* name;
  size_t firstBound;    // while the value's first line arrives
  size_t secondBound;   // then, before its second line
  std::vector<std::string> expected;
};

void PrintTo(const BoundChangeCase& c, std::ostream* os) { *os << c.name; }

class JsonBoundChangeTest : public JsonCommTest, public ::testing::WithParamInterface<BoundChangeCase> {};

TEST_P(JsonBoundChangeTest, BoundSetDuringAValueHoldsTheWholeValue)
{
  const BoundChangeCase& c = GetParam();
  connect();
  served->setMaxValueWeight(c.firstBound);
  sendWrite("[{},{},\n");
  EXPECT_TRUE(messages().empty());
  served->setMaxValueWeight(c.secondBound);
  // some 40 KB once parsed
  sendWrite(emptyObjects(50).substr(1) + "\n7\n");
  EXPECT_EQ(c.expected, messages());
}

INSTANTIATE_TEST_SUITE_P(Bounds, JsonBoundChangeTest, ::testing::Values(
  BoundChangeCase{ "RaisedBelowTheValue", 8000, 20000, { "ERR JsonObject 15", "7" } },
  BoundChangeCase{ "LoweredBelowTheValue", 100000, 20000, { "ERR JsonObject 15", "7" } },
  BoundChangeCase{ "RaisedAboveTheValue", 8000, 100000, { emptyObjects(52), "7" } }));

TEST_F(JsonCommTest, RefusalNamesTheBoundAndCommentsAreNoPlainJson)
{
  std::vector<ErrorPtr> errors;
  connect();
  served->setMessageHandler([&](ErrorPtr error, JsonObjectPtr) { errors.push_back(error); });
  served->setMaxValueWeight(10000);
  sendWrite(emptyObjects(100) + "\n[1,/*\"*/2]\n");
  ASSERT_EQ(2u, errors.size());
  ASSERT_TRUE(Error::isError(errors[0], JsonError::domain(), json_tokener_error_size)) << Error::text(errors[0]);
  EXPECT_EQ("more than 10000 bytes once parsed", errors[0]->message());
  // a double quote in a comment could hide what follows from the weight
  EXPECT_TRUE(Error::isError(errors[1], JsonError::domain(), json_tokener_error_parse_unexpected))
    << Error::text(errors[1]);
}

} // namespace
