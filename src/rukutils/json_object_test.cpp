/*
 * Tests JsonObject against the behaviour its header promises, using gtest. They cover parsing with
 * positioned errors, weight-bounded parsing, round trips through text, typed conversions, member
 * and element access, harmless handling of wrong-typed values, and saving and loading files.
 * Table-driven suites pair a case struct with a PrintTo overload and a name generator, so each
 * case shows up under its own name. File tests share a fixture that creates a scoped temporary
 * directory and counts its entries to detect leftover temporary files.
 */
#include "rukutils/json_object.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

using namespace ruk;

namespace {

// Makes a parameter usable in a gtest test name, which allows only letters, digits and
// underscores; for example "2.5" becomes "2_5" and "\"s\"" becomes "_s_".
std::string safeName(std::string name)
{
  for (char& c : name) {
    // The cast keeps isalnum defined for bytes above 127, which would be negative as plain char.
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// MARK: parsing

struct ParseCase
{
  const char* name;
  std::string text;
  ssize_t length;           // -1: up to the NUL
  const char* expected;     // plain JSON text of the result; null when parsing must fail
  // Ignored when expected is set; success cases put 0 here.
  int errorCode;            // tokener error when it fails
};

// Lets gtest print only the case name, so a failure does not dump long texts such as the 1000
// brackets.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class JsonParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonParseTest, GivesFirstValueOrPositionedError)
{
  const ParseCase& c = GetParam();
  ErrorPtr error;
  // data() is NUL-terminated, so the length -1 cases parse up to the end of the string, and
  // "EmptyText" parses an empty text.
  JsonObjectPtr result = JsonObject::parseText(c.text.data(), c.length, &error);
  if (c.expected) {
    ASSERT_TRUE(result) << Error::text(error);
    EXPECT_EQ(c.expected, result->toText());
    EXPECT_TRUE(Error::succeeded(error));
    return;
  }
  EXPECT_FALSE(result);
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_TRUE(error->isError(JsonError::domain(), c.errorCode)) << error->description();
  // rfind with position 0 only matches at the start, so this checks that the message begins with
  // the offset prefix.
  EXPECT_EQ(0u, error->message().rfind("at offset ", 0)) << error->message();
  EXPECT_NE(std::string::npos,
            error->message().find(json_tokener_error_desc(static_cast<json_tokener_error>(c.errorCode))));
}

// Worked lengths: 8 covers exactly {"a":[]} and drops "xxxx"; 6 cuts {"a":12} to {"a":1, which is
// incomplete and gives json_tokener_continue. 1000 opening brackets exceed the tokener's depth, so
// that case ends with a depth error rather than continue.
INSTANTIATE_TEST_SUITE_P(Texts, JsonParseTest, ::testing::Values(
  ParseCase{"ObjectWithTrailingText", "{\"a\":1} and more", -1, "{\"a\":1}", 0},
  ParseCase{"ArrayRoot", "[1,\"x\",null]", -1, "[1,\"x\",null]", 0},
  ParseCase{"BareNumberAtEnd", "42", -1, "42", 0},
  ParseCase{"StringRoot", "\"text\"", -1, "\"text\"", 0},
  ParseCase{"LengthCutsTrailingGarbage", "{\"a\":[]}xxxx", 8, "{\"a\":[]}", 0},
  ParseCase{"Utf8Accepted", "{\"k\":\"\xc3\xa4\xe2\x82\xac\"}", -1, "{\"k\":\"\xc3\xa4\xe2\x82\xac\"}", 0},
  ParseCase{"HugeIntegerSaturates", "[123456789012345678901234567890]", -1, "[18446744073709551615]", 0},
  ParseCase{"EmptyText", "", -1, nullptr, json_tokener_continue},
  ParseCase{"UnterminatedObject", "{\"a\":1", -1, nullptr, json_tokener_continue},
  ParseCase{"TruncatedByLength", "{\"a\":12}", 6, nullptr, json_tokener_continue},
  ParseCase{"UnterminatedString", "\"abc", -1, nullptr, json_tokener_continue},
  ParseCase{"GarbageText", "<html>", -1, nullptr, json_tokener_error_parse_unexpected},
  ParseCase{"InvalidUtf8", "{\"a\":\"\xff\xfe\"}", -1, nullptr, json_tokener_error_parse_utf8_string},
  ParseCase{"NestingTooDeep", std::string(1000, '['), -1, nullptr, json_tokener_error_depth},
  ParseCase{"MissingValue", "{\"a\":}", -1, nullptr, json_tokener_error_parse_unexpected}),
  [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// MARK: parsing within a weight

/// A text of count empty objects in an array: little text, much heap once parsed.
std::string emptyObjects(size_t count)
{
  // For count 3 this builds "[{},{},{}]"; for count 0 it builds "[]".
  std::string text = "[";
  for (size_t i = 0; i < count; i++) text += i ? ",{}" : "{}";
  return text + "]";
}

TEST(JsonObjectTest, TextOverTheWeightIsRefusedBeforeParsing)
{
  const std::string text = emptyObjects(1000);
  // The limit sits just below notPlainJson so that weighing never stops early and the exact weight
  // comes back.
  const size_t weight = JsonObject::weigh(text.data(), text.size(), SIZE_MAX - 1);
  ErrorPtr error;
  // One byte under the weight is refused, and exactly the weight is accepted below, so the bound
  // is inclusive.
  EXPECT_FALSE(JsonObject::parseWeightBounded(text.data(), text.size(), weight - 1, &error));
  ASSERT_TRUE(Error::isError(error, JsonError::domain(), json_tokener_error_size)) << Error::text(error);
  EXPECT_EQ("at offset 0: more than " + std::to_string(weight - 1) + " bytes once parsed", error->message());
  error.reset();
  JsonObjectPtr parsed = JsonObject::parseWeightBounded(text.data(), text.size(), weight, &error);
  ASSERT_TRUE(parsed) << Error::text(error);
  EXPECT_EQ(1000, parsed->elementCount());
}

TEST(JsonObjectTest, TextThatIsNoPlainJsonIsRefusedBeforeParsing)
{
  // The first text hides a quote inside a comment; the second uses single-quoted strings. Both
  // must be refused as not plain JSON, whatever the byte budget.
  for (const char* lenient : { R"([/*"*/0,0,0])", R"({'a':1})" }) {
    const std::string text = lenient;
    ErrorPtr error;
    EXPECT_FALSE(JsonObject::parseWeightBounded(text.data(), text.size(), 100000, &error)) << text;
    ASSERT_TRUE(Error::isError(error, JsonError::domain(), json_tokener_error_parse_unexpected)) << Error::text(error);
    EXPECT_EQ("at offset 0: no plain JSON", error->message());
  }
  // within a string they are text
  const std::string text = R"(["/*'//", "'"])";
  JsonObjectPtr parsed = JsonObject::parseWeightBounded(text.data(), text.size(), 100000);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(2, parsed->elementCount());
}

TEST(JsonObjectTest, NullTextIsNoValueAndNoError)
{
  ErrorPtr error;
  // The text "null" gives a null pointer yet leaves error unset, unlike a failed parse.
  EXPECT_FALSE(JsonObject::parseText("null", -1, &error));
  EXPECT_TRUE(Error::succeeded(error));
}

TEST(JsonObjectTest, ParseWithoutErrorOutParameter)
{
  EXPECT_FALSE(JsonObject::parseText("{", -1));
  // A null text with no error out-parameter must simply give no value.
  EXPECT_FALSE(JsonObject::parseText(nullptr, -1));
}

TEST(JsonObjectTest, ErrorOffsetPointsIntoText)
{
  ErrorPtr error;
  // The offending ']' is the eighth character, so the reported offset is 7.
  EXPECT_FALSE(JsonObject::parseText("{\"a\":1,]", -1, &error));
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_EQ(0u, error->message().rfind("at offset 7: ", 0)) << error->message();
}

// MARK: round trips

TEST(JsonObjectTest, BuiltValueRoundTripsThroughText)
{
  JsonObjectPtr obj = JsonObject::newJsonObject();
  obj->add("bool", JsonObject::newBool(true));
  obj->add("i32", JsonObject::newInt32(-7));
  obj->add("i64", JsonObject::newInt64(INT64_C(1) << 40));
  obj->add("dbl", JsonObject::newDouble(0.5));
  obj->add("str", JsonObject::newString("quote \" and \xc3\xa4"));
  // A null pointer stores JSON null, which appears below as "nul":null.
  obj->add("nul", JsonObjectPtr());
  JsonObjectPtr arr = JsonObject::newArray();
  arr->appendElement(JsonObject::newInt32(1));
  arr->appendElement(JsonObject::newJsonObject());
  obj->add("arr", arr);
  const std::string text = obj->toText();
  // Members come out in insertion order and in the plain form (flags 0), without spaces.
  EXPECT_EQ("{\"bool\":true,\"i32\":-7,\"i64\":1099511627776,\"dbl\":0.5,\"str\":\"quote \\\" and \xc3\xa4\","
            "\"nul\":null,\"arr\":[1,{}]}", text);
  JsonObjectPtr back = JsonObject::parseText(text.c_str());
  ASSERT_TRUE(back);
  EXPECT_EQ(text, back->toText());
  // 2^40 does not fit in 32 bits, so this shows that the 64-bit value survives the text.
  EXPECT_EQ(INT64_C(1) << 40, back->get("i64")->int64Value());
  EXPECT_EQ("quote \" and \xc3\xa4", back->get("str")->stringValue());
}

TEST(JsonObjectTest, EscapedNulSurvivesInStringValue)
{
  JsonObjectPtr s = JsonObject::parseText("\"a\\u0000b\"");
  ASSERT_TRUE(s);
  EXPECT_EQ(std::string("a\0b", 3), s->stringValue());
  EXPECT_EQ(3u, s->stringLength());
  EXPECT_EQ("\"a\\u0000b\"", s->toText());
}

// MARK: typed reads

struct CoercionCase
{
  const char* name;
  const char* json;
  int32_t int32;
  int64_t int64;
  bool boolean;
  double dbl;
  const char* text;
};

void PrintTo(const CoercionCase& c, std::ostream* os) { *os << c.name; }

class JsonCoercionTest : public ::testing::TestWithParam<CoercionCase> {};

TEST_P(JsonCoercionTest, TypedReadsConvert)
{
  const CoercionCase& c = GetParam();
  JsonObjectPtr v = JsonObject::parseText(c.json);
  ASSERT_TRUE(v);
  EXPECT_EQ(c.int32, v->int32Value());
  EXPECT_EQ(c.int64, v->int64Value());
  EXPECT_EQ(c.boolean, v->boolValue());
  EXPECT_DOUBLE_EQ(c.dbl, v->doubleValue());
  EXPECT_EQ(c.text, v->stringValue());
  EXPECT_STREQ(c.text, v->cStringValue());
}

// Only a lowercase "0x" prefix is hexadecimal for the integer reads. "010" is decimal, and "0X10"
// reads as 0 as an integer yet 16.0 as a double. Integers clamp separately: "0xFFFFFFFFFF" gives
// INT32_MAX for int32 but its full value for int64. A non-empty string is true, and only "" is
// false. Objects and arrays show json-c's spaced default text rather than toText's plain form.
INSTANTIATE_TEST_SUITE_P(Values, JsonCoercionTest, ::testing::Values(
  CoercionCase{"HexString", "\"0x10\"", 16, 16, true, 16.0, "0x10"},
  CoercionCase{"LeadingZeroIsDecimal", "\"010\"", 10, 10, true, 10.0, "010"},
  CoercionCase{"UpperCaseXIsNotHex", "\"0X10\"", 0, 0, true, 16.0, "0X10"},
  CoercionCase{"WideHexClampsToInt32", "\"0xFFFFFFFFFF\"", INT32_MAX, INT64_C(0xFFFFFFFFFF), true, 1099511627775.0,
               "0xFFFFFFFFFF"},
  CoercionCase{"NonNumericString", "\"abc\"", 0, 0, true, 0.0, "abc"},
  CoercionCase{"EmptyString", "\"\"", 0, 0, false, 0.0, ""},
  CoercionCase{"DoubleTruncates", "3.9", 3, 3, true, 3.9, "3.9"},
  CoercionCase{"NegativeInt", "-5", -5, -5, true, -5.0, "-5"},
  CoercionCase{"HugeIntegerSaturates", "123456789012345678901234567890", INT32_MAX, INT64_MAX, true,
               18446744073709551615.0, "18446744073709551615"},
  CoercionCase{"True", "true", 1, 1, true, 1.0, "true"},
  CoercionCase{"False", "false", 0, 0, false, 0.0, "false"},
  CoercionCase{"Object", "{\"a\":1}", 0, 0, false, 0.0, "{ \"a\": 1 }"},
  CoercionCase{"Array", "[1]", 0, 0, false, 0.0, "[ 1 ]"}),
  [](const ::testing::TestParamInfo<CoercionCase>& info) { return std::string(info.param.name); });

TEST(JsonObjectTest, LowercaseStringValue)
{
  EXPECT_EQ("mixed case 0xab", JsonObject::newString("MiXeD Case 0xAB")->lowercaseStringValue());
}

TEST(JsonObjectTest, NewStringVariants)
{
  // The cast makes the single-pointer overload the one under test.
  EXPECT_FALSE(JsonObject::newString(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(JsonObject::newString(nullptr, 3));
  // emptyIsNull turns an empty string into no value; without it the empty string is kept as "".
  EXPECT_FALSE(JsonObject::newString(std::string(), true));
  JsonObjectPtr empty = JsonObject::newString(std::string(), false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isType(json_type_string));
  EXPECT_EQ("\"\"", empty->toText());
  EXPECT_EQ("abc", JsonObject::newString("abcdef", 3)->stringValue());
}

TEST(JsonObjectTest, NullHoldsJsonNull)
{
  JsonObjectPtr n = JsonObject::newNull();
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->isType(json_type_null));
  EXPECT_EQ("null", n->toText());
  // A JSON null wrapper has no C string, yet stringValue gives an empty string.
  EXPECT_EQ(nullptr, n->cStringValue());
  EXPECT_EQ("", n->stringValue());
}

// MARK: members and elements

TEST(JsonObjectTest, MissingAndNullMembersDiffer)
{
  JsonObjectPtr obj = JsonObject::parseText("{\"n\":null,\"s\":\"x\",\"i\":12}");
  ASSERT_TRUE(obj);
  JsonObjectPtr value = JsonObject::newInt32(1);
  // Both a JSON null member and a missing key reset value to null; only the return value tells
  // them apart.
  EXPECT_TRUE(obj->get("n", value));
  EXPECT_FALSE(value);
  value = JsonObject::newInt32(1);
  EXPECT_FALSE(obj->get("missing", value));
  EXPECT_FALSE(value);
  EXPECT_FALSE(obj->get("n"));
  EXPECT_FALSE(obj->get("missing"));
  EXPECT_STREQ("x", obj->getCString("s"));
  EXPECT_STREQ("12", obj->getCString("i"));
  EXPECT_EQ(nullptr, obj->getCString("n"));
  EXPECT_EQ(nullptr, obj->getCString("missing"));
}

TEST(JsonObjectTest, ChildOutlivesParent)
{
  JsonObjectPtr obj = JsonObject::parseText("{\"inner\":{\"deep\":[1,2,3]}}");
  ASSERT_TRUE(obj);
  JsonObjectPtr deep = obj->get("inner")->get("deep");
  // The child took its own json-c reference, so dropping the whole parent tree leaves deep usable.
  obj.reset();
  ASSERT_TRUE(deep);
  EXPECT_EQ(3, deep->elementCount());
  EXPECT_EQ(3, deep->elementAt(2)->int32Value());
}

TEST(JsonObjectTest, AddedValueStaysTheCallers)
{
  JsonObjectPtr arr = JsonObject::newArray();
  {
    JsonObjectPtr obj = JsonObject::newJsonObject();
    // add must not take over the caller's reference: arr stays usable after obj and its tree are
    // gone.
    obj->add("list", arr);
  }
  arr->appendElement(JsonObject::newInt32(5));
  EXPECT_EQ("[5]", arr->toText());
}

TEST(JsonObjectTest, MembersComeInInsertionOrder)
{
  JsonObjectPtr obj = JsonObject::parseText("{\"z\":1,\"a\":null,\"m\":\"t\"}");
  ASSERT_TRUE(obj);
  ASSERT_TRUE(obj->rewindMembers());
  std::string key;
  JsonObjectPtr value;
  std::string seen;
  while (obj->nextMember(key, value)) seen += key + "=" + (value ? value->toText() : "NULL") + ";";
  // The order is z, a, m as written, not sorted, and the JSON null member yields a null value.
  EXPECT_EQ("z=1;a=NULL;m=\"t\";", seen);
  // Once the end is reached, further calls keep returning false.
  EXPECT_FALSE(obj->nextMember(key, value));
}

TEST(JsonObjectTest, NextMemberAsObjectStopsAtNullMember)
{
  JsonObjectPtr obj = JsonObject::parseText("{\"a\":1,\"b\":null,\"c\":2}");
  ASSERT_TRUE(obj);
  ASSERT_TRUE(obj->rewindMembers());
  JsonObjectPtr first = obj->nextMemberAsObject();
  ASSERT_TRUE(first);
  EXPECT_EQ("{\"a\":1}", first->toText());
  EXPECT_FALSE(obj->nextMemberAsObject());
  // The cursor does not move past the null member, so nextMember below still returns "b".
  EXPECT_FALSE(obj->nextMemberAsObject());   // the cursor stays at the null member
  std::string key;
  JsonObjectPtr value;
  ASSERT_TRUE(obj->nextMember(key, value));
  EXPECT_EQ("b", key);
}

TEST(JsonObjectTest, MemberWalkNeedsRewindAndAnObject)
{
  std::string key;
  JsonObjectPtr value;
  JsonObjectPtr obj = JsonObject::parseText("{\"a\":1}");
  // Without rewindMembers the cursor is unset and the walk yields nothing.
  EXPECT_FALSE(obj->nextMember(key, value));
  JsonObjectPtr arr = JsonObject::parseText("[1,2]");
  EXPECT_FALSE(arr->rewindMembers());
  EXPECT_FALSE(arr->nextMember(key, value));
  EXPECT_FALSE(arr->nextMemberAsObject());
}

TEST(JsonObjectTest, MemberWalkSurvivesChangesDuringTheWalk)
{
  JsonObjectPtr obj = JsonObject::parseText("{\"a\":1,\"b\":2,\"c\":3}");
  ASSERT_TRUE(obj->rewindMembers());
  std::string key;
  JsonObjectPtr value;
  std::string seen;
  // The keys were captured at rewind, so the 100 members added here are never visited. "b",
  // deleted before it is reached, is skipped; that leaves "ac".
  while (obj->nextMember(key, value)) {
    seen += key;
    obj->del("b");
    for (int i = 0; i < 100; i++) obj->add(("new" + std::to_string(i)).c_str(), JsonObject::newInt32(i));
  }
  EXPECT_EQ("ac", seen);
}

TEST(JsonObjectTest, AddReplacesAndDelRemoves)
{
  JsonObjectPtr obj = JsonObject::newJsonObject();
  obj->add("k", JsonObject::newInt32(1));
  obj->add("k", JsonObject::newString("two"));
  obj->add("gone", JsonObject::newBool(false));
  obj->del("gone");
  // Deleting a key that is absent does nothing.
  obj->del("never");
  EXPECT_EQ("{\"k\":\"two\"}", obj->toText());
}

TEST(JsonObjectTest, ArrayElements)
{
  JsonObjectPtr arr = JsonObject::newArray();
  // Trace: [1]; the null append is ignored; index 3 pads with nulls to [1,null,null,4]; index 0
  // becomes "first"; index -1 is ignored.
  arr->appendElement(JsonObject::newInt32(1));
  arr->appendElement(JsonObjectPtr());
  arr->setElementAt(3, JsonObject::newInt32(4));
  arr->setElementAt(0, JsonObject::newString("first"));
  arr->setElementAt(-1, JsonObject::newInt32(9));
  EXPECT_EQ("[\"first\",null,null,4]", arr->toText());
  EXPECT_EQ(4, arr->elementCount());
  // A JSON null element, an index past the end and a negative index all give a null pointer.
  EXPECT_FALSE(arr->elementAt(1));
  EXPECT_FALSE(arr->elementAt(4));
  EXPECT_FALSE(arr->elementAt(-1));
  EXPECT_EQ(4, arr->elementAt(3)->int32Value());
}

TEST(JsonObjectTest, SelfInsertionIsRefused)
{
  JsonObjectPtr obj = JsonObject::newJsonObject();
  // Both self-insertions are refused, since they would make the value contain itself.
  obj->add("me", obj);
  JsonObjectPtr arr = JsonObject::newArray();
  arr->appendElement(arr);
  arr->setElementAt(0, arr);
  EXPECT_EQ("{}", obj->toText());
  EXPECT_EQ("[]", arr->toText());
}

// Values from the network may have any type where an object was expected: every operation must
// then do nothing harmful.
class JsonWrongTypeTest : public ::testing::TestWithParam<const char*> {};

TEST_P(JsonWrongTypeTest, EveryOperationIsSafe)
{
  // "null" needs newNull because parseText("null") gives a null pointer.
  JsonObjectPtr v = std::string(GetParam()) == "null" ? JsonObject::newNull() : JsonObject::parseText(GetParam());
  ASSERT_TRUE(v);
  const std::string before = v->toText();
  const bool isObject = v->isType(json_type_object);
  const bool isArray = v->isType(json_type_array);
  JsonObjectPtr out;
  EXPECT_FALSE(v->get("x"));
  EXPECT_FALSE(v->get("x", out));
  EXPECT_EQ(nullptr, v->getCString("x"));
  EXPECT_EQ(isArray ? 1 : 0, v->elementCount());
  EXPECT_FALSE(v->elementAt(5));
  EXPECT_EQ(isObject, v->rewindMembers());
  v->del("x");
  // The results are not checked; these reads only have to complete without harm on every type.
  v->int32Value();
  v->int64Value();
  v->doubleValue();
  v->boolValue();
  v->stringValue();
  v->lowercaseStringValue();
  v->stringLength();
  // Changes that do not fit the type must leave the value's text exactly as it was.
  if (!isObject) {
    v->add("x", JsonObject::newInt32(1));
    EXPECT_EQ(before, v->toText());
  }
  if (!isArray) {
    v->appendElement(JsonObject::newInt32(1));
    v->setElementAt(0, JsonObject::newInt32(1));
    EXPECT_EQ(before, v->toText());
  }
}

// The names come out as, for example, Root_2_5 and Root__s_.
INSTANTIATE_TEST_SUITE_P(Roots, JsonWrongTypeTest,
  ::testing::Values("null", "true", "17", "2.5", "\"s\"", "[0]", "{}"),
  [](const ::testing::TestParamInfo<const char*>& info) { return "Root_" + safeName(info.param); });

// MARK: files

class JsonFileTest : public ::testing::Test
{
protected:
  std::string path(const char* name) const { return (dir / name).string(); }
  // Counting every entry in the directory shows whether writeToFile left a temporary file behind.
  size_t entryCount() const
  {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      (void)e;
      n++;
    }
    return n;
  }
  void writeRaw(const std::string& file, const std::string& content) const
  {
    std::ofstream(file, std::ios::binary) << content;
  }

  // tempDir is declared before dir, and members are initialised in declaration order, so dir reads
  // an existing path.
  ScopedTempDir tempDir{"jsonfile"};
  const std::filesystem::path dir = tempDir.path();
};

TEST_F(JsonFileTest, SaveAndLoadRoundTrip)
{
  JsonObjectPtr obj = JsonObject::parseText("{\"name\":\"hall\",\"ids\":[1,2],\"on\":true}");
  ASSERT_TRUE(obj);
  const std::string file = path("settings.json");
  EXPECT_TRUE(Error::succeeded(obj->writeToFile(file.c_str())));
  ErrorPtr error;
  JsonObjectPtr back = JsonObject::loadFromFile(file.c_str(), &error);
  ASSERT_TRUE(back) << Error::text(error);
  EXPECT_EQ(obj->toText(), back->toText());
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("{\"name\":\"hall\",\"ids\":[1,2],\"on\":true}", content);
}

TEST_F(JsonFileTest, SavedFileIsOwnerOnlyAndReplacedWhole)
{
  const std::string file = path("state.json");
  // The old content is far longer than the new, so any old bytes left over would show in the
  // loaded text.
  writeRaw(file, std::string(5000, ' ') + "{\"old\":1}");
  // A mode of 0644 on the old file shows that the saved file does not take over the old
  // permissions.
  ASSERT_EQ(0, chmod(file.c_str(), 0644));
  struct stat before;
  ASSERT_EQ(0, stat(file.c_str(), &before));
  EXPECT_TRUE(Error::succeeded(JsonObject::parseText("{\"new\":2}")->writeToFile(file.c_str())));
  struct stat after;
  ASSERT_EQ(0, stat(file.c_str(), &after));
  EXPECT_EQ(0600u, after.st_mode & 07777);
  // a new inode: readers holding the old file never see a mixture
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(1u, entryCount());   // no temporary file left behind
  EXPECT_EQ("{\"new\":2}", JsonObject::loadFromFile(file.c_str())->toText());
}

TEST_F(JsonFileTest, NewFileIsOwnerOnlyWhateverTheUmask)
{
  // With umask 0 the mode would follow whatever bits are requested, so 0600 here proves the mode
  // is set explicitly. The umask is restored before any assertion can return early.
  mode_t old = umask(0);
  const std::string file = path("fresh.json");
  ErrorPtr error = JsonObject::newArray()->writeToFile(file.c_str());
  umask(old);
  EXPECT_TRUE(Error::succeeded(error));
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(JsonFileTest, SaveIntoMissingDirectoryFails)
{
  const std::string file = path("nodir/x.json");
  ErrorPtr error = JsonObject::newJsonObject()->writeToFile(file.c_str());
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_TRUE(error->isError(SysError::domain(), ENOENT)) << error->description();
  EXPECT_EQ(0u, error->message().rfind("Cannot open file to save JSON: ", 0)) << error->message();
}

// A directory cannot be replaced by a renamed file, so the write fails after the temporary file
// was made. The target and its content stay, and an entry count of 1 shows the temporary file was
// removed.
TEST_F(JsonFileTest, FailedReplaceKeepsTargetAndLeavesNoTemporary)
{
  // a directory in the way cannot be replaced by a file
  const std::string target = path("occupied");
  std::filesystem::create_directory(target);
  writeRaw(target + "/inside", "keep");
  ErrorPtr error = JsonObject::newJsonObject()->writeToFile(target.c_str());
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_TRUE(error->inDomain(SysError::domain()));
  EXPECT_EQ(0u, error->message().rfind("Error writing JSON: ", 0)) << error->message();
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_TRUE(std::filesystem::exists(target + "/inside"));
  EXPECT_EQ(1u, entryCount());
}

struct LoadCase
{
  const char* name;
  // Ignored when missing is set.
  size_t size;        // bytes of the file; 0 with missing set means no file at all
  bool missing;
  bool loads;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class JsonLoadTest : public JsonFileTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(JsonLoadTest, SizeLimitAndMissingFiles)
{
  const LoadCase& c = GetParam();
  const std::string file = path("load.json");
  if (!c.missing) {
    // a JSON string filling the file exactly
    writeRaw(file, "\"" + std::string(c.size - 2, 'x') + "\"");
  }
  ErrorPtr error;
  JsonObjectPtr result = JsonObject::loadFromFile(file.c_str(), &error);
  if (c.loads) {
    ASSERT_TRUE(result) << Error::text(error);
    EXPECT_EQ(c.size - 2, result->stringLength());
    return;
  }
  EXPECT_FALSE(result);
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_TRUE(error->inDomain(TextError::domain()));
  // A file over the size limit and a missing file give the same TextError message.
  EXPECT_EQ("cannot open file '" + file + "'", error->message());
}

// The boundary: 199999 bytes load and 200000 are refused.
INSTANTIATE_TEST_SUITE_P(Files, JsonLoadTest, ::testing::Values(
  LoadCase{"LargestAccepted", 199999, false, true},
  LoadCase{"TooLarge", 200000, false, false},
  LoadCase{"Missing", 0, true, false}),
  [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(JsonFileTest, LoadReportsParseError)
{
  const std::string file = path("broken.json");
  writeRaw(file, "{\"a\":");
  ErrorPtr error;
  EXPECT_FALSE(JsonObject::loadFromFile(file.c_str(), &error));
  ASSERT_TRUE(Error::notOK(error));
  // A truncated file reports the same tokener code as a truncated text given to parseText.
  EXPECT_TRUE(error->isError(JsonError::domain(), json_tokener_continue)) << error->description();
}

TEST_F(JsonFileTest, DirectoryIsNotLoaded)
{
  ErrorPtr error;
  // A directory path gives a TextError rather than a value or a parse error.
  EXPECT_FALSE(JsonObject::loadFromFile(dir.c_str(), &error));
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_TRUE(error->inDomain(TextError::domain()));
}

} // namespace
