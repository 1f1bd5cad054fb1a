/*
 * Drives the applyCsvSettings method of PropertyContainer with single settings lines, against a
 * container that accepts a small fixed property tree and records each write it receives. Each
 * parameterised case gives a line, the onlyExplicit flag, the expected return value and the exact
 * map of writes. The cases cover how a value's text picks its type, separators, quoting, comments,
 * multi-level paths and '!'-marked pairs. The plain tests capture the log to check what a missing
 * value, an unknown property and a non-object value for a structured property report.
 */
#include "rukvdc/vdc_common/property/property_container.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace ruk {
namespace {

/// Accepts writes to "v" (any type), to "obj/a", "obj/b" and to "obj/deep/c", and records what arrived
/// as type number and text.
class RecordingContainer : public PropertyContainer
{
public:
  // Keyed by the slash-joined path below the root. A second write to the same path replaces the
  // first, so each case's expected map holds one entry per path.
  std::map<std::string, std::string> written;   // property -> "type:text"

  // Each function's static char has its own address, so the three addresses serve as distinct
  // object keys that tell the top level, obj and obj/deep apart.
  static const char& topKey() { static char key; return key; }
  static const char& objKey() { static char key; return key; }
  static const char& deepKey() { static char key; return key; }

  // The count depends only on which key the parent carries: obj has a, b and deep, deep has c, and
  // any other parent gets the two top-level rows v and obj.
  int propertyCount(int, const PropertyDescriptorPtr& parent) override
  {
    if (parent->hasObjectKey(&objKey())) return 3;
    if (parent->hasObjectKey(&deepKey())) return 1;
    return 2;
  }

  PropertyDescriptorPtr descriptorAt(int index, int, const PropertyDescriptorPtr& parent) override
  {
    static const PropertyTableRow top[] = {
      {"v", apiValueNull, 0, &topKey()},
      {"obj", apiValueObject, 1, &objKey()},
    };
    static const PropertyTableRow obj[] = {
      {"a", apiValueString, 0, &objKey()},
      {"b", apiValueString, 1, &objKey()},
      {"deep", apiValueObject, 2, &deepKey()},
    };
    static const PropertyTableRow deep[] = {
      {"c", apiValueInt64, 0, &deepKey()},
    };
    // An index outside the parent's count yields no descriptor, so the tables are never read past
    // their end.
    if (index < 0 || index >= propertyCount(0, parent)) return PropertyDescriptorPtr();
    if (parent->hasObjectKey(&objKey())) return new StaticPropertyDescriptor(&obj[index], parent);
    if (parent->hasObjectKey(&deepKey())) return new StaticPropertyDescriptor(&deep[index], parent);
    return new StaticPropertyDescriptor(&top[index], parent);
  }

  // Every level is served by this same object, which is why the keys, not separate containers,
  // tell the levels apart.
  PropertyContainerPtr subContainer(PropertyDescriptorPtr&, int&) override { return this; }

  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& value, const PropertyDescriptorPtr& descriptor) override
  {
    // Reads are refused, so only writes are recorded.
    if (mode == accessRead) return false;
    std::string path = descriptor->name();
    // Walks up the parents and leaves the root's name out. For c the path goes "c", then "deep/c",
    // then "obj/deep/c", and the loop stops at the root because the root has no parent.
    for (PropertyDescriptorPtr p = descriptor->parentDescriptor; p && p->parentDescriptor; p = p->parentDescriptor) {
      path = std::string(p->name()) + "/" + path;
    }
    // Objects are recorded by their description, as in "7:{ x:1, y:2 }", and every other type by
    // its string value.
    std::string text = value->isType(apiValueObject) ? value->description() : value->stringValue();
    written[path] = std::to_string(value->getType()) + ":" + text;
    return true;
  }
};

using Written = std::map<std::string, std::string>;

// One parameterised case: name becomes the test name, result is the expected return of
// applyCsvSettings, and written is the exact expected map of writes.
struct LineCase
{
  const char* name;
  const char* line;
  bool onlyExplicit;
  bool result;
  Written written;
};
// Lets gtest show a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class SettingsLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(SettingsLineTest, WritesThePairsOfTheLine)
{
  const LineCase& c = GetParam();
  boost::intrusive_ptr<RecordingContainer> container(new RecordingContainer);
  const char* cursor = c.line;
  // The file name and line number show up in logged messages, as the plain tests below check.
  EXPECT_EQ(c.result, container->applyCsvSettings(0, c.onlyExplicit, cursor, "test.csv", 1));
  EXPECT_EQ(c.written, container->written);
}

// type numbers: 0 null, 2 int64, 4 double, 5 string, 7 object
INSTANTIATE_TEST_SUITE_P(Lines, SettingsLineTest, ::testing::Values(
  LineCase{"DigitsGiveInteger", "v,42", false, true, {{"v", "2:42"}}},
  LineCase{"LeadingMinusGivesNegative", "v,-7", false, true, {{"v", "2:-7"}}},
  LineCase{"EmptyValueGivesZero", "v,,", false, true, {{"v", "2:0"}}},
  LineCase{"DotGivesDouble", "v,2.5", false, true, {{"v", "4:2.500000"}}},
  LineCase{"OtherCharactersGiveString", "v,12abc", false, true, {{"v", "5:12abc"}}},
  LineCase{"HugeIntegerIsClamped", "v,99999999999999999999", false, true, {{"v", "2:9223372036854775807"}}},
  LineCase{"JsonObjectValue", "v;{\"x\":1,\"y\":2}", false, true, {{"v", "7:{ x:1, y:2 }"}}},
  LineCase{"JsonIntoStructured", "obj;{\"a\":\"one\",\"b\":\"two\"}", false, true,
    {{"obj/a", "5:one"}, {"obj/b", "5:two"}}},
  LineCase{"UnparsableJsonIsNullAndRefused", "v,{nope", false, false, {}},
  LineCase{"ThreeLevelPath", "obj/deep/c,5", false, true, {{"obj/deep/c", "2:5"}}},
  LineCase{"TrailingSlashIgnored", "obj/a/,x", false, true, {{"obj/a", "5:x"}}},
  LineCase{"SemicolonValueMayHoldCommas", "obj/a;x,y,z", false, true, {{"obj/a", "5:x,y,z"}}},
  LineCase{"TabSeparates", "obj/a\tx y", false, true, {{"obj/a", "5:x y"}}},
  LineCase{"QuotedValueWithSeparators", "obj/a,\"p;q,r\"\"s\"", false, true, {{"obj/a", "5:p;q,r\"s"}}},
  LineCase{"TwoPairsOnALine", "v,1,obj/b,z", false, true, {{"v", "2:1"}, {"obj/b", "5:z"}}},
  LineCase{"CommentFieldSkippedUpToSeparator", "# v,1 would be a pair", false, false, {}},
  LineCase{"CommentWithoutSeparator", "#v", false, false, {}},
  LineCase{"EmptyFieldsSkipped", ",,v,3", false, true, {{"v", "2:3"}}},
  LineCase{"MissingValueEndsTheLine", "v", false, false, {}},
  LineCase{"FailedPairDoesNotStopOthers", "nope,1,v,2", false, true, {{"v", "2:2"}}},
  LineCase{"PlainPairSkippedWhenOnlyExplicit", "v,1", true, false, {}},
  LineCase{"ExplicitPairAppliedWhenOnlyExplicit", "!v,1", true, true, {{"v", "2:1"}}},
  LineCase{"ExplicitPairAppliedAlways", "!v,1", false, true, {{"v", "2:1"}}},
  LineCase{"OnlyExplicitPairsOfALine", "v,1,!obj/a,x", true, true, {{"obj/a", "5:x"}}}),
  [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(SettingsLine, MissingValueIsLoggedAndEndsTheLine)
{
  LogCapture log;
  boost::intrusive_ptr<RecordingContainer> container(new RecordingContainer);
  // The comment field is skipped up to its comma, which leaves " !v", leading blank included, as a
  // path with no value after it.
  const char* cursor = "# note, !v";
  EXPECT_FALSE(container->applyCsvSettings(0, false, cursor, "dev.csv", 4));
  // The captured line starts with the log level, 3, then file:line, and quotes the path as it
  // stood, blank and '!' included.
  EXPECT_TRUE(log.contains("3 dev.csv:4 - missing value for ' !v'"));
  EXPECT_TRUE(container->written.empty());
}

TEST(SettingsLine, FailedWriteIsLoggedWithThePathAsWritten)
{
  LogCapture log;
  boost::intrusive_ptr<RecordingContainer> container(new RecordingContainer);
  const char* cursor = "!nope,1";
  EXPECT_FALSE(container->applyCsvSettings(0, false, cursor, "dev.csv", 2));
  // The '!' stays in the quoted path, while the lookup error names the property without it.
  EXPECT_TRUE(log.contains(
    "3 dev.csv:2 - error writing property '!nope': Unknown property 'nope' -> ignored (VdcApi:404)"));
}

TEST(SettingsLine, StructuredPropertyNeedsAnObject)
{
  LogCapture log;
  boost::intrusive_ptr<RecordingContainer> container(new RecordingContainer);
  // obj is an object property, so a plain integer for it is refused and nothing below it is
  // written.
  const char* cursor = "obj,5";
  EXPECT_FALSE(container->applyCsvSettings(0, false, cursor, "dev.csv", 1));
  EXPECT_TRUE(container->written.empty());
  EXPECT_TRUE(log.contains("error writing property 'obj'"));
}

} // namespace
} // namespace ruk
