#include "netatmo_comm.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rukutils/kv_param_store.hpp"
#include "recorded_headers.hpp"
#include "scoped_ca_trust.hpp"
#include "temp_dir.hpp"
#include "test_loop.hpp"
#include "weather_cloud_fake.hpp"

using namespace ruk;

namespace {

constexpr MicroSeconds answerLimit = 20 * Second;
constexpr const char* rowId = "A1B2C3D4E5F60718293A4B5C6D7E8F9000";

/// The cloud client as the daemon makes it, against the fake cloud over TLS.
class NetatmoRequestHeadersTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(fake.start()) << fake.error();
    // the client trusts the system's CAs: here that is the fake's CA alone
    trust.emplace(fake.caFile());
    ErrorPtr err = store.openAndMigrate(dir.pathOf("KvParams.sqlite3").c_str(), 3, 3, false);
    ASSERT_FALSE(err) << err->description();
    comm = std::make_unique<NetatmoComm>(store, rowId);
    comm->setApiHost(fake.apiHost());
    ASSERT_EQ(nullptr, comm->setAccountData(AccountData{WeatherCloudFake::accessToken,
      WeatherCloudFake::refreshToken, "", WeatherCloudFake::clientId, WeatherCloudFake::clientSecret}));
  }

  void TearDown() override
  {
    comm.reset();
    trust.reset();
  }

  MainLoop& loop = MainLoop::forCurrentThread();
  WeatherCloudFake fake;
  ScopedTempDir dir{"netatmo_request_headers_test"};
  KvParamStore store;
  std::unique_ptr<NetatmoComm> comm;
  std::optional<ScopedCaTrust> trust;   // the fake's CA alone, while the case runs
};

// A query carries its connection header and no body; the token request that renews the refused
// query's token carries its form and the headers the query left on the client.
TEST_F(NetatmoRequestHeadersTest, QueryAndTokenRequestCarryExactlyTheirHeaders)
{
  ASSERT_TRUE(fake.expireAccessTokens());
  int calls = 0;
  ErrorPtr error;
  comm->apiQuery(NetatmoComm::getStationsData, [&](const std::string&, ErrorPtr err) {
    calls++;
    error = err;
  });
  ASSERT_TRUE(runLoopUntil(loop, [&]() { return calls > 0; }, answerLimit));
  ASSERT_EQ(nullptr, error) << Error::text(error);

  const std::vector<JsonObjectPtr> stations = fake.requestsTo("stations");
  ASSERT_EQ(2u, stations.size());   // refused with the expired token, then sent again
  const std::string host = "Host: " + fake.apiHost();
  const std::vector<std::string> queryHeaders = {"Connection: close", "Content-Length: 0", host};
  EXPECT_EQ(queryHeaders, recordedHeaderLines(stations[0]));
  EXPECT_EQ(queryHeaders, recordedHeaderLines(stations[1]));

  const std::vector<JsonObjectPtr> token = fake.requestsTo("token");
  ASSERT_EQ(1u, token.size());
  std::string form = "grant_type=refresh%5Ftoken&refresh_token=" + HttpComm::urlEncode(WeatherCloudFake::refreshToken,
    true) + "&client_id=" + HttpComm::urlEncode(WeatherCloudFake::clientId, true) + "&client_secret=" +
    HttpComm::urlEncode(WeatherCloudFake::clientSecret, true);
  const std::vector<std::string> tokenHeaders = {"Connection: close",
    "Content-Length: " + std::to_string(form.size()), "Content-Type: application/x-www-form-urlencoded;charset=UTF-8",
    host};
  EXPECT_EQ(tokenHeaders, recordedHeaderLines(token[0]));
}

} // namespace
