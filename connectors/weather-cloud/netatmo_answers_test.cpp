#include "netatmo_answers.hpp"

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
  JsonObjectPtr answer = c.answer ? JsonObject::parseText(c.answer) : nullptr;
  JsonObjectPtr devices = getBodyDevices(answer);
  JsonObjectPtr mail = getBodyUserEmail(answer);
  if (c.devices) {
    ASSERT_TRUE(devices);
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

INSTANTIATE_TEST_SUITE_P(Answers, NetatmoAnswersTest, ::testing::Values(
  BodyCase{"Full", R"({"body":{"devices":[{"type":"NAMain"}],"user":{"mail":"a@b.c"}}})", R"([{"type":"NAMain"}])",
    "a@b.c"},
  BodyCase{"NoAnswer", nullptr, nullptr, nullptr},
  BodyCase{"NoBody", R"({"status":"ok"})", nullptr, nullptr},
  BodyCase{"BodyNotAnObject", R"({"body":[1,2]})", nullptr, nullptr},
  BodyCase{"UserWithoutMail", R"({"body":{"devices":[],"user":{"lang":"de"}}})", "[]", nullptr},
  BodyCase{"NullDevices", R"({"body":{"devices":null,"user":{"mail":null}}})", nullptr, nullptr}),
  [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

} // namespace
