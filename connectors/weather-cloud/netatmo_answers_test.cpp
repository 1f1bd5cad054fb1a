/*
 * Checks the answer helpers with two parameterized suites. The first feeds whole answers, or none,
 * through getBodyDevices and getBodyUserEmail, then compares the devices as rendered JSON and the
 * mail as a string. The second feeds raw texts to topLevelMemberText with the key "error" and
 * checks both the flag it returns and the text it gives back. Each case's name serves as the
 * test's name and as what PrintTo shows.
 */
#include "netatmo_answers.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

struct BodyCase
{
  const char* name;
  const char* answer;    // JSON text; null: no answer
  const char* devices;   // JSON text of the devices found; null: none
  const char* mail;      // the e-mail address found; null: none
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class NetatmoAnswersTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(NetatmoAnswersTest, PicksDevicesAndMailOutOfTheBody)
{
  const BodyCase& c = GetParam();
  // A null answer text stands for no answer at all, so both getters get a null pointer, as in the
  // "NoAnswer" case.
  JsonObjectPtr answer = c.answer ? JsonObject::parseText(c.answer) : nullptr;
  JsonObjectPtr devices = getBodyDevices(answer);
  JsonObjectPtr mail = getBodyUserEmail(answer);
  if (c.devices) {
    ASSERT_TRUE(devices);
    // The devices are compared as text, so a case's expected string must match toText's rendering
    // byte for byte.
    EXPECT_EQ(c.devices, devices->toText());
  }
  else {
    EXPECT_FALSE(devices);
  }
  if (c.mail) {
    ASSERT_TRUE(mail);
    EXPECT_EQ(c.mail, mail->stringValue());
  }
  else {
    EXPECT_FALSE(mail);
  }
}

// In "NullDevices", a JSON null under "devices" or "mail" is expected to read as nothing found,
// the same as a missing member.
INSTANTIATE_TEST_SUITE_P(Answers, NetatmoAnswersTest, ::testing::Values(
  BodyCase{"Full", R"({"body":{"devices":[{"type":"NAMain"}],"user":{"mail":"a@b.c"}}})", R"([{"type":"NAMain"}])",
    "a@b.c"},
  BodyCase{"NoAnswer", nullptr, nullptr, nullptr},
  BodyCase{"NoBody", R"({"status":"ok"})", nullptr, nullptr},
  BodyCase{"BodyNotAnObject", R"({"body":[1,2]})", nullptr, nullptr},
  BodyCase{"UserWithoutMail", R"({"body":{"devices":[],"user":{"lang":"de"}}})", "[]", nullptr},
  BodyCase{"NullDevices", R"({"body":{"devices":null,"user":{"mail":null}}})", nullptr, nullptr}),
  [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

struct MemberCase
{
  const char* name;
  std::string text;
  std::optional<std::string> member;   // the "error" member's text as it stands; none: none is found
};
void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }
class TopLevelMemberTest : public ::testing::TestWithParam<MemberCase> {};

TEST_P(TopLevelMemberTest, FindsTheMemberWithoutReadingTheOthers)
{
  const MemberCase& c = GetParam();
  // The preset lets the failure message show whether the value was written. Only a found member's
  // text is compared.
  std::string value = "unchanged";
  const bool found = topLevelMemberText(c.text, "error", value);
  EXPECT_EQ(c.member.has_value(), found) << value;
  if (c.member) {
    EXPECT_EQ(*c.member, value);
  }
}

// values that a skipper which does not know strings would take for the ends of the ones around them
const std::string tricky = R"("a \" } ] , \\")";

// In "BeforeUnfinishedRest", text cut off after the member still yields it. In "UnfinishedBefore",
// an open string before the member makes it unreachable.
INSTANTIATE_TEST_SUITE_P(Texts, TopLevelMemberTest, ::testing::Values(
  MemberCase{"Object", R"({"error":{"code":26,"message":"User usage reached"}})",
    R"({"code":26,"message":"User usage reached"})"},
  MemberCase{"String", " {\n \"error\" : \"usage reached\" , \"x\":1}", R"("usage reached")"},
  MemberCase{"Number", R"({"error":26})", "26"},
  MemberCase{"AfterOthers", R"({"a":)" + tricky + R"(,"b":{"c":[)" + tricky + R"(,{"d":"}"}]},"n":-1.5e3,"t":true,)"
    R"("error":{"code":26}})", R"({"code":26})"},
  MemberCase{"BeforeUnfinishedRest", R"({"error":{"code":26},"pad":"ppp)", R"({"code":26})"},
  MemberCase{"WithItsStringsWhole", R"({"error":{"message":)" + tricky + "}}", R"({"message":)" + tricky + "}"},
  MemberCase{"OnlyInAnotherMember", R"({"body":{"error":{"code":26}}})", std::nullopt},
  MemberCase{"AsAValue", R"({"body":"error","x":1})", std::nullopt},
  MemberCase{"NotAnObject", R"([{"error":{"code":26}}])", std::nullopt},
  MemberCase{"MalformedBefore", R"({"a" 1,"error":{"code":26}})", std::nullopt},
  MemberCase{"UnfinishedBefore", R"({"a":"x,"error":{"code":26}})", std::nullopt},
  MemberCase{"UnfinishedItself", R"({"error":{"code":26)", std::nullopt},
  MemberCase{"Empty", "", std::nullopt}),
  [](const ::testing::TestParamInfo<MemberCase>& info) { return std::string(info.param.name); });

} // namespace
