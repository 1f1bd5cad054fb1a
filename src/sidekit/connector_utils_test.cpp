/*
 * Parameterised tests for the connector helpers, each suite a table of inputs and expected
 * outputs. Statuses and methods include values outside their enums to show the fallback to
 * "unknown" and to null. connectionStatusFromError is checked for both its status and its logging:
 * exactly one level-3 line with the expected text on failure, and no level line on success. The
 * getter suite runs all four optional getters on the same member, showing that they decide
 * presence alike and that each converts any JSON type.
 */
#include "sidekit/connector_utils.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rukutils/http_comm.hpp"
#include "rukutils/logger.hpp"

using namespace ruk;

namespace {

struct StatusTextCase { int status; const char* text; };
class ConnectionStatusTextTest : public ::testing::TestWithParam<StatusTextCase> {};

TEST_P(ConnectionStatusTextTest, NamesEachStatus)
{
  // Both enums have int as their fixed underlying type, so casting 7 or -1 gives a valid enum
  // value that simply matches no case.
  EXPECT_EQ(GetParam().text, connectionStatusText(static_cast<ConnectionStatus>(GetParam().status)));
}

INSTANTIATE_TEST_SUITE_P(Statuses, ConnectionStatusTextTest, ::testing::Values(
  StatusTextCase{0, "disconnected"}, StatusTextCase{1, "offline"}, StatusTextCase{2, "connected"},
  StatusTextCase{3, "unknown"}, StatusTextCase{7, "unknown"}, StatusTextCase{-1, "unknown"}));

// logged is the expected message text, or null when nothing may be logged.
struct FromErrorCase { const char* name; ErrorPtr error; ConnectionStatus status; const char* logged; };
class ConnectionStatusFromErrorTest : public ::testing::TestWithParam<FromErrorCase> {};

TEST_P(ConnectionStatusFromErrorTest, ClassifiesTheFailure)
{
  const FromErrorCase& c = GetParam();
  LogCapture log;
  EXPECT_EQ(c.status, connectionStatusFromError(c.error));
  if (c.logged) {
    // Exactly one error-level line holds the text, and the next check finds no other level line,
    // so no second message was logged.
    EXPECT_EQ(1, log.count(LOG_ERR_LVL, c.logged)) << log.text();
    EXPECT_EQ(1u, log.levelLines().size()) << log.text();
  }
  else {
    EXPECT_TRUE(log.levelLines().empty()) << log.text();
  }
}

// HttpCommWithAuthCode shows that the domain test wins over the code: a 403 from the transport is
// still offline. The logged number is the error's own code value, 1 for the TextError.
INSTANTIATE_TEST_SUITE_P(Errors, ConnectionStatusFromErrorTest, ::testing::Values(
  FromErrorCase{"None", ErrorPtr(), statusConnected, nullptr},
  FromErrorCase{"CodeZero", Error::ok(), statusConnected, nullptr},
  FromErrorCase{"NoConnection", HttpCommError::err(HttpCommError::noConnection, "refused"), statusOffline,
    "HttpCommError refused 20000"},
  FromErrorCase{"HttpCommWithAuthCode", HttpCommError::err(403, "odd"), statusOffline, "HttpCommError odd 403"},
  FromErrorCase{"Forbidden", WebError::fromStatus(403, "HTTP non-ok status"), statusDisconnected,
    "Authorization Error HTTP non-ok status 403"},
  FromErrorCase{"Unauthorized", WebError::fromStatus(401, "no"), statusDisconnected, "Authorization Error no 401"},
  FromErrorCase{"ServerError", WebError::fromStatus(500, "HTTP non-ok status"), statusConnected,
    "Communication Error HTTP non-ok status 500"},
  FromErrorCase{"ServiceText", TextError::err("bad answer"), statusConnected, "Communication Error bad answer 1"}),
  [](const ::testing::TestParamInfo<FromErrorCase>& info) { return std::string(info.param.name); });

struct OptionalCase
{
  const char* name;
  const char* json;     // the object; null: no object
  const char* key;
  bool present;
  const char* text;
  int32_t integer;
  double number;
  bool flag;
};
class OptionalGetterTest : public ::testing::TestWithParam<OptionalCase> {};

TEST_P(OptionalGetterTest, ReadsPresentMembersOfAnyType)
{
  const OptionalCase& c = GetParam();
  // Parsed only when given, so the NoObject case passes a null pointer.
  JsonObjectPtr object = c.json ? JsonObject::parseText(c.json) : JsonObjectPtr();
  boost::optional<std::string> text = getOptionalString(object, c.key);
  boost::optional<int32_t> integer = getOptionalInt(object, c.key);
  boost::optional<double> number = getOptionalDouble(object, c.key);
  boost::optional<bool> flag = getOptionalBool(object, c.key);
  // ASSERT ends the case on a presence mismatch, so the dereferences below never touch an empty
  // optional.
  ASSERT_EQ(c.present, static_cast<bool>(text));
  ASSERT_EQ(c.present, static_cast<bool>(integer));
  ASSERT_EQ(c.present, static_cast<bool>(number));
  ASSERT_EQ(c.present, static_cast<bool>(flag));
  if (!c.present) return;
  EXPECT_EQ(c.text, *text);
  EXPECT_EQ(c.integer, *integer);
  EXPECT_DOUBLE_EQ(c.number, *number);
  EXPECT_EQ(c.flag, *flag);
}

// Number shows 42.5 read as 42 and as true; HexText shows "0x10" read as 16; Object shows a member
// object read as text giving its serialisation and as a number giving 0.
INSTANTIATE_TEST_SUITE_P(Members, OptionalGetterTest, ::testing::Values(
  OptionalCase{"NoObject", nullptr, "a", false, "", 0, 0, false},
  OptionalCase{"Missing", "{\"b\": 1}", "a", false, "", 0, 0, false},
  OptionalCase{"JsonNull", "{\"a\": null}", "a", false, "", 0, 0, false},
  OptionalCase{"NotAnObject", "[1, 2]", "a", false, "", 0, 0, false},
  OptionalCase{"Number", "{\"a\": 42.5}", "a", true, "42.5", 42, 42.5, true},
  OptionalCase{"NumericText", "{\"a\": \"17\"}", "a", true, "17", 17, 17.0, true},
  OptionalCase{"HexText", "{\"a\": \"0x10\"}", "a", true, "0x10", 16, 16.0, true},
  OptionalCase{"False", "{\"a\": false}", "a", true, "false", 0, 0.0, false},
  OptionalCase{"Object", "{\"a\": {\"b\": 1}}", "a", true, "{ \"b\": 1 }", 0, 0.0, false}),
  [](const ::testing::TestParamInfo<OptionalCase>& info) { return std::string(info.param.name); });

struct MethodCase { int method; const char* name; };
class HttpMethodNameTest : public ::testing::TestWithParam<MethodCase> {};

TEST_P(HttpMethodNameTest, NamesKnownMethodsOnly)
{
  const char* name = httpMethodName(static_cast<HttpMethod>(GetParam().method));
  if (GetParam().name) {
    EXPECT_STREQ(GetParam().name, name);
  }
  else {
    // Unknown values must give a null pointer, not an empty string, hence EXPECT_EQ against
    // nullptr instead of STREQ.
    EXPECT_EQ(nullptr, name);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, HttpMethodNameTest, ::testing::Values(
  MethodCase{0, "GET"}, MethodCase{1, "PUT"}, MethodCase{2, "POST"}, MethodCase{3, nullptr}, MethodCase{-1, nullptr}));

} // namespace
