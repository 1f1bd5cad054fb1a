/*
 * Tests NamedChildList through ChildList, whose children are Child objects named by their label
 * and carrying "value" and "label" properties. The helpers read and write drive accessProperty
 * with JSON queries and capture the callback's answer or error. rowWithKey builds a row descriptor
 * below a root, so the list-level gating can be checked without an owner object. The tests cover
 * these areas: lookup where the first name wins, calls and name hashing, the empty list,
 * addressing by name and by index, gating by key, element descriptors out of range, and deletion
 * by writing null.
 */
#include "rukvdc/vdc_common/device/named_child_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "test_json_values.hpp"
#include "vdc/test_property_container.hpp"

namespace ruk {
namespace {

/// A child named by its label, whose call is recorded.
class Child : public TestListElement
{
public:
  using TestListElement::TestListElement;

  // This is the member function handed to NamedChildList as nameOf, so the label is also the
  // element's property name.
  const std::string& getLabel() const { return label; }
  void call(ApiValuePtr params, StatusCallback completed)
  {
    (void)params;
    // Counts each call so a test can see which of several children with the same name received it.
    calls++;
    // Completes at once with no error. A null callback is skipped, since the empty-list test
    // passes one.
    if (completed) completed(ErrorPtr());
  }

  int calls = 0;
};
using ChildPtr = boost::intrusive_ptr<Child>;

// Only their addresses matter: they serve as PropertyObjectKey markers that tell the list's own
// row apart from another owner's row.
char listRowKey;    // a row of some owner that shows the list
char otherRowKey;   // a row of some owner that shows something else

class ChildList : public NamedChildList<Child, &Child::getLabel>
{
public:
  explicit ChildList(PropertyObjectKey listKey = nullptr, bool deletable = false) :
    NamedChildList(listKey, deletable)
  {}

  // Children are appended, so the index "#n" follows the order of the add calls, and duplicate
  // labels are allowed.
  ChildPtr add(int64_t value, const char* label)
  {
    ChildPtr child(new Child(value, label));
    children.push_back(child);
    return child;
  }

  // Records deletions instead of removing children. A null written to an element of a deletable
  // list arrives here as accessDelete with an element descriptor.
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override
  {
    // Only deletes of elements are caught. Any other access, such as writing a child's value, goes
    // to the base class.
    if (mode == accessDelete && descriptor->hasObjectKey(elementKey())) {
      deleted.push_back(descriptor->name());
      return true;
    }
    return NamedChildList::accessValue(mode, propValue, descriptor);
  }

  using NamedChildList::elementKey;

  std::vector<std::string> deleted;   // names of the elements deleted, in order
};
using ChildListPtr = boost::intrusive_ptr<ChildList>;

/// A descriptor of some owner's row carrying the marker; not the top of an object.
PropertyDescriptorPtr rowWithKey(PropertyObjectKey key)
{
  // The root parent makes this a row below the top of an object, so isRootOfObject is false and
  // only the marker decides whether the list answers.
  DynamicPropertyDescriptor* row = new DynamicPropertyDescriptor(new RootPropertyDescriptor(3));
  row->propertyName = "row";
  row->propertyType = apiValueObject;
  row->propertyObjectKey = key;
  return PropertyDescriptorPtr(row);
}

std::string read(ChildList& list, const char* query)
{
  // The text stays "<no answer>" if the callback never fires, so a missing completion shows in the
  // failure output.
  std::string answer = "<no answer>";
  // The query names what to read. "" reads everything, "#" reads the count and "#n" reads the
  // element at index n, as the cases below show.
  list.accessProperty(accessRead, jsonValue(query), 0, 3, [&answer](ApiValuePtr result, ErrorPtr error) {
    answer = Error::notOK(error) ? error->description() : jsonText(result);
  });
  return answer;
}

ErrorPtr write(ChildList& list, const char* query)
{
  // Starts as an error, so a write whose callback never fires is not taken for success.
  ErrorPtr written = TextError::err("no answer");
  list.accessProperty(accessWrite, jsonValue(query), 0, 3, [&written](ApiValuePtr, ErrorPtr error) {
    written = error;
  });
  return written;
}

TEST(NamedChildListTest, LooksChildrenUpByNameFirstOneWins)
{
  ChildList list;
  ChildPtr first = list.add(1, "a");
  list.add(2, "b");
  ChildPtr second = list.add(3, "a");
  // Two children are named "a". childNamed returns the one added first, and names compare exactly,
  // so "A" and "" find nothing.
  EXPECT_EQ(first, list.childNamed("a"));
  EXPECT_FALSE(list.childNamed("A"));
  EXPECT_FALSE(list.childNamed(""));
  std::string hash = "model";
  list.appendNames(hash);
  // One ":" and name is appended per child in list order, with duplicates included.
  EXPECT_EQ("model:a:b:a", hash);
  // a call goes to the first child of that name; an unknown name calls nobody back
  int completions = 0;
  EXPECT_TRUE(list.call("a", ApiValuePtr(), [&completions](ErrorPtr) { completions++; }));
  EXPECT_FALSE(list.call("c", ApiValuePtr(), [&completions](ErrorPtr) { completions++; }));
  EXPECT_EQ(1, first->calls);
  EXPECT_EQ(0, second->calls);
  // Only the first "a" was called, and only once. The unknown name "c" returned false without
  // invoking its callback.
  EXPECT_EQ(1, completions);
}

TEST(NamedChildListTest, EmptyListIsAnEmptyObject)
{
  ChildList list;
  // With no children, "" gives an empty object, the count is 0 and "#0" is simply absent rather
  // than an error.
  EXPECT_EQ("{}", read(list, R"({"": null})"));
  EXPECT_EQ(R"({"#":0})", read(list, R"({"#": null})"));
  EXPECT_EQ("{}", read(list, R"({"#0": null})"));
  EXPECT_FALSE(list.childNamed("a"));
  EXPECT_FALSE(list.call("a", ApiValuePtr(), StatusCallback()));
  std::string hash = "model";
  list.appendNames(hash);
  EXPECT_EQ("model", hash);
  // An unkeyed list answers below any row, here with zero children.
  EXPECT_EQ(0, list.propertyCount(0, rowWithKey(&otherRowKey)));
}

struct ReadCase
{
  const char* name;
  const char* query;
  const char* answer;
};

class NamedChildListReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(NamedChildListReadTest, ElementsAreAddressedByNameAndIndex)
{
  ChildList list;
  list.add(1, "a");
  list.add(2, "b");
  list.add(3, "c");
  EXPECT_EQ(GetParam().answer, read(list, GetParam().query));
}

// "#1" is the second child added, "b". "#3" is one past the last element and "d" is unknown; both
// give an empty object. The case's name field supplies each test name.
INSTANTIATE_TEST_SUITE_P(Queries, NamedChildListReadTest, ::testing::Values(
  ReadCase{"All", R"({"": null})",
    R"({"a":{"value":1,"label":"a"},"b":{"value":2,"label":"b"},"c":{"value":3,"label":"c"}})"},
  ReadCase{"ByName", R"({"c": {"label": null}})", R"({"c":{"label":"c"}})"},
  ReadCase{"ByIndex", R"({"#1": null})", R"({"b":{"value":2,"label":"b"}})"},
  ReadCase{"IndexBeyondTheEnd", R"({"#3": null})", "{}"},
  ReadCase{"MissingName", R"({"d": null})", "{}"},
  ReadCase{"Count", R"({"#": null})", R"({"#":3})"}),
  [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(NamedChildListTest, KeyedListAnswersOnlyAtItsOwnTopOrBelowItsRow)
{
  // With listRowKey set, the list answers at its own root and below a row carrying that key. Below
  // any other row it reports 0 children and gives no descriptors.
  ChildList list(&listRowKey);
  list.add(1, "a");
  list.add(2, "b");
  EXPECT_EQ(2, list.propertyCount(0, new RootPropertyDescriptor(3)));
  EXPECT_EQ(2, list.propertyCount(0, rowWithKey(&listRowKey)));
  EXPECT_EQ(0, list.propertyCount(0, rowWithKey(&otherRowKey)));
  EXPECT_FALSE(list.descriptorAt(0, 0, rowWithKey(&otherRowKey)));
  // Index 1 under the list's own row yields the descriptor named after the second child.
  PropertyDescriptorPtr element = list.descriptorAt(1, 0, rowWithKey(&listRowKey));
  ASSERT_TRUE(element);
  EXPECT_STREQ("b", element->name());
  // a list without a key answers wherever it is asked
  ChildList unkeyed;
  unkeyed.add(1, "a");
  EXPECT_EQ(1, unkeyed.propertyCount(0, rowWithKey(&otherRowKey)));
}

TEST(NamedChildListTest, ElementOutOfRangeHasNoChild)
{
  ChildList list;
  list.add(1, "a");
  // This descriptor carries the element marker but field key 1 while only index 0 exists. childOf
  // returns null for it instead of indexing past the end.
  DynamicPropertyDescriptor* stale = new DynamicPropertyDescriptor(new RootPropertyDescriptor(3));
  stale->propertyName = "gone";
  stale->propertyType = apiValueObject;
  stale->propertyFieldKey = 1;
  stale->propertyObjectKey = ChildList::elementKey();
  PropertyDescriptorPtr descriptor(stale);
  int domain = 0;
  EXPECT_FALSE(list.subContainer(descriptor, domain));
}

TEST(NamedChildListTest, OnlyDeletableChildrenCanBeDeletedByWritingNull)
{
  ChildList deletable(nullptr, true);
  deletable.add(1, "a");
  deletable.add(2, "b");
  // The deletable list turns the null write on "b" into an accessDelete, which the override
  // records by name.
  EXPECT_TRUE(Error::succeeded(write(deletable, R"({"b": null})")));
  EXPECT_EQ(std::vector<std::string>{"b"}, deletable.deleted);

  ChildList fixed;
  fixed.add(1, "a");
  ErrorPtr refused = write(fixed, R"({"a": null})");
  ASSERT_TRUE(Error::notOK(refused));
  // The list without deletable children refuses with vdc API error 403, quoting the name, and the
  // override never sees a delete.
  EXPECT_TRUE(Error::isError(refused, VdcApiError::domain(), 403));
  EXPECT_EQ("Cannot delete or invalidate 'a'", refused->message());
  EXPECT_TRUE(fixed.deleted.empty());
  // writing into an element reaches the child
  EXPECT_TRUE(Error::succeeded(write(fixed, R"({"a": {"value": 9}})")));
  EXPECT_EQ(9, fixed.childNamed("a")->value);
}

} // namespace
} // namespace ruk
