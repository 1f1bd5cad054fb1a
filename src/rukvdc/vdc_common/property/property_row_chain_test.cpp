/*
 * Checks that descriptorNamed, which may match row names in place through a learned
 * PropertyRowChain, finds the same descriptors, in the same order, as a plain search calling
 * descriptorAt for every index. The hierarchies chain three tables normally, answer a row by hand
 * above the chain, answer rows by hand between two chained levels, or hide a chained row from
 * descriptorAt; each is searched with exact names, prefixes and texts holding a NUL. Further tests
 * cover duplicate names within one read, a search begun in the middle of a level, and a level
 * whose rows move between the names of one read.
 */
#include "rukvdc/vdc_common/property/property_row_chain.hpp"

#include <cctype>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rukvdc/vdc_common/property/property_container.hpp"
#include "test_json_values.hpp"

namespace ruk {
namespace {

// Three levels of a class hierarchy that chain their rows the usual way. Names repeat within a table
// and across levels; field keys tell the rows apart.
char baseKey;
char middleKey;
char topKey;

// In ChainTop the base rows take indexes 0–2, the middle's 3–7 and the top's 8–10, so "dup" lies
// at 1, 4, 7 and 8.
const PropertyTableRow baseRows[] = {
  {"name", apiValueString, 0, &baseKey},
  {"dup", apiValueString, 1, &baseKey},
  {"alpha", apiValueString, 2, &baseKey},
};
const PropertyTableRow middleRows[] = {
  {"beta", apiValueString, 10, &middleKey},
  {"dup", apiValueString, 11, &middleKey},
  {"gamma", apiValueString, 12, &middleKey},
  {"alphabet", apiValueString, 13, &middleKey},
  {"dup", apiValueString, 14, &middleKey},
};
const PropertyTableRow topRows[] = {
  {"dup", apiValueString, 20, &topKey},
  {"zeta", apiValueString, 21, &topKey},
  {"name", apiValueString, 22, &topKey},
};

// The lowest chained level; it answers every read with the descriptor's field key as a string and
// counts the reads.
class ChainBase : public PropertyContainer
{
  using inherited = PropertyContainer;

public:
  int accessCount = 0;   // leaf reads

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    // Each chained class adds its table's size to the inherited count, and that inherited count is
    // the offset at which its rows start.
    return inherited::propertyCount(domain, parentDescriptor) + static_cast<int>(std::size(baseRows));
  }
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, baseRows);
  }
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& value, const PropertyDescriptorPtr& descriptor) override
  {
    if (mode != accessRead) return false;
    accessCount++;
    value->setStringValue(std::to_string(descriptor->fieldKey()));
    return true;
  }
};

class ChainMiddle : public ChainBase
{
  using inherited = ChainBase;

public:
  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    return inherited::propertyCount(domain, parentDescriptor) + static_cast<int>(std::size(middleRows));
  }
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, middleRows);
  }
};

class ChainTop : public ChainMiddle
{
  using inherited = ChainMiddle;

public:
  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    return inherited::propertyCount(domain, parentDescriptor) + static_cast<int>(std::size(topRows));
  }
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, topRows);
  }
};

/// Answers its one row by hand above the chained levels.
class HandAboveChain : public ChainMiddle
{
  using inherited = ChainMiddle;

public:
  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    return inherited::propertyCount(domain, parentDescriptor) + 1;
  }
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    // The count below this class's own row is recomputed on every call; only index inheritedCount
    // is its own.
    int inheritedCount = inherited::propertyCount(domain, parentDescriptor);
    if (propIndex < inheritedCount) return inherited::descriptorAt(propIndex, domain, parentDescriptor);
    // Indexes past its one row give a null descriptor.
    if (propIndex > inheritedCount) return PropertyDescriptorPtr();
    return new StaticPropertyDescriptor(&topRows[0], parentDescriptor);
  }
};

/// Answers its rows by hand between two chained levels.
class HandBetween : public ChainBase
{
  using inherited = ChainBase;

public:
  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    return inherited::propertyCount(domain, parentDescriptor) + 2;
  }
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    int inheritedCount = inherited::propertyCount(domain, parentDescriptor);
    if (propIndex < inheritedCount) return inherited::descriptorAt(propIndex, domain, parentDescriptor);
    if (propIndex - inheritedCount >= 2) return PropertyDescriptorPtr();
    return new StaticPropertyDescriptor(&middleRows[propIndex - inheritedCount], parentDescriptor);
  }
};
class ChainAboveHand : public HandBetween
{
  using inherited = HandBetween;

public:
  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    return inherited::propertyCount(domain, parentDescriptor) + static_cast<int>(std::size(topRows));
  }
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, topRows);
  }
};

/// Chains its rows but hides one of them: its descriptors do not follow its rows.
class HidingChain : public ChainTop
{
public:
  // The row table still shows "dup" 14 at index 7, but descriptorAt answers null there. The plain
  // search skips it, so a row whose name matches must not be returned unchecked.
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    PropertyDescriptorPtr descriptor = ChainTop::descriptorAt(propIndex, domain, parentDescriptor);
    if (descriptor && descriptor->fieldKey() == 14) return PropertyDescriptorPtr();
    return descriptor;
  }
};

using ContainerFactory = std::function<PropertyContainer*()>;

// The factory makes a fresh container for each case, so no state carries over from one search to
// the next.
struct Hierarchy
{
  const char* name;
  ContainerFactory make;
};
void PrintTo(const Hierarchy& h, std::ostream* os) { *os << h.name; }

/// What a search without any knowledge of rows finds: every index in turn, through descriptorAt.
std::vector<std::string> plainMatches(PropertyContainer& container, const std::string& pattern,
  const PropertyDescriptorPtr& root)
{
  // A trailing '*' marks a prefix: "al*" compares the first two characters, so it matches "alpha"
  // and "alphabet".
  bool prefix = !pattern.empty() && pattern.back() == '*';
  std::string text = prefix ? pattern.substr(0, pattern.size() - 1) : pattern;
  std::vector<std::string> found;
  int count = container.propertyCount(0, root);
  for (int index = 0; index < count; index++) {
    PropertyDescriptorPtr d = container.descriptorAt(index, 0, root);
    if (!d) continue;
    // An exact pattern compares the whole std::string, so a text holding a NUL, such as "na\0me"
    // with 5 characters, equals no name.
    bool matches = prefix ? std::strncmp(d->name(), text.c_str(), text.size()) == 0 : text == d->name();
    // The field key tells apart rows that share a name, such as the four "dup".
    if (matches) found.push_back(std::string(d->name()) + "@" + std::to_string(d->fieldKey()));
  }
  return found;
}

/// What descriptorNamed yields when called as the walk calls it.
std::vector<std::string> namedMatches(PropertyContainer& container, const std::string& pattern,
  const PropertyDescriptorPtr& root)
{
  std::vector<std::string> found;
  int startIndex = 0;
  // descriptorNamed moves startIndex past each match and sets it to -1 once no later match can
  // follow, which ends the loop.
  while (startIndex != -1) {
    PropertyDescriptorPtr d = container.descriptorNamed(pattern, startIndex, 0, accessRead, root);
    if (!d) {
      // A search that finds nothing must also leave -1 behind.
      EXPECT_EQ(-1, startIndex);
      break;
    }
    found.push_back(std::string(d->name()) + "@" + std::to_string(d->fieldKey()));
  }
  return found;
}

class RowChainSearchTest : public ::testing::TestWithParam<std::tuple<Hierarchy, std::string>> {};

TEST_P(RowChainSearchTest, FindsWhatAPlainSearchFinds)
{
  PropertyContainerPtr container(std::get<0>(GetParam()).make());
  PropertyDescriptorPtr root(new RootPropertyDescriptor(3));
  const std::string& pattern = std::get<1>(GetParam());
  EXPECT_EQ(plainMatches(*container, pattern, root), namedMatches(*container, pattern, root));
}

// Every hierarchy is searched with every pattern, including texts that hold a NUL.
INSTANTIATE_TEST_SUITE_P(Hierarchies, RowChainSearchTest, ::testing::Combine(
  ::testing::Values(
    Hierarchy{"Chained", [] { return new ChainTop; }},
    Hierarchy{"HandAboveChain", [] { return new HandAboveChain; }},
    Hierarchy{"HandBetweenChained", [] { return new ChainAboveHand; }},
    Hierarchy{"DescriptorsNotFollowingRows", [] { return new HidingChain; }}),
  ::testing::Values("name", "dup", "alpha", "alphabet", "zeta", "gamma", "nope", "al*", "d*", "z*", "q*",
    "alphabets", "alph", "#x", std::string("na\0me", 5), std::string("dup\0", 4), std::string("al\0*", 4))),
  [](const ::testing::TestParamInfo<RowChainSearchTest::ParamType>& info) {
    // gtest names allow only letters, digits and '_'; other characters become '_' ("al*" → "al_"),
    // and the index keeps names distinct where the mapping alone would not.
    std::string pattern;
    for (char c : std::get<1>(info.param)) pattern += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return std::string(std::get<0>(info.param).name) + "_" + pattern + "_" + std::to_string(info.index);
  });

// A read of {"dup":null} must read every "dup" row, so an exact-name search has to keep going
// after its first match.
TEST(RowChainSearch, ExactNameDoesNotHideLaterDuplicates)
{
  boost::intrusive_ptr<ChainTop> top(new ChainTop);
  top->accessProperty(accessRead, jsonValue(R"({"dup":null})"), 0, 3, [](ApiValuePtr, ErrorPtr error) {
    EXPECT_TRUE(Error::succeeded(error));
  });
  EXPECT_EQ(4, top->accessCount); // one in the base's rows, two in the middle's, one in the top's
}

TEST(RowChainSearch, SearchFromTheMiddleOfTheLevel)
{
  PropertyContainerPtr top(new ChainTop);
  PropertyDescriptorPtr root(new RootPropertyDescriptor(3));
  int startIndex = 5; // behind the middle level's first "dup"
  PropertyDescriptorPtr d = top->descriptorNamed("dup", startIndex, 0, accessRead, root);
  ASSERT_TRUE(d);
  EXPECT_EQ(14u, d->fieldKey());
  // The middle's "dup" 14 lies at offset 3 + 4 = 7, so the search continues from 8.
  EXPECT_EQ(8, startIndex);
  d = top->descriptorNamed("dup", startIndex, 0, accessRead, root);
  ASSERT_TRUE(d);
  // The top's "dup" is the row at index 8, the level's last.
  EXPECT_EQ(20u, d->fieldKey());
  EXPECT_EQ(-1, startIndex); // no later "dup": the search ends with this one
}

/// Numbered rows of its own below chained ones, answered by hand; every read takes one of them away,
/// which moves the chained rows down.
class ShrinkingBase : public PropertyContainer
{
public:
  int numbered = 3;

  int propertyCount(int, const PropertyDescriptorPtr&) override { return numbered; }
  PropertyDescriptorPtr descriptorAt(int propIndex, int, const PropertyDescriptorPtr& parentDescriptor) override
  {
    // Indexes outside the current count give a null descriptor.
    if (propIndex < 0 || propIndex >= numbered) return PropertyDescriptorPtr();
    DynamicPropertyDescriptor* descriptor = new DynamicPropertyDescriptor(parentDescriptor);
    descriptor->propertyName = "n" + std::to_string(propIndex);
    descriptor->propertyType = apiValueString;
    descriptor->propertyFieldKey = static_cast<size_t>(100 + propIndex);
    descriptor->propertyObjectKey = &baseKey;
    return descriptor;
  }
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& value, const PropertyDescriptorPtr& descriptor) override
  {
    if (mode != accessRead) return false;
    // Each read removes one numbered row but never goes below zero, so the top rows' offset falls
    // 3 → 2 → 1.
    if (numbered > 0) numbered--;
    value->setStringValue(std::to_string(descriptor->fieldKey()));
    return true;
  }
};

class ShrinkingChain : public ShrinkingBase
{
  using inherited = ShrinkingBase;

public:
  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    return inherited::propertyCount(domain, parentDescriptor) + static_cast<int>(std::size(topRows));
  }
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, topRows);
  }
};

// The level's count falls from 6 to 5 to 4 across the three names; a chain is recalled only for
// the count it was remembered with, so "name" is found at 2 + 2 = 4 and "dup" at 1.
TEST(RowChainSearch, NamesOfALevelWhoseRowsMoveBetweenThemAreAllFound)
{
  // each name read moves the chained rows: what the search for one name learned must not mislead the next
  boost::intrusive_ptr<ShrinkingChain> level(new ShrinkingChain);
  std::string answer;
  level->accessProperty(accessRead, jsonValue(R"({"zeta":null, "name":null, "dup":null})"), 0, 3,
    [&](ApiValuePtr result, ErrorPtr error) {
      EXPECT_TRUE(Error::succeeded(error));
      answer = result ? result->description() : "";
    });
  EXPECT_EQ(answer, "{ zeta:\"21\", name:\"22\", dup:\"20\" }");
  // Three reads remove all three numbered rows.
  EXPECT_EQ(level->numbered, 0);
}

// Layout: base 0–2 (name, dup, alpha), by hand 3–4 (beta, dup), top 5–7 (dup, zeta, name).
TEST(RowChainSearch, EveryNameOfAReadIsFoundAsAPlainSearchFindsIt)
{
  boost::intrusive_ptr<ChainAboveHand> level(new ChainAboveHand);
  std::string answer;
  level->accessProperty(accessRead, jsonValue(R"({"zeta":null, "beta":null, "name":null, "al*":null, "nope":null})"),
    0, 3, [&](ApiValuePtr result, ErrorPtr error) {
      EXPECT_TRUE(Error::succeeded(error));
      answer = result ? result->description() : "";
    });
  // "al*" finds only "alpha", since "alphabet" is not in this hierarchy, and "nope" matches
  // nothing, so it adds no entry.
  EXPECT_EQ(answer, "{ zeta:\"21\", beta:\"10\", name:\"22\", alpha:\"2\" }");   // the later "name" wins
}

} // namespace
} // namespace ruk
