#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ruk {

/// http_test_server.py as a child process serving HTTP and HTTPS on 127.0.0.1. The server ends
/// when this object stops it or goes away (also when the test process dies: its stdin closes).
class HttpTestServer
{
public:
  HttpTestServer() = default;
  ~HttpTestServer() { stop(); }

  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  /// Each listener is "http", "https:CERT:KEY" or "https:CERT:KEY:CLIENTCA"; extraArgs go to the
  /// script as they are. False when the server did not report its ports within a few seconds.
  bool start(const std::string& scriptPath, const std::vector<std::string>& listeners,
    const std::vector<std::string>& extraArgs = {});
  void stop();

  /// Port of the listener at that index of start's list; 0 when unknown.
  uint16_t port(size_t index) const { return index < ports.size() ? ports[index] : 0; }

private:
  pid_t pid = -1;
  int stdinFd = -1;                // write end of the server's stdin; closing it ends the server
  std::vector<uint16_t> ports;
};

} // namespace ruk
