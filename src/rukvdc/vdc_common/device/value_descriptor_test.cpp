/*
 * Tests the value descriptors and ValueList with gtest. Parameter tables cover the validation
 * messages and in-place conversions, the values setValue stores after validation, and the
 * description read from the property tree. Tests that need update and change times use a scoped
 * test clock and advance the loop's clock. Each case builds a fresh descriptor through a factory
 * function, so no state carries from one case to the next.
 */
#include "rukvdc/vdc_common/device/value_descriptor.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_server.hpp"
#include "rukvdc/vdc_common/device/enum_value_descriptor.hpp"
#include "rukvdc/vdc_common/device/numeric_value_descriptor.hpp"
#include "rukvdc/vdc_common/device/text_value_descriptor.hpp"
#include "rukvdc/vdc_common/device/value_list.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"
#include "test_json_values.hpp"
#include "test_loop.hpp"

namespace ruk {
namespace {

// A temperature unit code. The description test expects "celsius" and "°C" for it.
constexpr UnitCode celsius = 0x0A0E;

// Arguments are name, type, unit, min, max, resolution, default value and hasDefault, as the
// description test reads them back. This one starts at 50.
ValueDescriptorPtr percent()
{
  return new NumericValueDescriptor("level", valueTypeNumeric, 0x0A02, 0, 100, 1, 50, true);
}

ValueDescriptorPtr optionalPercent()
{
  // Without a default it starts with no value and accepts null.
  return new NumericValueDescriptor("level", valueTypeNumeric, 0x0A02, 0, 100, 1, 0, false);
}

ValueDescriptorPtr integer()
{
  return new NumericValueDescriptor("count", valueTypeInteger, valueUnitNone, -10, 10, 1, 0, true);
}

ValueDescriptorPtr boolean()
{
  // The range 0 to 1 is given, yet the description shows none for a boolean.
  return new NumericValueDescriptor("on", valueTypeBoolean, valueUnitNone, 0, 1, 1, 0, true);
}

ValueDescriptorPtr untyped()
{
  // Validation refuses even a number for this type.
  return new NumericValueDescriptor("odd", valueTypeUnknown, valueUnitNone, 0, 1, 1, 0, true);
}

ValueDescriptorPtr text()
{
  return new TextValueDescriptor("note", true, "hello");
}

EnumValueDescriptorPtr onOff(bool labelOnly = false)
{
  // The third argument to addEnum makes "off" the default, as the read "default":"off" shows.
  EnumValueDescriptorPtr e(new EnumValueDescriptor("switch", labelOnly));
  e->addEnum("off", 0, true);
  e->addEnum("on", 1);
  return e;
}

ValueDescriptorPtr labelOnlyOnOff()
{
  return onOff(true);
}

ValueDescriptorPtr enumOnOff()
{
  return onOff(false);
}

ApiValuePtr pbufDouble(double value)
{
  // Protobuf values with an explicit type stand for what JSON text cannot express, such as NaN or
  // infinity, and force the uint64 and bool types.
  ApiValuePtr v(new PbufApiValue);
  v->setType(apiValueDouble);
  v->setDoubleValue(value);
  return v;
}

ApiValuePtr pbufUint64(uint64_t value)
{
  ApiValuePtr v(new PbufApiValue);
  v->setType(apiValueUint64);
  v->setUint64Value(value);
  return v;
}

ApiValuePtr pbufBool(bool value)
{
  ApiValuePtr v(new PbufApiValue);
  v->setType(apiValueBool);
  v->setBoolValue(value);
  return v;
}

// ---- validation

struct ValidateCase
{
  const char* name;
  std::function<ValueDescriptorPtr()> make;
  std::function<ApiValuePtr()> value;   // returns null for a missing value
  bool makeInternal;
  const char* error;                    // "" for success
  const char* afterwards;               // the value as JSON text afterwards, or "" not to check
};
// Lets gtest print the case name instead of the bytes of the struct.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

std::function<ApiValuePtr()> json(const char* text)
{
  // The literal outlives the lambda. Each call parses a new value, so an in-place conversion never
  // leaks into another run.
  return [text]() { return jsonValue(text); };
}

class ValidateValueTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateValueTest, AcceptsOrRefusesWith415)
{
  const ValidateCase& c = GetParam();
  ValueDescriptorPtr descriptor = c.make();
  ApiValuePtr value = c.value();
  ErrorPtr error = descriptor->validateValue(value, c.makeInternal);
  if (*c.error == 0) {
    EXPECT_TRUE(Error::succeeded(error)) << Error::text(error);
  }
  else {
    ASSERT_TRUE(Error::notOK(error));
    EXPECT_TRUE(error->isError(VdcApiError::domain(), 415)) << error->description();
    EXPECT_EQ(c.error, error->message());
  }
  // An expected text here checks what makeInternal left in the value.
  if (*c.afterwards) {
    EXPECT_EQ(c.afterwards, jsonText(value));
  }
}

// Boundaries are inclusive. A string that numeric getters would read as 0 is still no number. An
// integer accepts a fraction. A boolean takes true, any number and a uint64, but not a double such
// as 1.0. An enumeration needs a string label matched exactly, and its null passes because the
// descriptor is optional.
INSTANTIATE_TEST_SUITE_P(Values, ValidateValueTest, ::testing::Values(
  ValidateCase{"NumericMinIsInRange", percent, json("0"), false, "", ""},
  ValidateCase{"NumericMaxIsInRange", percent, json("100"), false, "", ""},
  ValidateCase{"NumericBelowMin", percent, json("-0.5"), false, "number out of range", ""},
  ValidateCase{"NumericAboveMax", percent, json("100.5"), false, "number out of range", ""},
  ValidateCase{"NumericUint64", percent, [] { return pbufUint64(42); }, false, "", ""},
  ValidateCase{"NumericHugeUint64", percent, [] { return pbufUint64(~0ULL); }, false, "number out of range", ""},
  ValidateCase{"NumericTextIsNoNumber", percent, json("\"50\""), false, "invalid number", ""},
  ValidateCase{"NumericTextThatReadsAsZeroIsNoNumber", percent, json("\"abc\""), false, "invalid number", ""},
  ValidateCase{"NumericBoolIsNoNumber", percent, json("true"), false, "invalid number", ""},
  ValidateCase{"NumericObjectIsNoNumber", percent, json("{}"), false, "invalid number", ""},
  ValidateCase{"NumericNaN", percent, [] { return pbufDouble(std::nan("")); }, false, "invalid number", ""},
  ValidateCase{"NumericInfinity", percent,
    [] { return pbufDouble(std::numeric_limits<double>::infinity()); }, false, "invalid number", ""},
  ValidateCase{"NumericNegativeInfinity", percent,
    [] { return pbufDouble(-std::numeric_limits<double>::infinity()); }, false, "invalid number", ""},
  ValidateCase{"NumericNullNotOptional", percent, json("null"), false, "Non-optional value, null not allowed", ""},
  ValidateCase{"NumericNullOptional", optionalPercent, json("null"), false, "", ""},
  ValidateCase{"NumericMissingPasses", percent, [] { return ApiValuePtr(); }, false, "", ""},
  ValidateCase{"IntegerAcceptsAFraction", integer, json("2.7"), false, "", ""},
  ValidateCase{"IntegerBelowMin", integer, json("-11"), false, "number out of range", ""},
  ValidateCase{"BooleanTrue", boolean, json("true"), false, "", ""},
  ValidateCase{"BooleanOne", boolean, json("1"), false, "", ""},
  ValidateCase{"BooleanSeven", boolean, json("7"), false, "", ""},
  ValidateCase{"BooleanUint64", boolean, [] { return pbufUint64(1); }, false, "", ""},
  ValidateCase{"BooleanText", boolean, json("\"true\""), false, "invalid boolean", ""},
  ValidateCase{"BooleanDouble", boolean, json("1.0"), false, "invalid boolean", ""},
  ValidateCase{"UnknownTypeIsNoNumber", untyped, json("1"), false, "invalid number", ""},
  ValidateCase{"TextString", text, json("\"x\""), false, "", ""},
  ValidateCase{"TextNumber", text, json("5"), false, "invalid string", ""},
  ValidateCase{"TextNullNotOptional", text, json("null"), false, "Non-optional value, null not allowed", ""},
  ValidateCase{"EnumLabelBecomesNumber", enumOnOff, json("\"on\""), true, "", "1"},
  ValidateCase{"EnumLabelStaysWithoutMakeInternal", enumOnOff, json("\"on\""), false, "", "\"on\""},
  ValidateCase{"EnumLabelOnlyStaysLabel", labelOnlyOnOff, json("\"on\""), true, "", "\"on\""},
  ValidateCase{"EnumLabelIsCaseSensitive", enumOnOff, json("\"On\""), true, "invalid enum label", "\"On\""},
  ValidateCase{"EnumNumberIsNoLabel", enumOnOff, json("1"), true, "enum label must be string", ""},
  ValidateCase{"EnumNullIsOptional", enumOnOff, json("null"), true, "", ""}));

// In the protobuf encoding the label "on" becomes the uint64 1, not a signed number.
TEST(ValueDescriptorTest, EnumConversionGivesUint64InEitherEncoding)
{
  EnumValueDescriptorPtr e = onOff();
  ApiValuePtr value(new PbufApiValue);
  value->setType(apiValueString);
  value->setStringValue("on");
  EXPECT_TRUE(Error::succeeded(e->validateValue(value, true)));
  EXPECT_EQ(apiValueUint64, value->getType());
  EXPECT_EQ(1u, value->uint64Value());
}

// Even with makeInternal, validation leaves the current value at 50 and keeps it the default.
TEST(ValueDescriptorTest, ValidationNeverStores)
{
  ValueDescriptorPtr d = percent();
  d->validateValue(jsonValue("70"), true);
  EXPECT_EQ(50, d->getDoubleValue());
  EXPECT_TRUE(d->isDefaultValue());
}

// ---- setting and reading

class ValueSettingTest : public ::testing::Test
{
protected:
  ScopedTestClock clock;
  MainLoop& loop = MainLoop::forCurrentThread();
};

// With no earlier value, setLastUpdate makes previous equal to new, and both the update and the
// change are stamped at the same instant.
TEST_F(ValueSettingTest, FirstSetWithoutDefaultMakesPreviousEqualNew)
{
  ValueDescriptorPtr d = optionalPercent();
  EXPECT_FALSE(d->hasCurrentValue());
  EXPECT_TRUE(d->setDoubleValue(30));
  EXPECT_EQ(30, d->getDoubleValue(false, true));
  EXPECT_EQ(30, d->getDoubleValue());
  EXPECT_EQ(MainLoop::now(), d->getLastUpdate());
  EXPECT_EQ(MainLoop::now(), d->getLastChange());
}

// The second call stamps first + Second as the update. changed is false and the change time is
// already set, so it stays at first.
TEST_F(ValueSettingTest, SameTextTwiceStampsUpdateButNotChange)
{
  ValueDescriptorPtr d(new TextValueDescriptor("note", false, ""));
  EXPECT_TRUE(d->setStringValue("a"));
  MicroSeconds first = MainLoop::now();
  loop.advanceTestClock(Second);
  EXPECT_FALSE(d->setStringValue("a"));
  EXPECT_EQ(first + Second, d->getLastUpdate());
  EXPECT_EQ(first, d->getLastChange());
}

// Previous is the value before the last change, not the default.
TEST_F(ValueSettingTest, TextKeepsThePreviousValue)
{
  ValueDescriptorPtr d(new TextValueDescriptor("note", false, ""));
  d->setStringValue("a");
  d->setStringValue("b");
  EXPECT_EQ("a", d->getStringValue(false, true));
  EXPECT_EQ("b", d->getStringValue());
}

// Resolution 0.1 and a negative minChange make the threshold 0.05. 20.04 differs by 0.04, so
// nothing is touched, the update time stays 0 and the value stays the default. 20.06 differs by
// about 0.06, so it is stored and stamped.
TEST_F(ValueSettingTest, UpdateDoubleValueIgnoresChangesBelowHalfTheResolution)
{
  ValueDescriptorPtr d(new NumericValueDescriptor("t", valueTypeNumeric, celsius, -40, 60, 0.1, 20.0, true));
  loop.advanceTestClock(Second);
  EXPECT_FALSE(d->updateDoubleValue(20.04, -1));
  EXPECT_EQ(0, d->getLastUpdate());
  EXPECT_TRUE(d->isDefaultValue());
  EXPECT_TRUE(d->updateDoubleValue(20.06, -1));
  EXPECT_DOUBLE_EQ(20.06, d->getDoubleValue());
  EXPECT_EQ(MainLoop::now(), d->getLastUpdate());
}

// The setters for kinds a descriptor cannot hold answer false and leave the default flag and the
// update time alone.
TEST_F(ValueSettingTest, SettersOfOtherKindsStoreNothing)
{
  ValueDescriptorPtr number = percent();
  EXPECT_FALSE(number->setStringValue("7"));
  ValueDescriptorPtr note = text();
  EXPECT_FALSE(note->setDoubleValue(7));
  EXPECT_FALSE(note->setInt32Value(7));
  EXPECT_TRUE(number->isDefaultValue());
  EXPECT_TRUE(note->isDefaultValue());
  EXPECT_EQ(0, note->getLastUpdate());
}

// A second invalidate finds no value and answers false. getValue then refuses and leaves out null.
TEST_F(ValueSettingTest, InvalidateKeepsTheTimes)
{
  ValueDescriptorPtr d = percent();
  d->setDoubleValue(10);
  MicroSeconds stamped = MainLoop::now();
  EXPECT_TRUE(d->invalidate());
  EXPECT_FALSE(d->invalidate());
  EXPECT_EQ(stamped, d->getLastUpdate());
  ApiValuePtr out(new JsonApiValue);
  EXPECT_FALSE(d->getValue(out, false, false));
  EXPECT_TRUE(out->isNull());
}

// setStringValue matches labels exactly, so "On" fails. The case-insensitive setter stores "on".
// An unknown label such as "dim" keeps the number 1.
TEST_F(ValueSettingTest, EnumSetByLabelAndCaseInsensitiveLabel)
{
  EnumValueDescriptorPtr e = onOff();
  EXPECT_FALSE(e->setStringValue("On"));
  EXPECT_TRUE(e->setStringValueCaseInsensitive("On"));
  EXPECT_EQ("on", e->getStringValue());
  EXPECT_EQ(1, e->getInt32Value(true));
  EXPECT_FALSE(e->setStringValue("dim"));
  EXPECT_EQ(1, e->getInt32Value(true));
}

// The number 5 has no label, so reading the value gives nothing.
TEST_F(ValueSettingTest, EnumValueWithoutLabelReadsAsNoValue)
{
  EnumValueDescriptorPtr e = onOff();
  e->setInt32Value(5);
  ApiValuePtr out(new JsonApiValue);
  EXPECT_FALSE(e->getValue(out, false, false));
  EXPECT_EQ("", out->stringValue());
}

// fromLabels gives a label-only descriptor without a value. Even the internal read shows the
// label.
TEST_F(ValueSettingTest, EnumFromLabelsIsLabelOnlyWithoutDefault)
{
  EnumValueDescriptorPtr e = EnumValueDescriptor::fromLabels("mode", {"a", "b", "c"});
  EXPECT_FALSE(e->hasCurrentValue());
  EXPECT_TRUE(e->setStringValue("c"));
  ApiValuePtr out(new JsonApiValue);
  ASSERT_TRUE(e->getValue(out, true, false));
  EXPECT_EQ("\"c\"", jsonText(out));   // label-only shows no numbers, not even internally
}

TEST_F(ValueSettingTest, NarrowingClampsInsteadOfWrapping)
{
  EnumValueDescriptorPtr e = onOff();
  // 1e12 lies beyond the int32 range. It must read back as INT32_MAX, not as a wrapped number.
  e->setDoubleValue(1e12);
  EXPECT_EQ(std::numeric_limits<int32_t>::max(), e->getInt32Value(true));
  ValueDescriptorPtr big(new NumericValueDescriptor("big", valueTypeNumeric, valueUnitNone, -1e13, 1e13, 1, 0, false));
  // Read through getInt32Value's double path: 5e12 clamps to INT32_MAX and -5e12 to INT32_MIN.
  big->setDoubleValue(5e12);
  EXPECT_EQ(std::numeric_limits<int32_t>::max(), big->getInt32Value());
  big->setDoubleValue(-5e12);
  EXPECT_EQ(std::numeric_limits<int32_t>::min(), big->getInt32Value());
}

TEST_F(ValueSettingTest, IntegerReadsBackTruncated)
{
  ValueDescriptorPtr d = integer();
  // 2.7 is stored through the integer setter and reads back as the int64 2 in the protobuf
  // encoding.
  d->setDoubleValue(2.7);
  ApiValuePtr out(new PbufApiValue);
  ASSERT_TRUE(d->getValue(out, false, false));
  EXPECT_EQ(apiValueInt64, out->getType());
  EXPECT_EQ(2, out->int64Value());
}

TEST_F(ValueSettingTest, BooleanReadsAsBool)
{
  ValueDescriptorPtr d = boolean();
  // 7 on a boolean reads back as a true bool, not as a number.
  d->setDoubleValue(7);
  ApiValuePtr out(new PbufApiValue);
  ASSERT_TRUE(d->getValue(out, false, false));
  EXPECT_EQ(apiValueBool, out->getType());
  EXPECT_TRUE(out->boolValue());
}

// ---- setValue: whatever validation accepts is stored

struct SetValueCase
{
  const char* name;
  std::function<ValueDescriptorPtr()> make;
  std::function<ApiValuePtr()> value;
  const char* readBack;   // getValue (external, current) as JSON text
};
void PrintTo(const SetValueCase& c, std::ostream* os) { *os << c.name; }

class SetValueTest : public ::testing::TestWithParam<SetValueCase> {};

TEST_P(SetValueTest, StoresWhatValidationAccepts)
{
  ScopedTestClock clock;
  const SetValueCase& c = GetParam();
  ValueDescriptorPtr d = c.make();
  ApiValuePtr value = c.value();
  // Validation runs with makeInternal first, so an enumeration label has already become its number
  // when setValue sees it.
  ASSERT_TRUE(Error::succeeded(d->validateValue(value, true))) << "the case must be a valid value";
  // Every case differs from its descriptor's default, so setValue must report a change.
  EXPECT_TRUE(d->setValue(value));
  EXPECT_FALSE(d->isDefaultValue());
  ApiValuePtr out(new JsonApiValue);
  ASSERT_TRUE(d->getValue(out, false, false));
  EXPECT_EQ(c.readBack, jsonText(out));
}

// -2.7 becomes -2 by truncation towards zero. 7 for a boolean becomes true. The converted
// enumeration number reads back externally as its label "on".
INSTANTIATE_TEST_SUITE_P(Values, SetValueTest, ::testing::Values(
  SetValueCase{"Numeric", percent, json("25.5"), "25.5"},
  SetValueCase{"Integer", integer, json("5"), "5"},
  SetValueCase{"IntegerFromFraction", integer, json("-2.7"), "-2"},
  SetValueCase{"IntegerFromPbufUint64", integer, [] { return pbufUint64(9); }, "9"},
  SetValueCase{"BooleanJsonTrue", boolean, json("true"), "true"},
  SetValueCase{"BooleanPbufTrue", boolean, [] { return pbufBool(true); }, "true"},
  SetValueCase{"BooleanFromNumber", boolean, json("7"), "true"},
  SetValueCase{"Text", text, json("\"bye\""), "\"bye\""},
  SetValueCase{"EnumAfterConversion", enumOnOff, json("\"on\""), "\"on\""}));

TEST(ValueDescriptorTest, SetValueOfNullInvalidates)
{
  ValueDescriptorPtr d = percent();
  // percent starts with its default value, so null removes it and answers true. The missing
  // pointer then finds no value and answers false.
  EXPECT_TRUE(d->setValue(jsonValue("null")));
  EXPECT_FALSE(d->hasCurrentValue());
  EXPECT_FALSE(d->setValue(ApiValuePtr()));
}

TEST(ValueDescriptorTest, PbufBooleanReadsAsOneThroughTheHostEncoding)
{
  boost::intrusive_ptr<VdcHost> host(new VdcHost);
  host->setVdcApiServer(new VdcPbufApiServer);
  ValueDescriptorPtr d = boolean();
  // Reads go through values of the protobuf encoding here. The bool branches of the getters are
  // what give 1 and 1.0 instead of 0.
  d->setDoubleValue(1);
  EXPECT_EQ(1, d->getInt32Value());
  EXPECT_EQ(1.0, d->getDoubleValue());
  EXPECT_EQ("true", d->getStringValue());
}

TEST(ValueDescriptorTest, ValueTypeNames)
{
  EXPECT_EQ("enumeration", ValueDescriptor::valueTypeName(valueTypeEnumeration));
  // Casts outside 0 to 5 on either side read as "unknown". Parsing is case-sensitive, so "Numeric"
  // is unknown.
  EXPECT_EQ("unknown", ValueDescriptor::valueTypeName(static_cast<VdcValueType>(9)));
  EXPECT_EQ("unknown", ValueDescriptor::valueTypeName(static_cast<VdcValueType>(-1)));
  EXPECT_EQ(valueTypeUnknown, ValueDescriptor::parseValueType("Numeric"));
  EXPECT_EQ(valueTypeNumeric, ValueDescriptor::parseValueType("numeric"));
  EXPECT_EQ(valueTypeString, ValueDescriptor::parseValueType("string"));
}

// ---- property tree

ApiValuePtr readAll(PropertyContainerPtr container, const char* query = R"({"":null})")
{
  // Shared pointers let the callback store its answer. The query {"":null} reads every property at
  // this level. The results are checked right after the call, so the test expects the callback to
  // have run by then.
  auto result = std::make_shared<ApiValuePtr>();
  auto error = std::make_shared<ErrorPtr>();
  container->accessProperty(accessRead, jsonValue(query), 0, 3, [result, error](ApiValuePtr r, ErrorPtr e) {
    *result = r;
    *error = e;
  });
  EXPECT_TRUE(Error::succeeded(*error)) << Error::text(*error);
  return *result;
}

struct DescriptionCase
{
  const char* name;
  std::function<ValueDescriptorPtr()> make;
  const char* answer;
};
void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << c.name; }

class DescriptionPropertiesTest : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(DescriptionPropertiesTest, ReadsTheDescription)
{
  EXPECT_EQ(GetParam().answer, jsonText(readAll(GetParam().make())));
}

// Rows without an answer are left out. "default" appears only while the value is the default. A
// boolean and a text show no range or unit. read-only hides optional. An integer default reads as
// 0 rather than 0.0. An enumeration lists its labels with null values.
INSTANTIATE_TEST_SUITE_P(Descriptors, DescriptionPropertiesTest, ::testing::Values(
  DescriptionCase{"NumericWithUnitAndDefault",
    [] { return ValueDescriptorPtr(new NumericValueDescriptor("t", valueTypeNumeric, celsius, -40, 60, 0.5, 21, true)); },
    R"({"type":"numeric","siunit":"celsius","symbol":"°C","min":-40.0,"max":60.0,"resolution":0.5,"default":21.0})"},
  DescriptionCase{"OptionalWithoutDefault", optionalPercent,
    R"({"type":"numeric","siunit":"percent","symbol":"%","min":0.0,"max":100.0,"resolution":1.0,"optional":true})"},
  DescriptionCase{"IntegerDefault", integer,
    R"({"type":"integer","min":-10.0,"max":10.0,"resolution":1.0,"default":0})"},
  DescriptionCase{"BooleanHasNoRange", boolean, R"({"type":"boolean","default":false})"},
  DescriptionCase{"ReadOnlyHidesOptional",
    [] {
      ValueDescriptorPtr d = optionalPercent();
      d->setReadOnly(true);
      return d;
    },
    R"({"type":"numeric","siunit":"percent","symbol":"%","min":0.0,"max":100.0,"resolution":1.0,"readonly":true})"},
  DescriptionCase{"DefaultGoneAfterAnUpdate",
    [] {
      ValueDescriptorPtr d = integer();
      d->setInt32Value(4);
      return d;
    },
    R"({"type":"integer","min":-10.0,"max":10.0,"resolution":1.0})"},
  DescriptionCase{"TextHasNoUnit", text, R"({"type":"string","default":"hello"})"},
  DescriptionCase{"EnumListsLabelsWithNull", enumOnOff,
    R"({"type":"enumeration","default":"off","optional":true,"values":{"off":null,"on":null}})"}));

TEST(ValueDescriptorPropertiesTest, ValuesCountAndWritesRefused)
{
  EnumValueDescriptorPtr e = onOff();
  // The "#" query answers the number of labels instead of the labels themselves.
  EXPECT_EQ(R"({"values":{"#":2}})", jsonText(readAll(e, R"({"values":{"#":null}})")));
  auto error = std::make_shared<ErrorPtr>();
  // Every description property is read-only, so a write to "type" must fail.
  e->accessProperty(accessWrite, jsonValue(R"({"type":"string"})"), 0, 3, [error](ApiValuePtr, ErrorPtr err) {
    *error = err;
  });
  ASSERT_TRUE(Error::notOK(*error));
  EXPECT_EQ("Write access to 'type' denied", (*error)->message());
}

TEST(ValueDescriptorPropertiesTest, DefaultReadsInThePbufEncoding)
{
  ValueDescriptorPtr d = enumOnOff();
  ApiValuePtr query(new PbufApiValue);
  query->setType(apiValueObject);
  // The query is built in the protobuf encoding, so the answer is a protobuf value as well.
  query->add("default", query->newNull());
  auto result = std::make_shared<ApiValuePtr>();
  d->accessProperty(accessRead, query, 0, 3, [result](ApiValuePtr r, ErrorPtr) { *result = r; });
  ASSERT_TRUE(*result);
  ApiValuePtr value = (*result)->get("default");
  ASSERT_TRUE(value);
  EXPECT_EQ(apiValueString, value->getType());
  // The default of an enumeration reads as its label string, not as its number.
  EXPECT_EQ("off", value->stringValue());
}

TEST(ValueListTest, ShowsOneObjectPerDescriptorAndFindsTheFirstByName)
{
  ValueListPtr list(new ValueList);
  list->addValue(boolean());
  list->addValue(text());
  // The list shows one object per descriptor, keyed by its name, in the order added.
  EXPECT_EQ(R"({"on":{"type":"boolean","default":false},"note":{"type":"string","default":"hello"}})",
    jsonText(readAll(list)));
  list->addValue(new TextValueDescriptor("note", true, "second"));
  // With two descriptors named "note", the first added is found. Lookup is case-sensitive. The
  // count includes the duplicate, giving 3.
  EXPECT_EQ("hello", list->getValue("note")->getStringValue());
  EXPECT_FALSE(list->getValue("Note"));
  EXPECT_EQ(R"({"#":3})", jsonText(readAll(list, R"({"#":null})")));
}

} // namespace
} // namespace ruk
