/*
 * Tests for the three descriptor kinds. StaticPropertyDescriptor reads its name, type, field key,
 * object key and flags from a PropertyTableRow. RootPropertyDescriptor gives fixed answers and
 * carries the API version. Any descriptor takes its API version from the root at the end of its
 * parent chain. DynamicPropertyDescriptor answers from its public fields. The parameterized cases
 * pair a row's propertyType, which is a value kind with flag bits OR'ed in, with what the
 * descriptor must report.
 */
#include "rukvdc/vdc_common/property/property_descriptor.hpp"

#include <gtest/gtest.h>

namespace ruk {
namespace {

// Only the addresses of these keys are used, as object keys; being distinct globals, they let
// hasObjectKey be checked both matching and not matching.
char levelKey;
char subLevelKey;

// One table row's propertyType and the type and flags the descriptor built on it must report.
struct RowCase
{
  const char* name;
  uint16_t propertyType;
  ValueKind type;
  bool structured;
  bool arrayContainer;
  bool wildcard;
  bool prepRead;
  bool prepWrite;
};
// Makes gtest name the case by its name in failure output.
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class StaticDescriptorTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(StaticDescriptorTest, ReadsTypeAndFlagsFromRow)
{
  const RowCase& c = GetParam();
  // The descriptor keeps only the row's address, so the row must outlive d; each case assigns it
  // anew.
  static PropertyTableRow row;
  row = PropertyTableRow{c.name, c.propertyType, 42, &subLevelKey};
  StaticPropertyDescriptor d(&row, nullptr);
  EXPECT_STREQ(c.name, d.name());
  EXPECT_EQ(c.type, d.type());
  EXPECT_EQ(42u, d.fieldKey());
  EXPECT_TRUE(d.hasObjectKey(&subLevelKey));
  EXPECT_FALSE(d.hasObjectKey(&levelKey));
  EXPECT_EQ(c.structured, d.isStructured());
  EXPECT_EQ(c.arrayContainer, d.isArrayContainer());
  EXPECT_EQ(c.wildcard, d.isWildcardAddressable());
  EXPECT_FALSE(d.isDeletable());
  EXPECT_EQ(c.prepRead, d.needsPreparation(accessRead));
  // Every mode other than accessRead follows the write-prep flag; in writePrepForAllOtherModes,
  // write, write preload and delete all expect true.
  for (PropertyAccessMode mode : {accessWrite, accessWritePreload, accessDelete}) {
    EXPECT_EQ(c.prepWrite, d.needsPreparation(mode)) << "mode " << mode;
  }
}

// The expected type is the propertyType with its flag bits masked off; apiValueObject |
// propFlagContainer reads back as apiValueObject. A container is structured even over a bool, and
// only propFlagNoWildcard turns wildcard addressing off.
INSTANTIATE_TEST_SUITE_P(Rows, StaticDescriptorTest, ::testing::Values(
  RowCase{"plainLeaf", apiValueString, apiValueString, false, false, true, false, false},
  RowCase{"nullTypedLeaf", apiValueNull, apiValueNull, false, false, true, false, false},
  RowCase{"objectIsStructured", apiValueObject, apiValueObject, true, false, true, false, false},
  RowCase{"objectContainer", apiValueObject | propFlagContainer, apiValueObject, true, true, true, false, false},
  RowCase{"scalarContainerIsStructured", apiValueBool | propFlagContainer, apiValueBool, true, true, true, false,
    false},
  RowCase{"noWildcard", apiValueObject | propFlagContainer | propFlagNoWildcard, apiValueObject, true, true, false,
    false, false},
  RowCase{"readPrepOnlyForRead", apiValueString | propFlagNeedsReadPrep, apiValueString, false, false, true, true,
    false},
  RowCase{"writePrepForAllOtherModes", apiValueInt64 | propFlagNeedsWritePrep, apiValueInt64, false, false, true,
    false, true}),
  [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

TEST(RootPropertyDescriptor, IsTheRootOfItsObjectAndOfNoLevel)
{
  RootPropertyDescriptor root(3);
  EXPECT_EQ(3, root.getApiVersion());
  EXPECT_STREQ("<root>", root.name());
  EXPECT_EQ(apiValueObject, root.type());
  EXPECT_EQ(0u, root.fieldKey());
  EXPECT_EQ(nullptr, root.objectKey());
  EXPECT_TRUE(root.isRootOfObject());
  EXPECT_TRUE(root.isStructured());
  EXPECT_TRUE(root.isWildcardAddressable());
  EXPECT_FALSE(root.isDeletable());
  for (PropertyAccessMode mode : {accessRead, accessWrite, accessWritePreload, accessDelete}) {
    EXPECT_FALSE(root.needsPreparation(mode));
  }
  EXPECT_FALSE(root.hasObjectKey(&levelKey));
}

// three → two (dynamic) → one → root(2) still yields 2; a chain ending without a root yields 0.
TEST(PropertyDescriptor, ApiVersionComesFromTheRootOfTheChain)
{
  static const PropertyTableRow row{"x", apiValueObject, 0, &levelKey};
  PropertyDescriptorPtr root(new RootPropertyDescriptor(2));
  PropertyDescriptorPtr one(new StaticPropertyDescriptor(&row, root));
  PropertyDescriptorPtr two(new DynamicPropertyDescriptor(one));
  PropertyDescriptorPtr three(new StaticPropertyDescriptor(&row, two));
  EXPECT_EQ(2, three->getApiVersion());
  EXPECT_FALSE(three->isRootOfObject());

  PropertyDescriptorPtr orphan(new StaticPropertyDescriptor(&row, nullptr));
  PropertyDescriptorPtr belowOrphan(new DynamicPropertyDescriptor(orphan));
  EXPECT_EQ(0, orphan->getApiVersion());
  EXPECT_EQ(0, belowOrphan->getApiVersion());
}

// Defaults are an empty name, not deletable and not an array container; needsWritePrep affects
// delete but not read.
TEST(DynamicPropertyDescriptor, AnswersItsOwnFields)
{
  DynamicPropertyDescriptor d(nullptr);
  EXPECT_STREQ("", d.name());
  EXPECT_FALSE(d.isArrayContainer());
  EXPECT_FALSE(d.isDeletable());
  d.propertyName = "5";
  d.propertyType = apiValueBool;
  d.propertyFieldKey = 5;
  d.propertyObjectKey = &levelKey;
  d.deletable = true;
  d.needsWritePrep = true;
  EXPECT_STREQ("5", d.name());
  EXPECT_EQ(apiValueBool, d.type());
  EXPECT_EQ(5u, d.fieldKey());
  EXPECT_TRUE(d.hasObjectKey(&levelKey));
  EXPECT_TRUE(d.isDeletable());
  EXPECT_FALSE(d.needsPreparation(accessRead));
  EXPECT_TRUE(d.needsPreparation(accessDelete));
  EXPECT_TRUE(d.isWildcardAddressable());
}

} // namespace
} // namespace ruk
