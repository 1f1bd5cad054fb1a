/*
 * Drives fake_gateway.py through HttpTestServer with two listeners, the gateway first and its
 * control interface second. Control calls are blocking HTTP/1.0 requests on a fresh loopback
 * connection each: control builds the request, exchange sends it and reads until the server
 * closes, and the status line and the body after the blank line are parsed. The convenience
 * setters all go through the overload that expects status 200.
 */
#include "fake_gateway.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

// Bounds each wait for data, so a silent control server fails the exchange instead of hanging the
// test.
constexpr int controlTimeoutMs = 10000;

/// The whole answer of a request on a fresh connection (HTTP/1.0: the server closes it at the end).
bool exchange(uint16_t port, const std::string& request, std::string& answer)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves ok false, so both loops are skipped and the socket is still closed.
  bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  for (size_t sent = 0; ok && sent < request.size();) {
    // MSG_NOSIGNAL turns a peer that already closed into an error instead of a SIGPIPE that would
    // end the test program.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) sent += static_cast<size_t>(n);
  }
  while (ok) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, controlTimeoutMs) <= 0) {
      ok = false;
      break;
    }
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of stream is the normal end of an HTTP/1.0 answer and leaves ok true.
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

} // namespace


bool FakeGateway::start(const std::vector<std::string>& extraArgs)
{
  // The order of the listener names fixes the port indices: port(0) is the gateway, port(1) the
  // control interface.
  return server.start(std::string(RUK_TEST_SUPPORT_DIR) + "/fake_gateway.py", {"gateway", "control"}, extraArgs);
}


std::string FakeGateway::address() const
{
  return formatString("127.0.0.1:%u", static_cast<unsigned>(port()));
}


std::string FakeGateway::url(const std::string& path) const
{
  return "http://" + address() + path;
}


JsonObjectPtr FakeGateway::control(const std::string& method, const std::string& path, const std::string& body,
  int& status)
{
  status = 0;
  const std::string request = formatString("%s %s HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: %zu\r\n\r\n", method.c_str(), path.c_str(), body.size()) + body;
  std::string answer;
  if (!exchange(controlPort(), request, answer)) return JsonObjectPtr();
  // For "HTTP/1.0 200 OK" the %*s skips "1.0" and status becomes 200; the status is kept even when
  // the body cannot be used.
  if (sscanf(answer.c_str(), "HTTP/%*s %d", &status) != 1) status = 0;
  const size_t bodyStart = answer.find("\r\n\r\n");
  if (bodyStart == std::string::npos) return JsonObjectPtr();
  // The +4 skips the "\r\n\r\n" separator itself.
  return JsonObject::parseText(answer.c_str() + bodyStart + 4);
}


JsonObjectPtr FakeGateway::control(const std::string& method, const std::string& path, const std::string& body)
{
  int status = 0;
  JsonObjectPtr answer = control(method, path, body, status);
  // EXPECT rather than ASSERT: the test goes on and the caller still gets whatever answer came.
  EXPECT_EQ(200, status) << "fake gateway control " << method << " " << path << " " << body << " answered "
                         << (answer ? answer->toText() : std::string("nothing"));
  return answer;
}


void FakeGateway::setState(const std::string& uid, const std::string& stateJson)
{
  control("POST", "/appliances/" + uid + "/state", stateJson);
}

} // namespace ruk
