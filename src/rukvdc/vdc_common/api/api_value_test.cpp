// API values in both encodings: typed access, text conversions, objects and arrays, copies between
// encodings, log descriptions with masked secrets, and trees too deep to walk recursively.

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"

using namespace ruk;

namespace {

// Bundles one of the two ApiValue implementations so that each parameterised test runs once per
// encoding. `make` yields a fresh root, and every node of a test tree is then grown from it
// through newValue and the factories.
struct Encoding
{
  const char* name;
  ApiValuePtr (*make)();
  // Tests also compare this function pointer against isPbuf to pick the expectations that differ
  // between the encodings.
  bool (*holds)(const ApiValuePtr&);   // whether a value is of this encoding
};

// Roots made here serve as factories or as assignFrom targets; tests take real values from them
// through newValue and the new... factories.
ApiValuePtr makePbuf() { return ApiValuePtr(new PbufApiValue()); }
ApiValuePtr makeJson() { return ApiValuePtr(new JsonApiValue()); }
// dynamic_cast gives null for the other implementation, so these tell the encodings apart at run
// time; an empty pointer also gives false.
bool isPbuf(const ApiValuePtr& v) { return dynamic_cast<PbufApiValue*>(v.get()) != nullptr; }
bool isJson(const ApiValuePtr& v) { return dynamic_cast<JsonApiValue*>(v.get()) != nullptr; }

// The name is both the printed parameter and the prefix of each generated test name.
const Encoding pbufEncoding{ "pbuf", makePbuf, isPbuf };
const Encoding jsonEncoding{ "json", makeJson, isJson };
// Its order is the order in which ValuesIn and Combine instantiate the cases.
const Encoding encodings[] = { pbufEncoding, jsonEncoding };

// gtest finds this PrintTo by argument-dependent lookup and prints the encoding by name instead of
// as raw bytes.
void PrintTo(const Encoding& e, std::ostream* os) { *os << e.name; }

class EncodingTest : public ::testing::TestWithParam<Encoding>
{
protected:
  // Each call makes a new root, so two calls give unrelated trees.
  ApiValuePtr root() { return GetParam().make(); }
};

// Names each instantiated EncodingTest after its encoding, e.g. "pbuf"; gtest accepts only
// letters, digits and underscores here, which both names satisfy.
std::string encodingName(const ::testing::TestParamInfo<Encoding>& info)
{
  return info.param.name;
}

// Walks the members with the cursor API and joins their names, each followed by ";", so members a
// and b give "a;b;". A value without members gives "", as ScalarRefusesMembers expects.
std::string members(ApiValuePtr object)
{
  std::string names;
  std::string key;
  ApiValuePtr value;
  // Rewinding first makes the walk start at the first member even if an earlier walk left the
  // cursor part way through.
  object->rewindMembers();
  while (object->nextMember(key, value)) names += key + ";";
  return names;
}

// MARK: - each kind: set, read back, render

struct KindCase
{
  const char* name;
  ValueKind kind;
  // Runs on a value just made by newValue(kind); the null, object and array cases set nothing, so
  // they check empty content.
  std::function<void(ApiValuePtr)> set;
  const char* text;          // stringValue
  // Expected description(): strings are quoted and escaped, binary is shown as hex, and an empty
  // object or array renders with two spaces inside its brackets.
  const char* description;
  int64_t int64Pbuf;   // the native form reads no number from a bool, JSON reads 1
  int64_t int64Json;   // a JSON integer is signed: the largest unsigned value reads as -1
  bool boolean;        // not checked for texts, which JSON reads as true when not empty
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// Each case runs in both encodings, so ten cases give twenty tests. Uint64Max shows the split: the
// native form clamps the read to INT64_MAX, while JSON reads -1.
const KindCase kindCases[] = {
  { "Null", apiValueNull, [](ApiValuePtr) {}, "", "null", 0, 0, false },
  { "BoolTrue", apiValueBool, [](ApiValuePtr v) { v->setBoolValue(true); }, "true", "true", 0, 1, true },
  { "BoolFalse", apiValueBool, [](ApiValuePtr v) { v->setBoolValue(false); }, "false", "false", 0, 0, false },
  { "Int64Negative", apiValueInt64, [](ApiValuePtr v) { v->setInt64Value(-42); }, "-42", "-42", -42, -42, true },
  { "Uint64Max", apiValueUint64, [](ApiValuePtr v) { v->setUint64Value(UINT64_MAX); },
    "18446744073709551615", "18446744073709551615", INT64_MAX, -1, true },
  { "DoubleSixDecimals", apiValueDouble, [](ApiValuePtr v) { v->setDoubleValue(1.5); }, "1.500000", "1.500000", 1,
    1, true },
  { "String", apiValueString, [](ApiValuePtr v) { v->setStringValue("a\"b"); }, "a\"b", "\"a\\\"b\"", 0, 0,
    false },
  { "BinaryAsHex", apiValueBinary, [](ApiValuePtr v) { v->setBinaryValue(std::string("\x0a\xff", 2)); }, "0AFF",
    "0AFF", 0, 0, false },
  { "EmptyObject", apiValueObject, [](ApiValuePtr) {}, "<object>", "{  }", 0, 0, false },
  { "EmptyArray", apiValueArray, [](ApiValuePtr) {}, "<array>", "[  ]", 0, 0, false },
};

// The parameter is a pair of encoding and case, filled by Combine below.
class KindTest : public ::testing::TestWithParam<std::tuple<Encoding, KindCase>> {};

TEST_P(KindTest, SetsReadsAndRenders)
{
  const Encoding& encoding = std::get<0>(GetParam());
  const KindCase& c = std::get<1>(GetParam());
  // newValue on a fresh root gives the requested kind in that encoding; the case's content is then
  // set into it.
  ApiValuePtr value = encoding.make()->newValue(c.kind);
  c.set(value);
  EXPECT_EQ(value->getType(), c.kind);
  EXPECT_EQ(value->stringValue(), c.text);
  // stringLength must match stringValue, e.g. 20 for "18446744073709551615".
  EXPECT_EQ(value->stringLength(), std::string(c.text).size());
  EXPECT_EQ(value->description(), c.description);
  // Picks the int64 column by comparing the encoding's holds pointer.
  EXPECT_EQ(value->int64Value(), encoding.holds == isPbuf ? c.int64Pbuf : c.int64Json);
  if (c.kind != apiValueString && c.kind != apiValueBinary) {
    EXPECT_EQ(value->boolValue(), c.boolean);
  }
}

// Combine crosses every encoding with every case; the lambda names each test by both, e.g.
// "pbuf_BoolTrue".
INSTANTIATE_TEST_SUITE_P(ApiValueKinds, KindTest, ::testing::Combine(::testing::ValuesIn(encodings), ::testing::ValuesIn(kindCases)),
  [](const ::testing::TestParamInfo<KindTest::ParamType>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
  });

// MARK: - text into the current type

struct TextCase
{
  const char* name;
  ValueKind kind;
  const char* text;
  // The expected return of setStringValue.
  bool accepted;
  const char* readBack;   // stringValue afterwards; the value starts as 7 / true / 7.0
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Bool texts show that only a few texts read false ("No", "0", "", "FALSE"), while "off" and "
// false" with a leading blank read true. Integer texts take the leading number, refuse a text
// without one, and clamp or wrap beyond the range. Null, object and array refuse any text.
const TextCase textCases[] = {
  { "BoolNoIsFalse", apiValueBool, "No", true, "false" },
  { "BoolZeroIsFalse", apiValueBool, "0", true, "false" },
  { "BoolEmptyIsFalse", apiValueBool, "", true, "false" },
  { "BoolUpperFalseIsFalse", apiValueBool, "FALSE", true, "false" },
  { "BoolTwoIsTrue", apiValueBool, "2", true, "true" },
  { "BoolYesIsTrue", apiValueBool, "yes", true, "true" },
  { "BoolOffIsTrue", apiValueBool, "off", true, "true" },
  { "BoolBlankFalseIsTrue", apiValueBool, " false", true, "true" },
  { "Int64TrailingTextIgnored", apiValueInt64, "12abc", true, "12" },
  { "Int64NoNumberKeepsValue", apiValueInt64, "abc", false, "7" },
  { "Int64LeadingBlank", apiValueInt64, " -1", true, "-1" },
  { "Int64BeyondRangeClamps", apiValueInt64, "99999999999999999999", true, "9223372036854775807" },
  { "Uint64MinusOneWraps", apiValueUint64, "-1", true, "18446744073709551615" },
  { "Uint64NoNumber", apiValueUint64, "x", false, "7" },
  { "DoubleParsed", apiValueDouble, "2.25e1", true, "22.500000" },
  { "DoubleNoNumber", apiValueDouble, "--", false, "7.000000" },
  { "NullRefuses", apiValueNull, "5", false, "" },
  { "ObjectRefuses", apiValueObject, "5", false, "<object>" },
  { "ArrayRefuses", apiValueArray, "5", false, "<array>" },
  { "StringTakesText", apiValueString, "x y", true, "x y" },
};

class TextTest : public ::testing::TestWithParam<std::tuple<Encoding, TextCase>> {};

TEST_P(TextTest, ConvertsIntoCurrentType)
{
  const Encoding& encoding = std::get<0>(GetParam());
  const TextCase& c = std::get<1>(GetParam());
  // Non-zero start values (7, true, 7.0) let a refused text show that the old value survives,
  // which a zero default would hide.
  ApiValuePtr value = encoding.make()->newValue(c.kind);
  if (c.kind == apiValueBool) value->setBoolValue(true);
  if (c.kind == apiValueInt64) value->setInt64Value(7);
  if (c.kind == apiValueUint64) value->setUint64Value(7);
  if (c.kind == apiValueDouble) value->setDoubleValue(7);
  // Checks both what setStringValue reports and what it left behind.
  EXPECT_EQ(value->setStringValue(c.text), c.accepted);
  EXPECT_EQ(value->stringValue(), c.readBack);
  // The text is parsed into the current type, so the type never changes, even when the text is
  // refused.
  EXPECT_EQ(value->getType(), c.kind);
}

INSTANTIATE_TEST_SUITE_P(ApiValueTexts, TextTest, ::testing::Combine(::testing::ValuesIn(encodings), ::testing::ValuesIn(textCases)),
  [](const ::testing::TestParamInfo<TextTest::ParamType>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
  });

// MARK: - reads of the native form by held kind

struct HeldCase
{
  const char* name;
  // Builds the value under test from a native root; the remaining fields are the expected reads of
  // each accessor.
  std::function<ApiValuePtr(ApiValuePtr)> make;
  uint64_t uint64;
  int64_t int64;
  double dbl;
  bool boolean;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

// NaN never compares equal to itself, so cases holding it are checked with isnan instead.
const double notANumber = std::numeric_limits<double>::quiet_NaN();

// The native form reads numbers only from numeric kinds. Negative values read 0 as unsigned, and
// doubles truncate towards zero and clamp. Uint64TopBitCleared shows 0x8000000000000005 read as
// signed 5 and as double 5.0 while the unsigned read stays intact. Bool and string read no number.
const HeldCase heldCases[] = {
  { "NegativeInt64ReadsZeroUnsigned", [](ApiValuePtr r) { return r->newInt64(-5); }, 0, -5, -5.0, true },
  { "DoubleTruncates", [](ApiValuePtr r) { return r->newDouble(2.7); }, 2, 2, 2.7, true },
  { "SmallDoubleIsFalse", [](ApiValuePtr r) { return r->newDouble(0.4); }, 0, 0, 0.4, false },
  { "NegativeDoubleTruncatesTowardsZero", [](ApiValuePtr r) { return r->newDouble(-2.7); }, 0, -2, -2.7, true },
  { "NaNReadsZero", [](ApiValuePtr r) { return r->newDouble(notANumber); }, 0, 0, notANumber, false },
  { "HugeDoubleClamps", [](ApiValuePtr r) { return r->newDouble(1e300); }, UINT64_MAX, INT64_MAX, 1e300, true },
  { "HugeNegativeDoubleClamps", [](ApiValuePtr r) { return r->newDouble(-1e300); }, 0, INT64_MIN, -1e300, true },
  { "InfinityClamps", [](ApiValuePtr r) { return r->newDouble(HUGE_VAL); }, UINT64_MAX, INT64_MAX, HUGE_VAL, true },
  { "Uint64TopBitCleared", [](ApiValuePtr r) { return r->newUint64(0x8000000000000005ull); }, 0x8000000000000005ull,
    5, 5.0, true },
  { "BoolReadsNoNumber", [](ApiValuePtr r) { return r->newBool(true); }, 0, 0, 0.0, true },
  { "StringReadsNoNumber", [](ApiValuePtr r) { return r->newString("12"); }, 0, 0, 0.0, false },
  { "Uint64IgnoresInt64Setter",
    [](ApiValuePtr r) {
      // An unsigned value given an int64 setter: the native form ignores a setter of another kind,
      // so every read gives 0 or false.
      ApiValuePtr v = r->newValue(apiValueUint64);
      v->setInt64Value(9);
      return v;
    },
    0, 0, 0.0, false },
};

// Only the native form runs these cases, since JSON reads differ (e.g. a bool reads 1 in
// KindCase).
class PbufHeldTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(PbufHeldTest, ReadsHeldKind)
{
  ApiValuePtr value = GetParam().make(makePbuf());
  EXPECT_EQ(value->uint64Value(), GetParam().uint64);
  EXPECT_EQ(value->int64Value(), GetParam().int64);
  // NaN needs isnan, since EXPECT_DOUBLE_EQ would fail on NaN.
  if (std::isnan(GetParam().dbl)) EXPECT_TRUE(std::isnan(value->doubleValue()));
  else EXPECT_DOUBLE_EQ(value->doubleValue(), GetParam().dbl);
  EXPECT_EQ(value->boolValue(), GetParam().boolean);
}

INSTANTIATE_TEST_SUITE_P(PbufReads, PbufHeldTest, ::testing::ValuesIn(heldCases),
  [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// The native form decodes text into binary as hex, skipping ":" and taking either letter case. It
// renders back as upper-case hex without separators, "0AFF".
TEST(PbufApiValue, BinaryFromTextIsHexDecoded)
{
  ApiValuePtr value = makePbuf()->newValue(apiValueBinary);
  EXPECT_TRUE(value->setStringValue("0A:ff"));
  EXPECT_EQ(value->binaryValue(), std::string("\x0a\xff", 2));
  EXPECT_EQ(value->stringValue(), "0AFF");
}

// setType with the same type keeps the 5; a different type clears the content, so the native value
// holds nothing and reads 0.
TEST(PbufApiValue, SetTypeClearsAndSameTypeKeeps)
{
  ApiValuePtr value = makePbuf()->newInt64(5);
  value->setType(apiValueInt64);
  EXPECT_EQ(value->int64Value(), 5);
  value->setType(apiValueUint64);
  // heldKind belongs to PbufApiValue, and the static_cast is sound because makePbuf made this
  // value.
  EXPECT_EQ(static_cast<PbufApiValue*>(value.get())->heldKind(), apiValueNull);
  EXPECT_EQ(value->uint64Value(), 0u);
}

// A native copy of a native value gets its own member map but shares the member values. A member
// added to inner after the copy shows through the copy, while a member added to the copy stays out
// of the source.
TEST(PbufApiValue, CopyOfNativeValueSharesMembers)
{
  ApiValuePtr source = makePbuf()->newObject();
  ApiValuePtr inner = source->newObject();
  source->add("inner", inner);
  ApiValuePtr copy = source->newNull();
  copy->assignFrom(source);
  inner->add("late", inner->newBool(true));
  // The copy's member is the very same object, not an equal one.
  EXPECT_EQ(copy->get("inner"), inner);
  EXPECT_TRUE(copy->get("inner")->get("late"));
  // the member maps themselves are separate
  copy->add("onlyInCopy", copy->newNull());
  EXPECT_FALSE(source->get("onlyInCopy"));
}

// The cursor must carry on when the member just returned is deleted and another is added during
// the walk.
TEST(PbufApiValue, MemberCursorSurvivesChangesDuringIteration)
{
  ApiValuePtr object = makePbuf()->newObject();
  for (const char* name : { "a", "b", "c", "d" }) object->add(name, object->newNull());
  std::string seen;
  std::string key;
  ApiValuePtr value;
  object->rewindMembers();
  while (object->nextMember(key, value)) {
    seen += key;
    object->del(key);
    // "bb" sorts between "b" and "c", so the native form, which keeps members sorted, reaches it
    // next.
    if (key == "b") object->add("bb", object->newNull());
  }
  // a, b, bb, c, d in name order: each member once, and the one added mid-walk included.
  EXPECT_EQ(seen, "abbbcd");
}

TEST(PbufApiValue, LargeObjectFilledOutOfOrderReadsInNameOrder)
{
  // beyond a few dozen members, members added out of name order are put in order when next read
  ApiValuePtr object = makePbuf()->newObject();
  // 300 members is well beyond the few dozen that the comment above names.
  const int count = 300;
  // Names 1000 to 1299 all have four digits, so their text order equals their numeric order.
  auto name = [](int i) { return std::to_string(1000 + i); };
  // Adding in reverse puts every member out of order.
  for (int i = count - 1; i >= 0; i--) object->add(name(i), object->newInt64(i));
  object->add(name(7), object->newInt64(-7));       // a later value of the same name replaces the first
  // This get is the read that puts the pending members in order; the adds after it make the object
  // unsorted again.
  ASSERT_TRUE(object->get(name(7)));
  EXPECT_EQ(object->get(name(7))->int64Value(), -7);
  object->add(name(3), object->newInt64(-3));       // out of order again after a read
  // A delete and re-add of the same name must leave one member with the new value.
  object->del(name(5));
  object->add(name(5), object->newInt64(-5));
  std::vector<std::string> keys;
  std::string key;
  ApiValuePtr value;
  object->rewindMembers();
  while (object->nextMember(key, value)) {
    keys.push_back(key);
    if (key == name(3) || key == name(5) || key == name(7)) {
      // substr(1) drops the leading "1", so "1007" gives 7 and the expected value is -7.
      EXPECT_EQ(value->int64Value(), -std::stoi(key.substr(1)));
    }
  }
  // Still exactly 300 members: neither the replacing add nor the re-add made a duplicate.
  ASSERT_EQ(keys.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; i++) EXPECT_EQ(keys[static_cast<size_t>(i)], name(i));
  // a copy taken while members wait to be put in order reads the same
  object->add(name(0), object->newInt64(-1000));
  ApiValuePtr copy = object->newNull();
  copy->assignFrom(object);
  ASSERT_TRUE(copy->get(name(0)));
  EXPECT_EQ(copy->get(name(0))->int64Value(), -1000);
}

// MARK: - the JSON form

TEST(JsonApiValue, SettersReplaceJsonAndKeepType)
{
  // A JSON setter replaces the wrapped JSON, yet getType stays string, so the int64 reads back as
  // the text "5".
  ApiValuePtr value = makeJson()->newValue(apiValueString);
  value->setInt64Value(5);
  EXPECT_EQ(value->getType(), apiValueString);
  EXPECT_EQ(value->stringValue(), "5");
}

TEST(JsonApiValue, BinaryIsHeldAsUpperCaseHexString)
{
  // The JSON pointer type gives access to jsonObject(), the wrapped JSON node.
  JsonApiValuePtr value(new JsonApiValue());
  value->setType(apiValueBinary);
  value->setBinaryValue(std::string("\x01\xab", 2));
  // Binary is held as an upper-case hex string, "01AB" for bytes 01 and AB.
  EXPECT_EQ(value->jsonObject()->stringValue(), "01AB");
  EXPECT_EQ(value->binaryValue(), std::string("\x01\xab", 2));
  // Text set on a JSON binary is kept as given, so stringValue returns "0a:ff" unchanged while
  // binaryValue decodes it; the native form instead renders "0AFF".
  value->setStringValue("0a:ff");
  EXPECT_EQ(value->stringValue(), "0a:ff");
  EXPECT_EQ(value->binaryValue(), std::string("\x0a\xff", 2));
}

TEST(JsonApiValue, TypeFollowsWrappedJson)
{
  struct { const char* text; ValueKind kind; } cases[] = {
    { "true", apiValueBool }, { "1.5", apiValueDouble }, { "-3", apiValueInt64 }, { "{}", apiValueObject },
    { "[]", apiValueArray }, { "\"x\"", apiValueString }, { "null", apiValueNull },
  };
  for (const auto& c : cases) {
    // The kind comes from the wrapped JSON: "1.5" gives a double and "-3" a signed integer.
    ApiValuePtr value = JsonApiValue::newValueFromJson(JsonObject::parseText(c.text));
    EXPECT_EQ(value->getType(), c.kind) << c.text;
  }
  EXPECT_TRUE(JsonApiValue::newValueFromJson(JsonObject::newNull())->isNull());
}

// JSON integer reads of doubles follow the same rules as int64FromDouble: NaN gives 0, ±1e300
// clamp to the limits, and -2.7 truncates to -2.
TEST(JsonApiValue, NonFiniteAndHugeDoublesReadAsDefinedIntegers)
{
  EXPECT_EQ(makeJson()->newDouble(notANumber)->int64Value(), 0);
  EXPECT_EQ(makeJson()->newDouble(-1e300)->int64Value(), INT64_MIN);
  EXPECT_EQ(JsonApiValue::newValueFromJson(JsonObject::parseText("1e300"))->int64Value(), INT64_MAX);
  EXPECT_EQ(makeJson()->newDouble(-2.7)->int64Value(), -2);
}

// Within JSON, assignFrom shares the wrapped node, so a member added to the source after the copy
// shows in the copy, unlike the cross-encoding copy below.
TEST(JsonApiValue, CopyOfJsonValueSharesNode)
{
  ApiValuePtr source = makeJson()->newObject();
  ApiValuePtr copy = makeJson();
  copy->assignFrom(source);
  source->add("x", source->newInt64(1));
  EXPECT_EQ(copy->getType(), apiValueObject);
  ASSERT_TRUE(copy->get("x"));
  EXPECT_EQ(copy->get("x")->int64Value(), 1);
}

TEST(JsonApiValue, ElementsAndMembersHoldingNull)
{
  ApiValuePtr array = makeJson()->newArray();
  array->appendElement(array->newNull());
  EXPECT_EQ(array->elementCount(), 1);
  // Reading past the end gives a present null value rather than an empty pointer.
  ApiValuePtr absent = array->elementAt(5);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->isNull());
  ApiValuePtr object = makeJson()->newObject();
  object->add("n", object->newNull());
  // A member holding null is found, while a missing member gives an empty pointer.
  ASSERT_TRUE(object->get("n"));
  EXPECT_TRUE(object->get("n")->isNull());
  EXPECT_FALSE(object->get("missing"));
}

// MARK: - objects and arrays in both encodings

TEST_P(EncodingTest, ObjectAddReplaceGetDelete)
{
  // One add of "a" replaces the other, an empty pointer adds nothing, and deleting a missing name
  // changes nothing, so only "a" with 2 remains.
  ApiValuePtr object = root()->newObject();
  object->add("a", object->newInt64(1));
  object->add("a", object->newInt64(2));
  object->add("b", object->newString("x"));
  object->add("c", ApiValuePtr());
  EXPECT_EQ(object->get("a")->int64Value(), 2);
  EXPECT_FALSE(object->get("c"));
  object->del("b");
  object->del("missing");
  EXPECT_FALSE(object->get("b"));
  EXPECT_EQ(members(object), "a;");
  EXPECT_EQ(object->description(), "{ a:2 }");
}

TEST_P(EncodingTest, AddingEmptyPointerLeavesObjectEmpty)
{
  // newValue(apiValueObject) must behave as newObject does.
  ApiValuePtr object = root()->newValue(apiValueObject);
  object->add("x", ApiValuePtr());
  EXPECT_EQ(members(object), "");
}

// A scalar ignores members and elements without any error.
TEST_P(EncodingTest, ScalarRefusesMembers)
{
  ApiValuePtr scalar = root()->newInt64(3);
  scalar->add("x", scalar->newNull());
  scalar->appendElement(scalar->newNull());
  EXPECT_FALSE(scalar->get("x"));
  EXPECT_EQ(scalar->elementCount(), 0);
  EXPECT_EQ(members(scalar), "");
}

TEST_P(EncodingTest, MemberOrder)
{
  ApiValuePtr object = root()->newObject();
  for (const char* name : { "zeta", "alpha", "mid" }) object->add(name, object->newBool(true));
  // the native form keeps members sorted by name, JSON keeps them as added
  std::string expected = GetParam().holds == isPbuf ? "alpha;mid;zeta;" : "zeta;alpha;mid;";
  EXPECT_EQ(members(object), expected);
}

TEST_P(EncodingTest, ArrayOperations)
{
  ApiValuePtr array = root()->newArray();
  array->appendElement(array->newInt64(1));
  array->appendElement(array->newString("two"));
  // An empty pointer is not appended, so the count stays at two.
  array->appendElement(ApiValuePtr());
  array->setElementAt(0, array->newInt64(10));
  // Setting an empty pointer leaves element 1 as "two".
  array->setElementAt(1, ApiValuePtr());
  EXPECT_EQ(array->elementCount(), 2);
  EXPECT_EQ(array->elementAt(0)->int64Value(), 10);
  EXPECT_EQ(array->elementAt(1)->stringValue(), "two");
  EXPECT_EQ(array->description(), "[ 10, \"two\" ]");
  ApiValuePtr outside = array->elementAt(-1);
  // Either encoding may answer a negative index with an empty pointer or a null value.
  EXPECT_TRUE(!outside || outside->isNull());
}

TEST_P(EncodingTest, ClearEmptiesContentKeepingType)
{
  ApiValuePtr object = root()->newObject();
  object->add("a", object->newNull());
  // clear keeps the object type, so it can still take members afterwards.
  object->clear();
  EXPECT_EQ(object->getType(), apiValueObject);
  EXPECT_EQ(members(object), "");
  object->add("b", object->newNull());
  EXPECT_EQ(members(object), "b;");
  ApiValuePtr number = root()->newInt64(4);
  number->clear();
  // A cleared number reads 0 and keeps its type.
  EXPECT_EQ(number->int64Value(), 0);
  EXPECT_EQ(number->getType(), apiValueInt64);
}

TEST_P(EncodingTest, FactoriesAndTextHelpers)
{
  ApiValuePtr r = root();
  EXPECT_EQ(r->newString(static_cast<const char*>(nullptr))->stringValue(), "");
  EXPECT_EQ(r->newString(static_cast<const char*>(nullptr))->getType(), apiValueString);
  EXPECT_TRUE(r->newNull()->isNull());
  ApiValuePtr text = r->newValue(apiValueString);
  // Exactly five bytes are taken, embedded NUL included.
  EXPECT_TRUE(text->setStringValueOfLength("ab\0cd", 5));
  EXPECT_EQ(text->stringValue(), std::string("ab\0cd", 5));
  // A null pointer with a non-zero length gives "" and still reports success.
  EXPECT_TRUE(text->setStringValueOfLength(nullptr, 3));
  EXPECT_EQ(text->stringValue(), "");
  text->setCStringValue("MiXed");
  EXPECT_EQ(text->lowerCaseStringValue(), "mixed");
  EXPECT_TRUE(text->isType(apiValueString));
}

TEST_P(EncodingTest, BinaryIntoBufferReadsAsBinaryValueDoesUpToItsCapacity)
{
  ApiValuePtr r = root();
  // A three-byte buffer lets the next checks tell a two-byte value from one that overflows the
  // buffer.
  char buffer[3];
  // bytes, and text read as hexadecimal digits, as binaryValue reads them
  EXPECT_EQ(2u, r->newBinary(std::string("\x0a\xff", 2))->binaryValueInto(buffer, sizeof(buffer)));
  EXPECT_EQ(std::string("\x0a\xff", 2), std::string(buffer, 2));
  // Text is hex-decoded, ":" skipped, just as binaryValue does.
  EXPECT_EQ(2u, r->newString("0a:FF")->binaryValueInto(buffer, sizeof(buffer)));
  EXPECT_EQ(std::string("\x0a\xff", 2), std::string(buffer, 2));
  // a longer value fills the buffer
  EXPECT_EQ(3u, r->newBinary(std::string("\x01\x02\x03\x04", 4))->binaryValueInto(buffer, sizeof(buffer)));
  EXPECT_EQ(std::string("\x01\x02\x03", 3), std::string(buffer, 3));
  EXPECT_EQ(3u, r->newString("01020304")->binaryValueInto(buffer, sizeof(buffer)));
  EXPECT_EQ(std::string("\x01\x02\x03", 3), std::string(buffer, 3));
  // A null value writes nothing.
  EXPECT_EQ(0u, r->newNull()->binaryValueInto(buffer, sizeof(buffer)));
}

TEST_P(EncodingTest, SizedAccessorsTruncateAndWiden)
{
  ApiValuePtr r = root();
  ApiValuePtr number = r->newValue(apiValueInt64);
  // Writes widen with sign, so int8 -1 reads back as int64 -1.
  number->setInt8Value(-1);
  EXPECT_EQ(number->int64Value(), -1);
  number->setInt64Value(70000);
  // int16 keeps the low 16 bits: 70000 − 65536 = 4464.
  EXPECT_EQ(number->int16Value(), 4464);
  EXPECT_EQ(number->int32Value(), 70000);
  ApiValuePtr unsignedNumber = r->newValue(apiValueUint64);
  unsignedNumber->setUint32Value(0xFFFFFFFFu);
  EXPECT_EQ(unsignedNumber->uint64Value(), 0xFFFFFFFFull);
  unsignedNumber->setUint64Value(0x1FF);
  // 0x1FF cut to eight bits is 0xFF, while uint16 keeps 0x1FF.
  EXPECT_EQ(unsignedNumber->uint8Value(), 0xFF);
  EXPECT_EQ(unsignedNumber->uint16Value(), 0x1FF);
}

// A tree grown only through factories of existing nodes must stay entirely in the root's encoding.
TEST_P(EncodingTest, TreeBuiltFromValuesKeepsEncoding)
{
  ApiValuePtr top = root()->newObject();
  ApiValuePtr list = top->newArray();
  ApiValuePtr inner = list->newObject();
  inner->add("b", inner->newBinary("\x01"));
  inner->add("d", inner->newDouble(1));
  list->appendElement(inner);
  list->appendElement(list->newUint64(3));
  top->add("list", list);
  top->add("s", top->newString("x"));
  top->add("n", top->newNull());

  // Held in a std::function so that the lambda can call itself for members and elements.
  std::function<void(ApiValuePtr)> check = [&](ApiValuePtr v) {
    ASSERT_TRUE(v);
    // typeid of a reference to a polymorphic object names its dynamic class, shown when a node is
    // of the wrong encoding.
    const ApiValue& held = *v;
    EXPECT_TRUE(GetParam().holds(v)) << typeid(held).name();
    std::string key;
    ApiValuePtr member;
    v->rewindMembers();
    while (v->nextMember(key, member)) check(member);
    for (int i = 0; i < v->elementCount(); i++) check(v->elementAt(i));
  };
  check(top);
  EXPECT_TRUE(GetParam().holds(top->get("list")->elementAt(0)->get("d")));
  // The native form sorts members and renders binary as bare hex, while JSON keeps insertion order
  // and quotes binary.
  EXPECT_EQ(top->description(), GetParam().holds == isPbuf
    ? "{ list:[ { b:01, d:1.000000 }, 3 ], n:null, s:\"x\" }"
    : "{ list:[ { b:\"01\", d:1.000000 }, 3 ], s:\"x\", n:null }");   // JSON keeps binary as a string
}

// MARK: - copies between encodings

TEST_P(EncodingTest, CopiesFromOtherEncodingDeeply)
{
  // The source is built in the other encoding, so assignFrom must convert across implementations.
  const Encoding& other = GetParam().holds == isPbuf ? jsonEncoding : pbufEncoding;
  ApiValuePtr source = other.make()->newObject();
  ApiValuePtr list = source->newArray();
  for (int i = 0; i < 3; i++) list->appendElement(list->newInt64(i));
  source->add("list", list);
  // The zero byte checks that binary survives the conversion with embedded NULs.
  source->add("bin", source->newBinary(std::string("\x00\x7f", 2)));
  source->add("u", source->newUint64(7));
  source->add("f", source->newBool(false));

  ApiValuePtr copy = root();
  copy->assignFrom(source);
  ASSERT_EQ(copy->getType(), apiValueObject);
  ApiValuePtr copiedList = copy->get("list");
  ASSERT_TRUE(copiedList);
  // Converted nodes belong to the target's encoding, down to the elements.
  EXPECT_TRUE(GetParam().holds(copiedList));
  ASSERT_EQ(copiedList->elementCount(), 3);
  EXPECT_EQ(copiedList->elementAt(2)->int64Value(), 2);
  EXPECT_TRUE(GetParam().holds(copiedList->elementAt(2)));
  EXPECT_EQ(copy->get("bin")->binaryValue(), std::string("\x00\x7f", 2));
  EXPECT_EQ(copy->get("u")->uint64Value(), 7u);
  EXPECT_EQ(copy->get("f")->getType(), apiValueBool);
  // a copy, not shared: the source changes alone
  list->appendElement(list->newInt64(3));
  EXPECT_EQ(copiedList->elementCount(), 3);
}

TEST_P(EncodingTest, TakesValuesOfOtherEncoding)
{
  const Encoding& other = GetParam().holds == isPbuf ? jsonEncoding : pbufEncoding;
  ApiValuePtr object = root()->newObject();
  ApiValuePtr foreign = other.make()->newObject();
  foreign->add("k", foreign->newString("v"));
  // Members and elements of the other encoding are accepted and read back; only their content is
  // checked here.
  object->add("m", foreign);
  ApiValuePtr array = root()->newArray();
  array->appendElement(other.make()->newInt64(5));
  array->appendElement(other.make()->newInt64(6));
  array->setElementAt(1, other.make()->newString("six"));
  ASSERT_TRUE(object->get("m"));
  EXPECT_EQ(object->get("m")->get("k")->stringValue(), "v");
  EXPECT_EQ(array->elementAt(0)->int64Value(), 5);
  EXPECT_EQ(array->elementAt(1)->stringValue(), "six");
  EXPECT_EQ(object->description(), "{ m:{ k:\"v\" } }");
}

TEST(ApiValueCopy, JsonArrayOfThreeIntoNativeEnds)
{
  // Parses a three-element JSON array and converts it into the native form, nested object
  // included.
  ApiValuePtr json = JsonApiValue::newValueFromJson(JsonObject::parseText("[1, \"two\", {\"x\": null}]"));
  ApiValuePtr native = makePbuf();
  native->assignFrom(json);
  ASSERT_EQ(native->elementCount(), 3);
  EXPECT_EQ(native->description(), "[ 1, \"two\", { x:null } ]");
}

// MARK: - descriptions

TEST_P(EncodingTest, LongStringAndBinaryAreCut)
{
  ApiValuePtr text = root()->newString(std::string(150, 'a'));
  std::string described = text->description();
  // Strings longer than 100 bytes are cut to 100, with the full length noted inside the quotes.
  EXPECT_EQ(described, "\"" + std::string(100, 'a') + "... (150 bytes)\"");
  // Binary is cut after 20 bytes (40 hex digits); exactly 20 bytes shows whole without a suffix.
  ApiValuePtr bytes = root()->newBinary(std::string(21, '\x5c'));
  std::string hex;
  for (int i = 0; i < 20; i++) hex += "5C";
  EXPECT_EQ(bytes->description(), hex + "... (21 bytes)");
  EXPECT_EQ(root()->newBinary(std::string(20, '\x5c'))->description(), hex);
}

TEST_P(EncodingTest, SecretsAreMaskedInDescriptions)
{
  // Secret keys must be masked even inside an object nested in an array, while other keys such as
  // authScope and expires_in stay visible.
  ApiValuePtr params = root()->newObject();
  params->add("authData", params->newString("s3cret-auth"));
  params->add("authScope", params->newString("read_station"));
  ApiValuePtr tokens = params->newObject();
  tokens->add("access_token", tokens->newString("acc-tok"));
  tokens->add("refresh_token", tokens->newString("ref-tok"));
  tokens->add("client_secret", tokens->newBinary("csec"));
  tokens->add("expires_in", tokens->newInt64(10800));
  ApiValuePtr list = params->newArray();
  list->appendElement(tokens);
  params->add("list", list);
  std::string described = params->description();
  // None of these texts may appear anywhere in the description.
  for (const char* secret : { "s3cret", "acc-tok", "ref-tok", "63736563" }) {
    EXPECT_EQ(described.find(secret), std::string::npos) << secret << " in " << described;
  }
  EXPECT_NE(described.find("authData:***"), std::string::npos) << described;
  EXPECT_NE(described.find("access_token:***"), std::string::npos) << described;
  EXPECT_NE(described.find("refresh_token:***"), std::string::npos) << described;
  EXPECT_NE(described.find("client_secret:***"), std::string::npos) << described;
  EXPECT_NE(described.find("expires_in:10800"), std::string::npos) << described;
  EXPECT_NE(described.find("authScope:\"read_station\""), std::string::npos) << described;
  // only the description masks: the values themselves are intact
  EXPECT_EQ(params->get("authData")->stringValue(), "s3cret-auth");
}

TEST_P(EncodingTest, DescriptionStopsAtDepthLimit)
{
  // 100 levels exceed maxApiValueDepth (64), so the description must stop.
  ApiValuePtr top = root()->newObject();
  ApiValuePtr level = top;
  for (int i = 0; i < 100; i++) {
    ApiValuePtr child = level->newObject();
    level->add("x", child);
    level = child;
  }
  std::string described = top->description();
  std::string expected;
  // 64 opening levels, "..." in place of everything below, then 64 closings.
  for (int i = 0; i < maxApiValueDepth; i++) expected += "{ x:";
  expected += "...";
  for (int i = 0; i < maxApiValueDepth; i++) expected += " }";
  EXPECT_EQ(described, expected);
}

INSTANTIATE_TEST_SUITE_P(ApiValueEncodings, EncodingTest, ::testing::ValuesIn(encodings), encodingName);

// MARK: - deep trees

TEST(PbufApiValue, VeryDeepTreeIsReleasedWithoutRecursion)
{
  // far deeper than any stack could unwind recursively
  ApiValuePtr top = makePbuf()->newObject();
  ApiValuePtr level = top;
  // Levels alternate array and object starting under the top object, hence the "{ x:[ { x:" start.
  for (int i = 0; i < 300000; i++) {
    ApiValuePtr child = level->newValue(i % 2 ? apiValueObject : apiValueArray);
    if (level->isType(apiValueArray)) level->appendElement(child);
    else level->add("x", child);
    level = child;
  }
  // Dropping the last-level pointer leaves top as the only holder of the chain, so resetting top
  // releases all 300000 levels at once.
  level.reset();
  // The description stays bounded by the depth limit, so only its start is checked.
  EXPECT_EQ(top->description().substr(0, 10), "{ x:[ { x:");
  top.reset();
}

TEST(PbufApiValue, SharedSubtreeSurvivesReleaseOfOneHolder)
{
  ApiValuePtr shared = makePbuf()->newObject();
  shared->add("leaf", shared->newInt64(1));
  {
    ApiValuePtr holder = makePbuf()->newObject();
    // When holder goes out of scope, shared keeps its members, since it still has another owner.
    holder->add("s", shared);
  }
  ASSERT_TRUE(shared->get("leaf"));
  EXPECT_EQ(shared->get("leaf")->int64Value(), 1);
}

struct RangeCase
{
  const char* name;
  ApiValuePtr (*make)();   // null: no value at all
  int64_t minimum;
  int64_t maximum;
  bool inRange;
  int64_t result;          // when in range
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class ApiIntegerInRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ApiIntegerInRangeTest, RefusesWhatWouldBeCut)
{
  const RangeCase& c = GetParam();
  // A sentinel; result is checked only when the call reports in range.
  int64_t result = -12345;
  EXPECT_EQ(c.inRange, apiIntegerInRange(c.make ? c.make() : ApiValuePtr(), c.minimum, c.maximum, result));
  if (c.inRange) {
    EXPECT_EQ(c.result, result);
  }
}

// UINT64_MAX must be refused rather than read as -1. 5.5 would truncate to 5, inside [0, 5], yet
// is refused, so the bound is checked against the double itself; 2.9 inside the range gives 2.
INSTANTIATE_TEST_SUITE_P(Values, ApiIntegerInRangeTest, ::testing::Values(
  RangeCase{ "NoValue", nullptr, 0, 10, false, 0 },
  RangeCase{ "SignedInside", [] { return makePbuf()->newInt64(-3); }, -5, 5, true, -3 },
  RangeCase{ "SignedBelow", [] { return makePbuf()->newInt64(-6); }, -5, 5, false, 0 },
  RangeCase{ "UnsignedAtMaximum", [] { return makePbuf()->newUint64(65535); }, 0, 65535, true, 65535 },
  RangeCase{ "HugeUnsignedNotWrapped", [] { return makePbuf()->newUint64(UINT64_MAX); }, -1, 5, false, 0 },
  RangeCase{ "UnsignedAgainstNegativeRange", [] { return makePbuf()->newUint64(0); }, -5, -1, false, 0 },
  RangeCase{ "DoubleTruncated", [] { return makeJson()->newDouble(2.9); }, 0, 5, true, 2 },
  RangeCase{ "DoubleAbove", [] { return makeJson()->newDouble(5.5); }, 0, 5, false, 0 },
  RangeCase{ "NotANumber", [] { return makeJson()->newDouble(std::nan("")); }, INT32_MIN, INT32_MAX, false, 0 }),
  [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(ApiValueNumbers, DoubleConversionsAreDefinedEverywhere)
{
  // The literal rounds to 2^63, just past the range, so it clamps.
  EXPECT_EQ(int64FromDouble(9223372036854775807.0), INT64_MAX);   // rounds to 2^63
  EXPECT_EQ(int64FromDouble(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(int64FromDouble(-HUGE_VAL), INT64_MIN);
  // -0.9 lies above -1 and truncates to 0.
  EXPECT_EQ(uint64FromDouble(-0.9), 0u);
  // The literal rounds to 2^64, beyond the range, so the largest value results.
  EXPECT_EQ(uint64FromDouble(18446744073709551615.0), UINT64_MAX);
  // 1e19 is exactly representable as a double and converts without loss.
  EXPECT_EQ(uint64FromDouble(1e19), 10000000000000000000ull);
  EXPECT_EQ(uint64FromDouble(notANumber), 0u);
}

} // namespace
