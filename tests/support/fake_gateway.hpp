#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http_test_server.hpp"
#include "rukutils/json_object.hpp"

namespace ruk {

/// fake_gateway.py as a child process on 127.0.0.1: the appliance gateway on one port, its control
/// interface on another. Control calls block until the fake answered (it runs in its own process, so
/// the test's main loop need not run meanwhile).
class FakeGateway
{
public:
  FakeGateway() = default;
  ~FakeGateway() { stop(); }

  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  /// extraArgs go to the script (e.g. "--config", path). False when it did not come up.
  bool start(const std::vector<std::string>& extraArgs = {});
  void stop() { server.stop(); }

  uint16_t port() const { return server.port(0); }
  uint16_t controlPort() const { return server.port(1); }
  /// "127.0.0.1:<port>": the gateway's address as the connector's setting holds it.
  std::string address() const;
  /// "http://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path) const;

  /// One control request (see fake_gateway.py); the decoded answer, null when the request failed or
  /// the answer is no JSON. `status` receives the HTTP status (0 when there was none).
  JsonObjectPtr control(const std::string& method, const std::string& path, const std::string& body, int& status);
  /// The same, failing the running test unless the status is 200.
  JsonObjectPtr control(const std::string& method, const std::string& path, const std::string& body = "");

  /// The requests the gateway received, oldest first (a JSON array of {method, path, headers, body}).
  JsonObjectPtr requests() { return control("GET", "/requests"); }
  void resetRequests() { control("POST", "/reset"); }
  /// A fault as a JSON text, e.g. {"kind": "status", "status": 500, "path": "state/$"}.
  void addFault(const std::string& faultJson) { control("POST", "/faults", faultJson); }
  void clearFaults() { control("DELETE", "/faults"); }
  void setOnline(bool online) { control("POST", online ? "/online" : "/offline"); }
  /// Members merged into an appliance's state document, as a JSON object text.
  void setState(const std::string& uid, const std::string& stateJson);

private:
  HttpTestServer server;
};

} // namespace ruk
