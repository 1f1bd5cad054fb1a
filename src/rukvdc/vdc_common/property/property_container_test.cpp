/*
 * Tests the property walk behind PropertyContainer::accessProperty, mostly against
 * TestPropertyContainer: reads by name, pattern, hash count and element number, write errors and
 * their joined texts, number range checks, preparation before and finishing after access, the
 * depth limit, and the parsing of indexes in property names. The access helper runs one access and
 * keeps what its completion callback delivered. Tests whose preparation completes later call
 * accessProperty directly and then advance the main loop's test clock. Each parameterized suite
 * names its cases by their name field, so a failure names the case.
 */
#include "rukvdc/vdc_common/property/property_container.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "test_json_values.hpp"
#include "test_loop.hpp"
#include "test_property_container.hpp"

namespace ruk {
namespace {

// What the completion callback of one access delivered; done stays false while the callback has
// not run.
struct Outcome
{
  bool done = false;
  ApiValuePtr result;
  ErrorPtr error;
};

// Runs one access and returns a copy of the outcome as it stands when accessProperty returns, so
// done is false if the container completes the access later; such tests call accessProperty
// themselves and keep the shared outcome.
Outcome access(PropertyContainerPtr container, PropertyAccessMode mode, ApiValuePtr query, int apiVersion = 3)
{
  // Shared, so that a callback that runs after this function has returned still writes into a live
  // object.
  auto outcome = std::make_shared<Outcome>();
  container->accessProperty(mode, query, 0, apiVersion, [outcome](ApiValuePtr result, ErrorPtr error) {
    outcome->done = true;
    outcome->result = result;
    outcome->error = error;
  });
  return *outcome;
}

// Expected answer of a full read of a fresh TestPropertyContainer. Its top level has 10 properties
// (see the "#" case), but "hidden" is skipped by the empty name and "nested" is absent while no
// nested container is set.
const char* allProperties =
  R"({"name":"box","count":7,"ratio":0.5,"flag":false,"anything":"decided late","settings":{"color":"red","level":3},)"
  R"("items":{"0":{"value":10,"label":"ten"},"1":{"value":20,"label":"twenty"},"2":{"value":30,"label":"thirty"}},)"
  R"("lazy":"lazy"})";

// ---- reads

struct ReadCase
{
  // Used as the test name and by PrintTo; query and answer are JSON text, and answer is compared
  // with jsonText of the result.
  const char* name;
  const char* query;
  const char* answer;
};
// Lets gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class PropertyReadTest : public ::testing::TestWithParam<ReadCase> {};

// A fresh container per case, so no case sees the state of another.
TEST_P(PropertyReadTest, AnswersWithTheMatchedProperties)
{
  TestPropertyContainerPtr box(new TestPropertyContainer);
  Outcome outcome = access(box, accessRead, jsonValue(GetParam().query));
  ASSERT_TRUE(outcome.done);
  EXPECT_TRUE(Error::succeeded(outcome.error)) << Error::text(outcome.error);
  EXPECT_EQ(GetParam().answer, jsonText(outcome.result));
}

// Counting from 0, "#2" is the third top property (ratio) and "#3" the fourth (flag). Element
// numbers outside 0..2, and 2147483648, one above the largest int, give an empty element level,
// not an error. A prefix pattern does not match elements.
INSTANTIATE_TEST_SUITE_P(Queries, PropertyReadTest, ::testing::Values(
  ReadCase{"EmptyNameExpandsAllButNoWildcard", R"({"":null})", allProperties},
  ReadCase{"NullQueryReadsAll", "null", allProperties},
  ReadCase{"StarReadsOnlyTopLeaves", R"({"*":null})",
    R"({"name":"box","count":7,"ratio":0.5,"flag":false,"anything":"decided late","lazy":"lazy"})"},
  ReadCase{"PrefixPatternLeaf", R"({"co*":null})", R"({"count":7})"},
  ReadCase{"PrefixPatternExpandsStructured", R"({"set*":null})", R"({"settings":{"color":"red","level":3}})"},
  ReadCase{"HashCountsTheLevel", R"({"#":null})", R"({"#":10})"},
  ReadCase{"HashCountsASubLevel", R"({"items":{"#":null}})", R"({"items":{"#":3}})"},
  ReadCase{"HashIndexAddressesOne", R"({"#2":null})", R"({"ratio":0.5})"},
  ReadCase{"HashIndexBeyondCountIsNothing", R"({"#10":null})", "{}"},
  ReadCase{"NegativeHashIndexIsNothing", R"({"#-1":null})", "{}"},
  ReadCase{"OverflowingHashIndexIsNothing", R"({"#99999999999999999999":null})", "{}"},
  ReadCase{"HashWithoutNumberIsAName", R"({"#x":null})", "{}"},
  ReadCase{"MissingNameIsIgnored", R"({"nope":null})", "{}"},
  ReadCase{"NamedSubLeaf", R"({"settings":{"level":null}})", R"({"settings":{"level":3}})"},
  ReadCase{"ElementByNumber", R"({"items":{"1":null}})", R"({"items":{"1":{"value":20,"label":"twenty"}}})"},
  ReadCase{"ElementByHashNumber", R"({"items":{"#2":{"label":null}}})", R"({"items":{"2":{"label":"thirty"}}})"},
  ReadCase{"ElementBeyondCount", R"({"items":{"3":null}})", R"({"items":{}})"},
  ReadCase{"NegativeElement", R"({"items":{"-1":null}})", R"({"items":{}})"},
  ReadCase{"OverflowingElement", R"({"items":{"2147483648":null}})", R"({"items":{}})"},
  ReadCase{"ElementPrefixIsNothing", R"({"items":{"it*":null}})", R"({"items":{}})"},
  ReadCase{"StarEnumeratesElements", R"({"items":{"*":{"value":null}}})",
    R"({"items":{"0":{"value":10},"1":{"value":20},"2":{"value":30}}})"},
  ReadCase{"NoWildcardListByName", R"({"hidden":null})", R"({"hidden":{"0":{"value":99,"label":"hidden"}}})"},
  ReadCase{"MissingSubContainerIsAbsent", R"({"nested":null})", "{}"}),
  [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Builds the query as a PbufApiValue directly; the answer must be of the same implementation,
// checked through the cast and its description format.
TEST(PropertyRead, AnswerHasTheImplementationOfTheQuery)
{
  TestPropertyContainerPtr box(new TestPropertyContainer);
  ApiValuePtr query(new PbufApiValue);
  query->setType(apiValueObject);
  query->add("settings", query->newNull());
  Outcome outcome = access(box, accessRead, query);
  ASSERT_TRUE(outcome.done);
  ASSERT_TRUE(dynamic_cast<PbufApiValue*>(outcome.result.get()));
  EXPECT_EQ("{ settings:{ color:\"red\", level:3 } }", outcome.result->description());
}

// The nested container is set here; without it "nested" is absent from every answer.
TEST(PropertyRead, ReadsIntoANestedContainer)
{
  TestPropertyContainerPtr box(new TestPropertyContainer);
  box->nested = new TestPropertyContainer;
  box->nested->name = "inner";
  Outcome outcome = access(box, accessRead, jsonValue(R"({"nested":{"name":null,"settings":{"color":null}}})"));
  EXPECT_TRUE(Error::succeeded(outcome.error));
  EXPECT_EQ(R"({"nested":{"name":"inner","settings":{"color":"red"}}})", jsonText(outcome.result));
}

// ---- errors of the walk itself

struct ErrorCase
{
  const char* name;
  PropertyAccessMode mode;
  const char* query;   // nullptr: no query value at all
  // Checked within the VdcApiError domain; message is compared as a whole, including the texts of
  // wrapped sub-errors.
  ErrorCode code;
  const char* message;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class PropertyErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PropertyErrorTest, FailsWithCodeAndText)
{
  const ErrorCase& c = GetParam();
  TestPropertyContainerPtr box(new TestPropertyContainer);
  // A null case query passes an empty ApiValuePtr.
  Outcome outcome = access(box, c.mode, c.query ? jsonValue(c.query) : ApiValuePtr());
  ASSERT_TRUE(outcome.done);
  ASSERT_TRUE(Error::isError(outcome.error, VdcApiError::domain(), c.code)) << Error::text(outcome.error);
  EXPECT_EQ(c.message, outcome.error->message());
}

// Unknown names are 404 and their texts joined with "; ", while known members such as count are
// still written. Each level of nesting wraps the inner text in "Error(s) accessing subproperties
// of ..." with the inner code appended. Null into a deletable element is refused in preload mode;
// in plain write it deletes (see NullDeletesADeletableElement). 1.9e19 is above the largest 64-bit
// unsigned value, about 1.8447e19.
INSTANTIATE_TEST_SUITE_P(Walk, PropertyErrorTest, ::testing::Values(
  ErrorCase{"ReadOfNonObjectQuery", accessRead, "5", 415, "Query or Value written must be object"},
  ErrorCase{"ReadWithoutQuery", accessRead, nullptr, 415, "Query or Value written must be object"},
  ErrorCase{"WriteOfNullQuery", accessWrite, "null", 415, "Query or Value written must be object"},
  ErrorCase{"WriteOfArray", accessWrite, "[1]", 415, "Query or Value written must be object"},
  ErrorCase{"WriteUnknownName", accessWrite, R"({"nope":1})", 404, "Unknown property 'nope' -> ignored"},
  ErrorCase{"WriteHashIsUnknown", accessWrite, R"({"#":1})", 404, "Unknown property '#' -> ignored"},
  ErrorCase{"UnknownNamesJoined", accessWrite, R"({"a":1,"count":5,"b":2})", 404,
    "Unknown property 'a' -> ignored; Unknown property 'b' -> ignored"},
  ErrorCase{"UnknownSubProperty", accessWrite, R"({"settings":{"nope":1}})", 404,
    "Error(s) accessing subproperties of 'settings' : { Unknown property 'nope' -> ignored (VdcApi:404) }"},
  ErrorCase{"UnknownTwoLevelsDown", accessWrite, R"({"items":{"0":{"bogus":1}}})", 404,
    "Error(s) accessing subproperties of 'items' : { Error(s) accessing subproperties of '0' : "
    "{ Unknown property 'bogus' -> ignored (VdcApi:404) } (VdcApi:404) }"},
  ErrorCase{"ReadOnlyLeaf", accessWrite, R"({"ratio":1.5})", 403, "Write access to 'ratio' denied"},
  ErrorCase{"NullIntoLeaf", accessWrite, R"({"name":null})", 403, "Writing null to 'name' is not allowed"},
  ErrorCase{"NullIntoStructured", accessWrite, R"({"settings":null})", 403, "Cannot delete or invalidate 'settings'"},
  ErrorCase{"PreloadNullIntoDeletableElement", accessWritePreload, R"({"items":{"1":null}})", 403,
    "Cannot delete or invalidate '1'"},
  ErrorCase{"ScalarIntoStructured", accessWrite, R"({"settings":5})", 415, "Query or Value written must be object"},
  ErrorCase{"NegativeIntoUnsigned", accessWrite, R"({"settings":{"level":-1}})", 415,
    "Value for 'level' is out of range"},
  ErrorCase{"HugeDoubleIntoInteger", accessWrite, R"({"count":1e300})", 415, "Value for 'count' is out of range"},
  ErrorCase{"HugeDoubleIntoUnsigned", accessWrite, R"({"settings":{"level":1.9e19}})", 415,
    "Value for 'level' is out of range"}),
  [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// NaN and both infinities must be refused with 415 before the container stores anything, so
// countWrites stays 0.
TEST(PropertyWrite, NonFiniteNumbersAreRefusedForIntegers)
{
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
         -std::numeric_limits<double>::infinity()}) {
    TestPropertyContainerPtr box(new TestPropertyContainer);
    ApiValuePtr query(new PbufApiValue);
    query->setType(apiValueObject);
    query->add("count", query->newDouble(bad));
    Outcome outcome = access(box, accessWrite, query);
    EXPECT_TRUE(Error::isError(outcome.error, VdcApiError::domain(), 415)) << bad;
    EXPECT_EQ(0, box->countWrites);
  }
}

// -12.9 is cut toward zero to -12; 4000000000.5 becomes 4000000000, which is above the largest
// 32-bit signed value but is still written into level.
TEST(PropertyWrite, NumbersInRangeAreWritten)
{
  TestPropertyContainerPtr box(new TestPropertyContainer);
  Outcome outcome = access(box, accessWrite, jsonValue(R"({"count":-12.9,"settings":{"level":4000000000.5}})"));
  EXPECT_TRUE(Error::succeeded(outcome.error)) << Error::text(outcome.error);
  EXPECT_EQ(-12, box->count);
  EXPECT_EQ(4000000000u, box->level);
}

/// Refuses counts above 100 with an error of its own instead of cutting them.
class CheckingContainer : public TestPropertyContainer
{
public:
  // Adds a container-specific check in front of the base check: only count values above 100 get
  // this 400 error, every other value goes on to TestPropertyContainer::checkWriteValue.
  ErrorPtr checkWriteValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override
  {
    // For 101, int64Value is 101 > 100, so the write is refused; 100 passes.
    if (std::string(descriptor->name()) == "count" && propValue->int64Value() > 100) {
      return VdcApiError::err(400, "count beyond 100");
    }
    return TestPropertyContainer::checkWriteValue(mode, propValue, descriptor);
  }
};

// The refused count leaves countWrites at 0, yet flag in the same query is written; the later
// preload write of 100 passes the check because it is not above 100.
TEST(PropertyWrite, ContainerCheckRefusesWithItsOwnError)
{
  boost::intrusive_ptr<CheckingContainer> box(new CheckingContainer);
  Outcome outcome = access(box, accessWrite, jsonValue(R"({"count":101,"flag":true})"));
  EXPECT_TRUE(Error::isError(outcome.error, VdcApiError::domain(), 400)) << Error::text(outcome.error);
  EXPECT_EQ(0, box->countWrites);
  EXPECT_TRUE(box->flag);   // the other member is written all the same
  outcome = access(box, accessWritePreload, jsonValue(R"({"count":100})"));
  EXPECT_TRUE(Error::succeeded(outcome.error)) << Error::text(outcome.error);
  EXPECT_EQ(100, box->count);
}

// A write answers with no result value, only an error or success.
TEST(PropertyWrite, WritesLeavesAndReportsStructuredWrites)
{
  TestPropertyContainerPtr box(new TestPropertyContainer);
  Outcome outcome = access(box, accessWrite,
    jsonValue(R"({"count":42,"flag":true,"settings":{"color":"blue"},"items":{"2":{"value":33}}})"));
  ASSERT_TRUE(outcome.done);
  EXPECT_TRUE(Error::succeeded(outcome.error)) << Error::text(outcome.error);
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(42, box->count);
  EXPECT_TRUE(box->flag);
  EXPECT_EQ("blue", box->color);
  EXPECT_EQ(33, box->items[2]->value);
  EXPECT_EQ(3, box->propertyWrittenCount); // "settings", element "2" and "items": the box walks the list level
  EXPECT_EQ(std::vector<PropertyAccessMode>{accessWrite}, box->modesSeen);
}

TEST(PropertyWrite, PreloadModeReachesTheContainer)
{
  TestPropertyContainerPtr box(new TestPropertyContainer);
  Outcome outcome = access(box, accessWritePreload, jsonValue(R"({"count":1})"));
  EXPECT_TRUE(Error::succeeded(outcome.error));
  EXPECT_EQ(std::vector<PropertyAccessMode>{accessWritePreload}, box->modesSeen);
}

// A null written into a deletable element reaches the container as accessDelete; removing element
// 1 of three leaves two, and the former element 2 ("thirty") is now at index 1.
TEST(PropertyWrite, NullDeletesADeletableElement)
{
  TestPropertyContainerPtr box(new TestPropertyContainer);
  Outcome outcome = access(box, accessWrite, jsonValue(R"({"items":{"1":null}})"));
  EXPECT_TRUE(Error::succeeded(outcome.error)) << Error::text(outcome.error);
  EXPECT_EQ(std::vector<PropertyAccessMode>{accessDelete}, box->modesSeen);
  ASSERT_EQ(2u, box->items.size());
  EXPECT_EQ("thirty", box->items[1]->label);
}

// propertyWritten runs only after a structured write without errors; the unknown sub-name stops it
// for settings.
TEST(PropertyWrite, FailedSubWriteSkipsPropertyWritten)
{
  TestPropertyContainerPtr box(new TestPropertyContainer);
  access(box, accessWrite, jsonValue(R"({"settings":{"nope":1}})"));
  EXPECT_EQ(0, box->propertyWrittenCount);
}

// The error returned by propertyWritten becomes the access's error, though the value itself was
// already stored.
TEST(PropertyWrite, ErrorOfPropertyWrittenPassesThrough)
{
  TestPropertyContainerPtr box(new TestPropertyContainer);
  box->writtenError = VdcApiError::err(500, "cannot apply");
  Outcome outcome = access(box, accessWrite, jsonValue(R"({"settings":{"color":"green"}})"));
  EXPECT_TRUE(Error::isError(outcome.error, VdcApiError::domain(), 500));
  EXPECT_EQ("green", box->color);
}

// The read-only ratio yields 403, but count in the same query is still written.
TEST(PropertyWrite, ErrorOfOneMemberLeavesTheOthersWritten)
{
  TestPropertyContainerPtr box(new TestPropertyContainer);
  Outcome outcome = access(box, accessWrite, jsonValue(R"({"ratio":2,"count":5})"));
  EXPECT_TRUE(Error::isError(outcome.error, VdcApiError::domain(), 403));
  EXPECT_EQ(5, box->count);
}

// ---- preparation

TEST(PropertyPreparation, ReadPreparesOnceAccessesOnceAndFinishes)
{
  // Only lazy needs preparation, so it is prepared, accessed and finished once each, while count
  // is read without preparation.
  TestPropertyContainerPtr box(new TestPropertyContainer);
  Outcome outcome = access(box, accessRead, jsonValue(R"({"lazy":null,"count":null})"));
  ASSERT_TRUE(outcome.done);
  EXPECT_EQ(R"({"lazy":"lazy","count":7})", jsonText(outcome.result));
  EXPECT_EQ(1, box->prepareCount);
  EXPECT_EQ(1, box->lazyAccessCount);
  EXPECT_EQ(1, box->finishCount);
}

// A write with a member that needs preparation goes over the query twice; count is written in both
// passes (countWrites 2), while prepare and finish still run once.
TEST(PropertyPreparation, OtherPropertiesOfTheQueryAreWrittenInBothPasses)
{
  TestPropertyContainerPtr box(new TestPropertyContainer);
  Outcome outcome = access(box, accessWrite, jsonValue(R"({"lazy":"done","count":5})"));
  EXPECT_TRUE(Error::succeeded(outcome.error)) << Error::text(outcome.error);
  EXPECT_EQ("done", box->lazyText);
  EXPECT_EQ(2, box->countWrites);
  EXPECT_EQ(1, box->prepareCount);
  EXPECT_EQ(1, box->finishCount);
}

// With a 2 second preparation delay, the answer is not there after 1 second and arrives once the
// test clock reaches 2 seconds; "*" then reads the top leaves, lazy among them.
TEST(PropertyPreparation, CompletesLaterFromTheMainLoop)
{
  ScopedTestClock clock;
  MainLoop& loop = MainLoop::forCurrentThread();
  TestPropertyContainerPtr box(new TestPropertyContainer);
  box->prepDelay = 2 * Second;
  auto outcome = std::make_shared<Outcome>();
  box->accessProperty(accessRead, jsonValue(R"({"*":null})"), 0, 3, [outcome](ApiValuePtr result, ErrorPtr error) {
    outcome->done = true;
    outcome->result = result;
    outcome->error = error;
  });
  EXPECT_FALSE(outcome->done);
  EXPECT_EQ(1, box->prepareCount);
  loop.advanceTestClock(1 * Second);
  EXPECT_FALSE(outcome->done);
  loop.advanceTestClock(1 * Second);
  ASSERT_TRUE(outcome->done);
  EXPECT_TRUE(Error::succeeded(outcome->error));
  EXPECT_EQ(R"({"name":"box","count":7,"ratio":0.5,"flag":false,"anything":"decided late","lazy":"lazy"})",
    jsonText(outcome->result));
  EXPECT_EQ(1, box->finishCount);
}

// A failing preparation does not fail the access: the error is 'succeeded' and lazy is still read.
TEST(PropertyPreparation, FailedPreparationIsLoggedAndTheAccessGoesOn)
{
  TestPropertyContainerPtr box(new TestPropertyContainer);
  box->prepError = VdcApiError::err(500, "not reachable");
  Outcome outcome = access(box, accessRead, jsonValue(R"({"lazy":null})"));
  ASSERT_TRUE(outcome.done);
  EXPECT_TRUE(Error::succeeded(outcome.error));
  EXPECT_EQ(R"({"lazy":"lazy"})", jsonText(outcome.result));
}

// Each container's preparation takes 1 second; the nested one starts only when the outer one has
// completed, so the whole access completes at 2 seconds, not at 1.
TEST(PropertyPreparation, PreparationsOfNestedContainersRunOneAfterTheOther)
{
  ScopedTestClock clock;
  MainLoop& loop = MainLoop::forCurrentThread();
  TestPropertyContainerPtr box(new TestPropertyContainer);
  box->nested = new TestPropertyContainer;
  box->prepDelay = 1 * Second;
  box->nested->prepDelay = 1 * Second;
  auto outcome = std::make_shared<Outcome>();
  box->accessProperty(accessRead, jsonValue(R"({"lazy":null,"nested":{"lazy":null}})"), 0, 3,
    [outcome](ApiValuePtr result, ErrorPtr error) {
      outcome->done = true;
      outcome->result = result;
      outcome->error = error;
    });
  EXPECT_EQ(1, box->prepareCount);
  EXPECT_EQ(0, box->nested->prepareCount); // waits for the first preparation
  loop.advanceTestClock(1 * Second);
  EXPECT_EQ(1, box->nested->prepareCount);
  EXPECT_FALSE(outcome->done);
  loop.advanceTestClock(1 * Second);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(R"({"lazy":"lazy","nested":{"lazy":"lazy"}})", jsonText(outcome->result));
}

/// Many leaves, each of which needs a preparation that completes at once.
class ManyPreparationsContainer : public PropertyContainer
{
public:
  // 20000 leaves that each complete their preparation at once; the walk must reach the end without
  // nesting one call per leaf.
  static constexpr int leaves = 20000;
  int prepared = 0;
  int finished = 0;

  int propertyCount(int, const PropertyDescriptorPtr&) override { return leaves; }
  // Makes a new descriptor for every index: named by the decimal index, with the index as field
  // key, all on one level whose object key is the marker below.
  PropertyDescriptorPtr descriptorAt(int propIndex, int, const PropertyDescriptorPtr& parentDescriptor) override
  {
    // A non-const static char, so its address is unique and serves as this level's object key.
    static char levelKey;
    DynamicPropertyDescriptor* d = new DynamicPropertyDescriptor(parentDescriptor);
    d->propertyName = std::to_string(propIndex);
    d->propertyType = apiValueInt64;
    d->propertyFieldKey = static_cast<size_t>(propIndex);
    d->propertyObjectKey = &levelKey;
    d->needsReadPrep = true;
    return d;
  }
  void prepareAccess(PropertyAccessMode, PropertyDescriptorPtr, StatusCallback done) override
  {
    prepared++;
    // Completes synchronously, inside the call that asked for preparation.
    done(ErrorPtr());
  }
  void finishAccess(PropertyAccessMode, const PropertyDescriptorPtr&) override { finished++; }
  // Answers each leaf with its field key, so leaf "19999" reads 19999.
  bool accessValue(PropertyAccessMode, const ApiValuePtr& value, const PropertyDescriptorPtr& descriptor) override
  {
    value->setInt64Value(static_cast<int64_t>(descriptor->fieldKey()));
    return true;
  }
};

TEST(PropertyPreparation, ManyImmediatePreparationsDoNotNestOnTheStack)
{
  boost::intrusive_ptr<ManyPreparationsContainer> many(new ManyPreparationsContainer);
  ApiValuePtr query(new PbufApiValue);
  query->setType(apiValueObject);
  // The empty name expands every property of the level.
  query->add("", query->newNull());
  Outcome outcome = access(many, accessRead, query);
  ASSERT_TRUE(outcome.done);
  EXPECT_EQ(ManyPreparationsContainer::leaves, many->prepared);
  EXPECT_EQ(ManyPreparationsContainer::leaves, many->finished);
  ASSERT_TRUE(outcome.result->get("19999"));
  EXPECT_EQ(19999, outcome.result->get("19999")->int64Value());
}

// ---- deep trees

/// A container whose only property leads back into itself, without end.
class BottomlessContainer : public PropertyContainer
{
public:
  // The marker's address is the object key of the one level that both rows belong to.
  static const char& levelKey()
  {
    static char key;
    return key;
  }
  // Two properties: "down" and "leaf".
  int propertyCount(int, const PropertyDescriptorPtr&) override { return 2; }
  PropertyDescriptorPtr descriptorAt(int propIndex, int, const PropertyDescriptorPtr& parentDescriptor) override
  {
    // "down" is an object, so the walk descends into it; since the sub-container is this same
    // object and the key is the same, every level below looks like the top one.
    static const PropertyTableRow rows[] = {
      {"down", apiValueObject, 0, &levelKey()},
      {"leaf", apiValueInt64, 1, &levelKey()},
    };
    // Indexes outside 0..1 yield no descriptor.
    if (propIndex < 0 || propIndex > 1) return PropertyDescriptorPtr();
    return new StaticPropertyDescriptor(&rows[propIndex], parentDescriptor);
  }
  // Returns itself, so the tree has no bottom.
  PropertyContainerPtr subContainer(PropertyDescriptorPtr&, int&) override { return this; }
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& value, const PropertyDescriptorPtr&) override
  {
    // Only reads produce a value; writes are accepted without storing anything.
    if (mode == accessRead) value->setInt64Value(1);
    return true;
  }
};

// Wraps leaf in levels objects under "down"; for levels 2 it gives {"down":{"down":leaf}}. New
// levels come from leaf->newObject, so they share leaf's implementation.
ApiValuePtr deepQuery(int levels, ApiValuePtr leaf)
{
  ApiValuePtr query = leaf;
  for (int i = 0; i < levels; i++) {
    ApiValuePtr level = leaf->newObject();
    level->add("down", query);
    query = level;
  }
  return query;
}

// Expanding everything of a bottomless tree must end with 413 instead of going on without end.
TEST(PropertyDepth, EndlessExpansionIsRefused)
{
  PropertyContainerPtr bottomless(new BottomlessContainer);
  Outcome outcome = access(bottomless, accessRead, jsonValue(R"({"":null})"));
  ASSERT_TRUE(outcome.done);
  EXPECT_TRUE(Error::isError(outcome.error, VdcApiError::domain(), 413)) << Error::text(outcome.error);
}

// A write 1000 levels deep is refused with 413.
TEST(PropertyDepth, DeepWriteIsRefused)
{
  PropertyContainerPtr bottomless(new BottomlessContainer);
  ApiValuePtr leaf(new PbufApiValue);
  leaf->setType(apiValueObject);
  leaf->add("leaf", leaf->newInt64(5));
  Outcome outcome = access(bottomless, accessWrite, deepQuery(1000, leaf));
  EXPECT_TRUE(Error::isError(outcome.error, VdcApiError::domain(), 413)) << Error::text(outcome.error);
}

// maxPropertyTreeDepth - 1 levels of "down" are within the limit; following "down" as often in the
// answer reaches the leaf, read as 1.
TEST(PropertyDepth, QueriesWithinTheLimitAreAnswered)
{
  PropertyContainerPtr bottomless(new BottomlessContainer);
  ApiValuePtr leaf(new PbufApiValue);
  leaf->setType(apiValueObject);
  leaf->add("leaf", leaf->newNull());
  Outcome outcome = access(bottomless, accessRead, deepQuery(maxPropertyTreeDepth - 1, leaf));
  EXPECT_TRUE(Error::succeeded(outcome.error)) << Error::text(outcome.error);
  ApiValuePtr level = outcome.result;
  // Stops early if a level is missing, which the following assertion then reports.
  for (int i = 0; i < maxPropertyTreeDepth - 1 && level; i++) level = level->get("down");
  ASSERT_TRUE(level);
  EXPECT_EQ(1, level->get("leaf")->int64Value());
}

// ---- name matching

struct IndexCase
{
  const char* name;
  // The name given to getNextPropIndex.
  const char* propName;
  // The index passed in, which the call may change.
  int startIndex;
  // The expected return value of the call.
  bool result;
  // The expected index after the call; -1 means nothing more to find.
  int nextIndex;
};
void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class NextPropIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(NextPropIndexTest, ReadsCheckedIndexes)
{
  int index = GetParam().startIndex;
  EXPECT_EQ(GetParam().result, PropertyContainer::getNextPropIndex(GetParam().propName, index));
  EXPECT_EQ(GetParam().nextIndex, index);
}

// "" and "*" keep the index and return false. A plain number returns true and sets the index,
// unless it lies below the start index (5 from 6), is negative or overflows an int, which give -1.
// "#5" returns false but sets 5. Text and a lone "#" return false with -1. 2147483647, the largest
// int, is taken as it is.
INSTANTIATE_TEST_SUITE_P(Names, NextPropIndexTest, ::testing::Values(
  IndexCase{"EmptyKeepsIndex", "", 3, false, 3},
  IndexCase{"StarKeepsIndex", "*", 2, false, 2},
  IndexCase{"PlainNumber", "5", 0, true, 5},
  IndexCase{"HashNumber", "#5", 0, false, 5},
  IndexCase{"NumberAlreadyDelivered", "5", 6, true, -1},
  IndexCase{"TextIsNoNumber", "abc", 0, false, -1},
  IndexCase{"HashAloneIsNoNumber", "#", 0, false, -1},
  IndexCase{"NegativeIsNoElement", "-3", 0, true, -1},
  IndexCase{"OverflowIsNoElement", "99999999999", 0, true, -1},
  IndexCase{"LargestInt", "2147483647", 0, true, 2147483647}),
  [](const ::testing::TestParamInfo<IndexCase>& info) { return std::string(info.param.name); });

// Only "" and "*" match all; names and prefix patterns are named specs, while "#" forms and "*"
// are not.
TEST(PropertyNameMatching, MatchAllAndNamedSpecs)
{
  EXPECT_TRUE(PropertyContainer::isMatchAll(""));
  EXPECT_TRUE(PropertyContainer::isMatchAll("*"));
  EXPECT_FALSE(PropertyContainer::isMatchAll("a*"));
  EXPECT_TRUE(PropertyContainer::isNamedPropSpec("name"));
  EXPECT_TRUE(PropertyContainer::isNamedPropSpec("na*"));
  EXPECT_FALSE(PropertyContainer::isNamedPropSpec("#3"));
  EXPECT_FALSE(PropertyContainer::isNamedPropSpec("*"));
}

// "#3" yields the fourth property, flag, and moves the index to 4; the next call from there finds
// nothing and sets -1.
TEST(PropertyNameMatching, HashIndexYieldsExactlyOneDescriptor)
{
  TestPropertyContainerPtr box(new TestPropertyContainer);
  PropertyDescriptorPtr root(new RootPropertyDescriptor(3));
  int index = 0;
  PropertyDescriptorPtr d = box->descriptorNamed("#3", index, 0, accessRead, root);
  ASSERT_TRUE(d);
  EXPECT_STREQ("flag", d->name());
  EXPECT_EQ(4, index);
  EXPECT_FALSE(box->descriptorNamed("#3", index, 0, accessRead, root));
  EXPECT_EQ(-1, index);
}

// An element found by number is an object descriptor named by its number; the empty name starts at
// element 0 and leaves the index at 1 for the next element.
TEST(PropertyNameMatching, ElementsByNumberCarryTheContainerType)
{
  TestPropertyContainerPtr box(new TestPropertyContainer);
  PropertyDescriptorPtr root(new RootPropertyDescriptor(3));
  int index = 0;
  PropertyDescriptorPtr items = box->descriptorNamed("items", index, 0, accessRead, root);
  ASSERT_TRUE(items);
  index = 0;
  // itemsKey is the object key of the element level of items.
  PropertyDescriptorPtr element = box->descriptorByNumber("", index, 0, items, &TestPropertyContainer::itemsKey());
  ASSERT_TRUE(element);
  EXPECT_STREQ("0", element->name());
  EXPECT_EQ(apiValueObject, element->type());
  EXPECT_EQ(1, index);
  index = 0;
  element = box->descriptorByNumber("2", index, 0, items, &TestPropertyContainer::itemsKey());
  ASSERT_TRUE(element);
  EXPECT_EQ(2u, element->fieldKey());
  EXPECT_EQ(-1, index); // the last element ends the search
}

} // namespace
} // namespace ruk
