/*
 * Tests how VdcApiError describes itself with and without a type or user text, and that the
 * user-facing text grows with each setErrorType call while the error's own message stays empty.
 */
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

#include <ostream>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

struct DescriptionCase
{
  const char* name;
  ErrorPtr error;
  const char* description;
};

// Lets gtest print the case name rather than the error.
void PrintTo(const DescriptionCase& c, std::ostream* os)
{
  *os << c.name;
}

class VdcApiErrorDescriptionTest : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(VdcApiErrorDescriptionTest, DescribesItself)
{
  // Each case's error must describe itself exactly as its expected text.
  EXPECT_EQ(GetParam().error->description(), GetParam().description);
}

ErrorPtr withErrorType(VdcErrorType type, const char* user)
{
  VdcApiError* e = new VdcApiError(500);
  // Passing the text through "%s" keeps it from being read as a format.
  e->setErrorType(type, "%s", user);
  return ErrorPtr(e);
}

INSTANTIATE_TEST_SUITE_P(Errors, VdcApiErrorDescriptionTest,
  ::testing::Values(
    DescriptionCase{ "PlainLikeAnyError", VdcApiError::err(404, "unknown target"), "unknown target (VdcApi:404)" },
    DescriptionCase{ "UserTextAddsTypeSuffix", VdcApiError::userFacingErr(403, vdcErrorTypeFailed, "abc"),
      "Error (VdcApi:403) - type 0 - 'abc'" },
    DescriptionCase{ "TypeAloneAddsSuffix", withErrorType(vdcErrorTypeOverloaded, ""),
      "Error (VdcApi:500) - type 1 - ''" },
    DescriptionCase{ "AllFourSet",
      ErrorPtr(new VdcApiError(410, "missing", vdcErrorTypeDisconnected, "try again")),
      "missing (VdcApi:410) - type 2 - 'try again'" }),
  [](const ::testing::TestParamInfo<DescriptionCase>& info) { return std::string(info.param.name); });

TEST(VdcApiErrorTest, UserFacingTextIsAppended)
{
  VdcApiError e(500);
  e.setErrorType(vdcErrorTypeUnimplemented, "first %d", 1);
  // The second call appends to the first text rather than replace it.
  e.setErrorType(vdcErrorTypeUnimplemented, ", second");
  EXPECT_EQ(e.getUserFacingMessage(), "first 1, second");
  EXPECT_EQ(e.getErrorType(), vdcErrorTypeUnimplemented);
  EXPECT_STREQ(e.messageText(), "");
}

} // namespace
