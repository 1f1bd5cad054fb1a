#include "sidekit/connector_utils.hpp"

#include <ostream>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rukutils/http_comm.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/operation_queue.hpp"

using namespace ruk;

namespace {

struct StatusTextCase { int status; const char* text; };
void PrintTo(const StatusTextCase& c, std::ostream* os) { *os << c.status; }
class ConnectionStatusTextTest : public ::testing::TestWithParam<StatusTextCase> {};

TEST_P(ConnectionStatusTextTest, NamesTheStatus)
{
  EXPECT_EQ(GetParam().text, connectionStatusText(static_cast<ConnectionStatus>(GetParam().status)));
}

INSTANTIATE_TEST_SUITE_P(Statuses, ConnectionStatusTextTest, ::testing::Values(
  StatusTextCase{0, "disconnected"},
  StatusTextCase{1, "offline"},
  StatusTextCase{2, "connected"},
  StatusTextCase{3, "unknown"},
  StatusTextCase{7, "unknown"},
  StatusTextCase{-1, "unknown"}));

struct FromErrorCase
{
  const char* name;
  ErrorPtr error;
  ConnectionStatus status;
  const char* logLine;   // the level-3 line; null: none
};
void PrintTo(const FromErrorCase& c, std::ostream* os) { *os << c.name; }
class ConnectionStatusFromErrorTest : public ::testing::TestWithParam<FromErrorCase> {};

TEST_P(ConnectionStatusFromErrorTest, ClassifiesAndLogsOnce)
{
  const FromErrorCase& c = GetParam();
  LogCapture log;
  EXPECT_EQ(c.status, connectionStatusFromError(c.error));
  if (c.logLine) {
    EXPECT_EQ(1, log.count(LOG_ERR_LVL, c.logLine)) << log.text();
    EXPECT_EQ(1u, log.levelLines().size()) << log.text();
  }
  else {
    EXPECT_TRUE(log.levelLines().empty()) << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Errors, ConnectionStatusFromErrorTest, ::testing::Values(
  FromErrorCase{"None", ErrorPtr(), statusConnected, nullptr},
  FromErrorCase{"CodeZero", Error::ok(), statusConnected, nullptr},
  FromErrorCase{"Forbidden", WebError::fromStatus(403, "HTTP non-ok status"), statusDisconnected,
    "Authorization Error HTTP non-ok status 403"},
  FromErrorCase{"Unauthorized", WebError::fromStatus(401, "denied"), statusDisconnected, "Authorization Error denied 401"},
  FromErrorCase{"OwnForbidden", ErrorPtr(new Error(403)), statusDisconnected, "Authorization Error  403"},
  FromErrorCase{"ServerError", WebError::fromStatus(500, "HTTP non-ok status"), statusConnected,
    "Communication Error HTTP non-ok status 500"},
  FromErrorCase{"Timeout", OQError::err(OQError::timedOut), statusConnected, "Communication Error  2"},
  FromErrorCase{"NoConnection", HttpCommError::err(HttpCommError::noConnection, "refused"), statusOffline,
    "HttpCommError refused 20000"},
  // the request itself failed, whatever its code: that is no refusal of the credentials
  FromErrorCase{"TransportWith403", HttpCommError::err(403, "odd"), statusOffline, "HttpCommError odd 403"}),
  [](const ::testing::TestParamInfo<FromErrorCase>& info) { return std::string(info.param.name); });

TEST(HttpMethodName, NamesKnownMethodsOnly)
{
  EXPECT_STREQ("GET", httpMethodName(httpGet));
  EXPECT_STREQ("PUT", httpMethodName(httpPut));
  EXPECT_STREQ("POST", httpMethodName(httpPost));
  EXPECT_EQ(nullptr, httpMethodName(static_cast<HttpMethod>(3)));
}

TEST(OptionalGetters, AbsentNullAndMissingObjectAreEmpty)
{
  JsonObjectPtr object = JsonObject::parseText(R"({"n":null,"i":"42","d":2.5,"b":true,"s":7})");
  ASSERT_TRUE(object);
  EXPECT_FALSE(getOptionalInt(object, "n"));
  EXPECT_FALSE(getOptionalInt(object, "missing"));
  EXPECT_FALSE(getOptionalString(nullptr, "s"));
  EXPECT_FALSE(getOptionalBool(object, "n"));
  EXPECT_FALSE(getOptionalDouble(object, "missing"));
}

TEST(OptionalGetters, ConvertWhateverTheJsonType)
{
  JsonObjectPtr object = JsonObject::parseText(R"({"i":"42","d":2.5,"b":true,"s":7,"o":{"a":1}})");
  ASSERT_TRUE(object);
  EXPECT_EQ(42, getOptionalInt(object, "i").value());
  EXPECT_EQ(2, getOptionalInt(object, "d").value());
  EXPECT_DOUBLE_EQ(2.5, getOptionalDouble(object, "d").value());
  EXPECT_TRUE(getOptionalBool(object, "b").value());
  EXPECT_EQ("7", getOptionalString(object, "s").value());
  EXPECT_EQ(R"({ "a": 1 })", getOptionalString(object, "o").value());
}

} // namespace
