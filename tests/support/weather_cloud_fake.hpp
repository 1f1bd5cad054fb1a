#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cert_maker.hpp"
#include "http_test_server.hpp"
#include "rukutils/json_object.hpp"

namespace ruk {

/// weather_cloud_server.py as a child process: the weather service's API and token endpoint over
/// HTTPS on 127.0.0.1, with a throw-away CA whose certificate file clients must trust, and a plain
/// HTTP control listener through which a test shapes the service and reads what it saw.
class WeatherCloudFake
{
public:
  // the account the fake starts with
  static constexpr const char* clientId = "test-client-id";
  static constexpr const char* clientSecret = "test-client-secret";
  static constexpr const char* accessToken = "initial-access|token";
  static constexpr const char* refreshToken = "initial-refresh|token";

  WeatherCloudFake() = default;
  WeatherCloudFake(const WeatherCloudFake&) = delete;
  WeatherCloudFake& operator=(const WeatherCloudFake&) = delete;

  /// Makes the CA and a certificate for 127.0.0.1, then starts the fake; false with error() set.
  bool start();
  /// Controls a fake started elsewhere (by weather_cloud_env.sh) through its control port.
  void attach(uint16_t controlPort) { controlPortNumber = controlPort; }

  /// "127.0.0.1:<port>" of the API listener.
  std::string apiHost() const;
  /// The CA certificate that the API listener's certificate chains to.
  const std::string& caFile() const { return caCertFile; }
  const std::string& error() const { return lastError; }

  /// GET of a control path ("/_control/tokens"); the answer's JSON, null on failure.
  JsonObjectPtr control(const std::string& pathAndQuery);

  /// The next `times` requests to the endpoint ("stations", "coaches", "data", "token", "any") get
  /// the fault (see weather_cloud_server.py); -1: every one.
  bool fault(const std::string& endpoint, const std::string& kind, int status = 0, const std::string& body = "",
    int times = 1);
  /// The next `times` requests to the endpoint get the status with the body, which goes out `piece`
  /// bytes at a time, `pauseMs` apart.
  bool faultInPieces(const std::string& endpoint, int status, const std::string& body, int piece, int pauseMs = 2,
    int times = 1);
  /// The next `times` requests to the endpoint are answered with a document whose device array holds
  /// `elements` zeros.
  bool wideAnswer(const std::string& endpoint, int elements, int times = 1);
  bool expireAccessTokens();
  /// Lets every stalled request go on.
  bool release();
  /// Forgets the requests and the faults.
  bool reset();
  /// Credentials and the only valid tokens of the account.
  bool setAccount(const std::string& id, const std::string& secret, const std::string& access,
    const std::string& refresh);

  /// Every request seen so far (JSON objects: endpoint, method, path, query, form, headers, status).
  std::vector<JsonObjectPtr> requests();
  /// The requests to one endpoint, in order.
  std::vector<JsonObjectPtr> requestsTo(const std::string& endpoint);
  /// The refresh token the fake accepts now.
  std::string currentRefreshToken();
  /// Access tokens that are valid now.
  std::vector<std::string> validAccessTokens();

private:
  bool ok(const std::string& pathAndQuery);

  std::unique_ptr<CertMaker> certs;   // owned; holds the CA and the server's certificate
  HttpTestServer server;
  std::string caCertFile;
  uint16_t controlPortNumber = 0;
  std::string lastError;
};

} // namespace ruk
