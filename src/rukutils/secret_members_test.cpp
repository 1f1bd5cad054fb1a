// JSON texts for log lines with the values of secret members masked at any depth.

#include "rukutils/secret_members.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

// One tree: its test name, the JSON text it is parsed from, and the exact text redactedJsonText
// must return.
struct RedactionCase
{
  const char* name;
  const char* json;
  const char* logged;
};

// Failing cases are reported by label instead of as a byte dump of the struct.
void PrintTo(const RedactionCase& c, std::ostream* os) { *os << c.name; }

class RedactionTest : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactionTest, MasksSecretValuesOnly)
{
  const RedactionCase& c = GetParam();
  JsonObjectPtr value = JsonObject::parseText(c.json);
  // Taken before redaction so the last check can show the tree itself still holds its secrets.
  const std::string original = value ? value->toText() : "null";
  EXPECT_EQ(c.logged, redactedJsonText(value));
  // the value itself keeps its secrets
  EXPECT_EQ(original, value ? value->toText() : "null");
}

// The whole value of a secret name is masked, even an object (authData) or null (refresh_token);
// names match exactly, so "Password" and "passwords" stay; a string scalar equal to a secret name
// is no member and stays.
INSTANTIATE_TEST_SUITE_P(Trees, RedactionTest, ::testing::Values(
  RedactionCase{ "NothingToHide", "{\"a\":1,\"b\":[true,null]}", "{\"a\":1,\"b\":[true,null]}" },
  RedactionCase{ "TopLevelMembers", "{\"password\":\"pw\",\"authData\":{\"x\":1},\"user\":\"u\"}",
    "{\"password\":\"***\",\"authData\":\"***\",\"user\":\"u\"}" },
  RedactionCase{ "NestedInArrays", "{\"list\":[{\"access_token\":\"t\"},2,null],\"refresh_token\":null}",
    "{\"list\":[{\"access_token\":\"***\"},2,null],\"refresh_token\":\"***\"}" },
  RedactionCase{ "ClientSecret", "[{\"client_secret\":\"cs\"}]", "[{\"client_secret\":\"***\"}]" },
  RedactionCase{ "NamesAreExact", "{\"Password\":\"p\",\"passwords\":\"q\"}", "{\"Password\":\"p\",\"passwords\":\"q\"}" },
  RedactionCase{ "Null", "null", "null" },
  RedactionCase{ "Scalar", "\"password\"", "\"password\"" }));

// The caller has read member "a"; redaction must not rewind the object's member cursor, so the
// next member read is still "password".
TEST(Redaction, LeavesTheCallersMemberWalkWhereItIs)
{
  JsonObjectPtr value = JsonObject::parseText("{\"a\":1,\"password\":\"pw\",\"c\":3}");
  ASSERT_TRUE(value->rewindMembers());
  std::string key;
  JsonObjectPtr member;
  ASSERT_TRUE(value->nextMember(key, member));
  EXPECT_EQ("a", key);
  redactedJsonText(value);
  ASSERT_TRUE(value->nextMember(key, member));
  EXPECT_EQ("password", key);
}

TEST(Redaction, TreesDeeperThanTheWalkAreCutOff)
{
  JsonObjectPtr root = JsonObject::newJsonObject();
  JsonObjectPtr level = root;
  // 100 nested levels go past the walk's limit of 64, so the password at the bottom is never
  // reached; the text must hold the cut-off placeholder and not the secret.
  for (int i = 0; i < 100; i++) {
    JsonObjectPtr next = JsonObject::newJsonObject();
    level->add("n", next);
    level = next;
  }
  level->add("password", JsonObject::newString("deep-secret"));
  const std::string text = redactedJsonText(root);
  EXPECT_EQ(std::string::npos, text.find("deep-secret"));
  EXPECT_NE(std::string::npos, text.find("\"...\""));
}

} // namespace
