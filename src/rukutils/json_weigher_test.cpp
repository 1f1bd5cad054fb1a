// JsonWeigher against json-c itself: for every shape of text, the weight covers what parsing takes of
// the heap (as the heap meter sees it, where the build has one), fed whole or piece by piece, and the
// weight of pieces is that of the whole text.

#include "rukutils/json_weigher.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include <json-c/json_tokener.h>

#include <gtest/gtest.h>

#include "heap_meter.hpp"
#include "rukutils/json_object.hpp"

using namespace ruk;

namespace {

/// The heap that parsing a text takes on this thread, metered: what the parsed value holds and the most
/// held at once while parsing. Only where HeapMeter::available.
struct ParseHeap
{
  static ParseHeap of(const std::string& text)
  {
    ParseHeap heap;
    EXPECT_TRUE(HeapMeter::start()) << "AddressSanitizer took no allocator hooks";
    JsonObjectPtr value = JsonObject::parseText(text.data(), static_cast<ssize_t>(text.size()));
    heap.tree = HeapMeter::current();
    value.reset();
    HeapMeter::stop();
    heap.peak = HeapMeter::peak();
    return heap;
  }

  size_t tree = 0;   // what the parsed value holds
  size_t peak = 0;   // the most held at once while parsing
};

size_t weightOf(const std::string& text)
{
  return JsonObject::weigh(text.data(), text.size(), SIZE_MAX - 1);
}

std::string repeated(const std::string& item, size_t count, const std::string& open, const std::string& close)
{
  std::string text = open;
  for (size_t i = 0; i < count; i++) {
    if (i) text += ',';
    text += item;
  }
  return text + close;
}

/// Members "0" to "count - 1" of the value.
std::string members(size_t count, const std::string& value)
{
  std::string text = "{";
  for (size_t i = 0; i < count; i++) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + value;
  return text + "}";
}

/// An object of count members named by their number, each name padded to nameLength characters.
std::string membersOfLongNames(size_t count, size_t nameLength)
{
  std::string text = "{";
  for (size_t i = 0; i < count; i++) {
    const std::string number = std::to_string(i);
    text += (i ? ",\"" : "\"") + std::string(nameLength - number.size(), 'n') + number + "\":0";
  }
  return text + "}";
}

std::string nested(size_t depth, bool objects)
{
  std::string text;
  for (size_t i = 0; i < depth; i++) text += objects ? "{\"a\":" : "[";
  text += objects ? "0" : "";
  for (size_t i = 0; i < depth; i++) text += objects ? "}" : "]";
  return text;
}

struct WeightCase
{
  const char* name;
  std::string text;
  bool builtWhole = true;   // false: the parser builds less than the text shows (it stops early, escapes
                            // shorten strings, a repeated name replaces a member)
};

void PrintTo(const WeightCase& c, std::ostream* os) { *os << c.name; }

class JsonWeightTest : public ::testing::TestWithParam<WeightCase> {};

TEST_P(JsonWeightTest, ParsingNeverTakesMoreThanTheWeight)
{
  const WeightCase& c = GetParam();
  const size_t weight = JsonObject::weigh(c.text.data(), c.text.size(), SIZE_MAX - 1);
  ASSERT_NE(JsonObject::notPlainJson, weight);
  if (!HeapMeter::available) GTEST_SKIP() << HeapMeter::unavailableReason;
  const ParseHeap heap = ParseHeap::of(c.text);
  EXPECT_LE(heap.tree, weight);
  EXPECT_LE(heap.peak, weight);
  // and close enough that a bound in bytes still takes what it should: at most what the tokener's
  // token buffer and the outgrown tables may take on top
  if (c.builtWhole) {
    EXPECT_LE(weight, 3 * heap.peak + 4096) << "peak " << heap.peak;
  }
}

TEST_P(JsonWeightTest, PiecesWeighAsTheWholeText)
{
  const WeightCase& c = GetParam();
  const size_t whole = JsonObject::weigh(c.text.data(), c.text.size(), SIZE_MAX - 1);
  for (size_t pieceLength : { size_t(1), size_t(7), size_t(4096) }) {
    JsonWeigher weigher(SIZE_MAX - 1);
    size_t previous = weigher.weight();
    size_t shrankAt = SIZE_MAX;
    size_t passedAt = SIZE_MAX;
    for (size_t at = 0; at < c.text.size(); at += pieceLength) {
      weigher.add(c.text.data() + at, std::min(pieceLength, c.text.size() - at));
      const size_t weight = weigher.weight();
      if (weight < previous && shrankAt == SIZE_MAX) shrankAt = at;
      if (weight > whole && passedAt == SIZE_MAX) passedAt = at;
      previous = weight;
    }
    EXPECT_EQ(SIZE_MAX, shrankAt) << "pieces of " << pieceLength;
    EXPECT_EQ(SIZE_MAX, passedAt) << "pieces of " << pieceLength;
    EXPECT_EQ(whole, weigher.weightAtEnd()) << "pieces of " << pieceLength;
  }
}

// What a connection's parser does with a value that arrives in pieces: after each piece, the heap it
// has taken is within the weight of the pieces so far.
TEST_P(JsonWeightTest, ParserFedInPiecesStaysWithinTheirWeight)
{
  const WeightCase& c = GetParam();
  if (!HeapMeter::available) GTEST_SKIP() << HeapMeter::unavailableReason;
  const std::string text = c.text + " ";   // a number at the end ends with the line
  ASSERT_TRUE(HeapMeter::start()) << "AddressSanitizer took no allocator hooks";
  for (size_t pieceLength : { size_t(7), size_t(1000) }) {
    HeapMeter::start();
    JsonWeigher weigher(SIZE_MAX - 1);
    struct json_tokener* tokener = json_tokener_new();
    ASSERT_TRUE(tokener);
    json_tokener_set_flags(tokener, JSON_TOKENER_VALIDATE_UTF8);
    struct json_object* value = nullptr;
    size_t passedAt = SIZE_MAX;
    for (size_t at = 0; at < text.size(); at += pieceLength) {
      const size_t length = std::min(pieceLength, text.size() - at);
      weigher.add(text.data() + at, length);
      value = json_tokener_parse_ex(tokener, text.data() + at, static_cast<int>(length));
      if (HeapMeter::peak() > weigher.weight() && passedAt == SIZE_MAX) passedAt = at;
      if (json_tokener_get_error(tokener) != json_tokener_continue) break;
    }
    HeapMeter::stop();
    json_object_put(value);
    json_tokener_free(tokener);
    EXPECT_EQ(SIZE_MAX, passedAt) << "pieces of " << pieceLength << ": peak " << HeapMeter::peak() << ", weight "
      << weigher.weight();
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, JsonWeightTest, ::testing::Values(
  WeightCase{"EmptyText", ""},
  WeightCase{"EmptyObject", "{}"},
  WeightCase{"EmptyArray", "[]"},
  WeightCase{"EmptyObjects", repeated("{}", 4000, "[", "]")},
  WeightCase{"EmptyArrays", repeated("[]", 4000, "[", "]")},
  WeightCase{"EmptyObjectsAsMembers", members(2000, "{}")},
  WeightCase{"ZerosOnEachSideOfSlotGrowth", "[" + repeated("0", 31, "[", "]") + "," + repeated("0", 32, "[", "]") +
    "," + repeated("0", 33, "[", "]") + "]"},
  WeightCase{"Zeros", repeated("0", 20000, "[", "]")},
  WeightCase{"Literals", repeated("true,false,null", 3000, "[", "]")},
  WeightCase{"NumbersWithFractions", repeated("-1.25e-3", 5000, "[", "]")},
  WeightCase{"NumbersNotInt64", repeated("123456789012345678901234567890", 1000, "[", "]")},
  WeightCase{"ObjectsAroundTableGrowth", "[" + members(10, "0") + "," + members(11, "0") + "," + members(12, "0") +
    "," + members(22, "0") + "," + members(23, "0") + "]"},
  WeightCase{"ObjectOfManyMembers", members(20000, "0")},
  WeightCase{"ManyMembersOfLongNames", "{\"" + std::string(100, 'n') + "\":1," +
    members(3000, "\"" + std::string(40, 'v') + "\"").substr(1)},
  // names take more than the members' values and table entries together
  WeightCase{"MembersOfLongNames", membersOfLongNames(2000, 150)},
  WeightCase{"ShortStrings", repeated("\"\"", 10000, "[", "]")},
  WeightCase{"LongString", "\"" + std::string(200000, 's') + "\""},
  WeightCase{"LongStrings", repeated("\"" + std::string(5000, 's') + "\"", 40, "[", "]")},
  WeightCase{"LongEscapedString", "\"" + repeated("\\u00e4\\n", 20000, "", "") + "\"", false},
  WeightCase{"LongMemberName", "{\"" + std::string(100000, 'k') + "\":{\"" + std::string(100000, 'k') + "\":[]}}"},
  WeightCase{"LongNumber", std::string(100000, '7')},
  // a string ends at a quote after an even run of backslashes: taken as escaped, it would hide the
  // values that follow
  WeightCase{"EvenBackslashesEndTheString", R"(["\\\\",)" + repeated("{}", 1000, "", "]")},
  WeightCase{"DelimitersInStrings", repeated(R"("a,b", "{[:]}", "\"x\"", "\\", "\\\"")", 500, "[", "]")},
  WeightCase{"UnterminatedString", R"(["abc, 1, 2)", false},
  WeightCase{"ArraysAtTheDepthLimit", nested(32, false)},
  WeightCase{"ObjectsAtTheDepthLimit", nested(31, true)},
  WeightCase{"ArraysPastTheDepthLimit", nested(33, false) + repeated("{}", 3000, "[", "]"), false},
  WeightCase{"ObjectsPastTheDepthLimit", nested(40, true), false},
  WeightCase{"NestingBelowTheLimitRepeated", repeated(nested(31, false), 300, "[", "]")},
  WeightCase{"DuplicateNames", repeated("\"a\":{}", 1000, "{", "}"), false},
  // the parser builds nothing after the first value, and what follows it weighs nothing
  WeightCase{"FirstValueAndGarbage", "{}" + repeated("{}", 1000, "[", "]")},
  WeightCase{"CutOff", repeated("{}", 1000, "[", ""), false},
  WeightCase{"StationDocument", R"({"status":"ok","body":{"devices":[{"_id":"12:34:56:78:9a:bc","type":"NAMain",)"
    R"("dashboard_data":{"time_utc":1555677739,"Temperature":23.7,"CO2":967,"Humidity":41,"Noise":42,)"
    R"("Pressure":1017.8,"temp_trend":"stable"},"modules":[{"_id":"12:34:56:11:22:33","type":"NAModule1",)"
    R"("battery_percent":74,"dashboard_data":{"Temperature":8.2,"Humidity":77}}]}],"user":{"mail":"a@b.c"}}})"}),
  [](const ::testing::TestParamInfo<WeightCase>& info) { return std::string(info.param.name); });

// An array's slots double when an element fills them: one element more must weigh at least what it
// adds to the heap, at the element that fills the slots and beside it.
TEST(JsonWeigherTest, SlotGrowthIsWeighedAtTheElementThatFillsTheSlots)
{
  if (!HeapMeter::available) GTEST_SKIP() << HeapMeter::unavailableReason;
  for (size_t count : { 31, 32, 33, 63, 64, 65 }) {
    const std::string before = repeated("0", count - 1, "[", "]");
    const std::string after = repeated("0", count, "[", "]");
    const size_t heapBefore = ParseHeap::of(before).peak;
    const size_t heapAfter = ParseHeap::of(after).peak;
    ASSERT_GE(heapAfter, heapBefore) << count << " elements";
    EXPECT_GE(weightOf(after) - weightOf(before), heapAfter - heapBefore) << count << " elements";
  }
}

TEST(JsonWeigherTest, WeighingStopsSoonAfterTheLimit)
{
  const std::string text = repeated("{}", 1000, "[", "]");
  const size_t past = JsonObject::weigh(text.data(), text.size(), 10000);
  EXPECT_GT(past, 10000u);
  EXPECT_LT(past, 12000u);
  EXPECT_GT(weightOf(text), 2 * past);
}

TEST(JsonWeigherTest, CommentsAndSingleQuotesAreNoPlainJson)
{
  // the parser takes these forms, and a double quote within them would hide the zeros from the weight
  for (const char* lenient : { R"([/*"*/0,0,0])", R"(['"',0,0,0])", R"({'a':1})", "[1//\"\n,0]", "[0/**/]" }) {
    const std::string text = lenient;
    EXPECT_EQ(JsonObject::notPlainJson, JsonObject::weigh(text.data(), text.size(), 100000)) << text;
    EXPECT_TRUE(JsonObject::parseText(text.data(), static_cast<ssize_t>(text.size()))) << text;
  }
  // within a string they are text
  const std::string text = R"(["/*'//", "'"])";
  EXPECT_NE(JsonObject::notPlainJson, JsonObject::weigh(text.data(), text.size(), 100000));
}

TEST(JsonWeigherTest, RefusalNamesTheLimitOrThatTheTextIsNoPlainJson)
{
  const std::string text = repeated("{}", 100, "[", "]");
  JsonWeigher within(weightOf(text));
  within.add(text.data(), text.size());
  EXPECT_FALSE(within.refusal());
  JsonWeigher over(weightOf(text) - 1);
  over.add(text.data(), text.size());
  ErrorPtr refused = over.refusal();
  ASSERT_TRUE(Error::isError(refused, JsonError::domain(), json_tokener_error_size)) << Error::text(refused);
  EXPECT_EQ("more than " + std::to_string(weightOf(text) - 1) + " bytes once parsed", refused->message());
  JsonWeigher lenient(100000);
  lenient.add("[/**/]", 6);
  refused = lenient.refusal();
  ASSERT_TRUE(Error::isError(refused, JsonError::domain(), json_tokener_error_parse_unexpected))
    << Error::text(refused);
  EXPECT_EQ("no plain JSON", refused->message());
}

// A limit changed between pieces holds the text from then on; one raised only after weighing stopped
// at the old limit leaves the text refused, as the rest of that piece was never weighed.
TEST(JsonWeigherTest, LimitChangedBetweenPiecesHoldsTheWholeText)
{
  const std::string head = "[{},{},";
  const std::string tail = repeated("{}", 100, "", "]");
  const size_t whole = weightOf(head + tail);
  JsonWeigher raised(weightOf(head) + 1);
  raised.add(head.data(), head.size());
  EXPECT_FALSE(raised.refusal());
  raised.setLimit(whole - 1);
  raised.add(tail.data(), tail.size());
  EXPECT_TRUE(Error::isError(raised.refusal(), JsonError::domain(), json_tokener_error_size));
  raised.setLimit(whole);
  EXPECT_TRUE(Error::isError(raised.refusal(), JsonError::domain(), json_tokener_error_size));
  JsonWeigher lowered(whole);
  lowered.add(head.data(), head.size());
  lowered.setLimit(weightOf(head) - 1);
  EXPECT_TRUE(Error::isError(lowered.refusal(), JsonError::domain(), json_tokener_error_size));
}

} // namespace
