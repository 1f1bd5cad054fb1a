/*
 * Drives the fake weather cloud from a test. start makes a throw-away CA and server certificate,
 * then launches the server script with an HTTPS listener and a control listener and keeps the
 * control port. Each control operation builds a query under /_control, URL-encoding values through
 * arg, and sends it with httpGet as a one-shot HTTP/1.0 request on loopback; control parses the
 * body as JSON, ok reduces that to success or failure, and the readers pull lists or strings out
 * of the answers. Every failure leaves a message in lastError, and control needs start or attach
 * first.
 */
#include "weather_cloud_fake.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rukutils/http_comm.hpp"

namespace ruk {

namespace {

// Bound on each poll wait, in milliseconds; it restarts for every chunk read, so a slowly
// trickling answer can take longer in total.
constexpr int controlTimeoutMs = 10000;

/// One HTTP/1.0 GET to 127.0.0.1:port; the body of a 200 answer, false otherwise.
bool httpGet(uint16_t port, const std::string& pathAndQuery, std::string& body, std::string& error)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + strerror(errno);
    return false;
  }
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    error = std::string("connect: ") + strerror(errno);
    close(fd);
    return false;
  }
  // Without keep-alive the loop below reads until the server closes the connection, so the whole
  // reply is collected without looking at Content-Length.
  const std::string request = "GET " + pathAndQuery + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    error = "cannot send the control request";
    close(fd);
    return false;
  }
  std::string answer;
  char buffer[4096];
  while (true) {
    struct pollfd p = {fd, POLLIN, 0};
    // poll gives 0 on timeout and a negative value on error; both end the call as a failure.
    if (poll(&p, 1, controlTimeoutMs) <= 0) {
      error = "no control answer in time";
      close(fd);
      return false;
    }
    ssize_t n = read(fd, buffer, sizeof(buffer));
    // A read interrupted by a signal is retried; any other error or end of stream stops the loop,
    // and the collected text is judged below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t headEnd = answer.find("\r\n\r\n");
  // The reply must start with an HTTP/1.0 status line and contain the blank line that ends the
  // head; anything else counts as no HTTP answer.
  if (answer.compare(0, 9, "HTTP/1.0 ") != 0 || headEnd == std::string::npos) {
    error = "no HTTP answer from the control listener";
    return false;
  }
  // "HTTP/1.0 " is nine characters, so the status code starts at index 9: for "HTTP/1.0 404 Not
  // Found" the error becomes that whole first line.
  if (answer.compare(9, 3, "200") != 0) {
    error = "control answered " + answer.substr(0, answer.find("\r\n"));
    return false;
  }
  // Skips the four bytes of "\r\n\r\n", so the body starts at the first byte after the head.
  body = answer.substr(headEnd + 4);
  return true;
}

std::string arg(const std::string& value)
{
  return HttpComm::urlEncode(value, false);
}

} // namespace

bool WeatherCloudFake::start()
{
  certs = std::make_unique<CertMaker>();
  caCertFile = certs->makeCa("weathercloudca");
  CertMaker::Issued serverCert = certs->makeCert("weathercloudca", "127.0.0.1", {"IP:127.0.0.1", "DNS:localhost"});
  // An empty file name from CertMaker means it could not make that file.
  if (caCertFile.empty() || serverCert.certFile.empty()) {
    lastError = "cannot make the test CA and the server certificate (openssl)";
    return false;
  }
  const std::string script = std::string(RUK_TEST_SUPPORT_DIR) + "/weather_cloud_server.py";
  // The first listener spec carries certificate and key for HTTPS, the second is the plain control
  // listener; apiHost reads port 0 and the control port is read as port 1, matching this order.
  if (!server.start(script, {"https:" + serverCert.certFile + ":" + serverCert.keyFile, "control"},
        {"--client-id", clientId, "--client-secret", clientSecret, "--access-token", accessToken,
          "--refresh-token", refreshToken})) {
    lastError = "the fake weather cloud (" + script + ") did not start";
    return false;
  }
  controlPortNumber = server.port(1);
  return true;
}

std::string WeatherCloudFake::apiHost() const
{
  return "127.0.0.1:" + std::to_string(server.port(0));
}

JsonObjectPtr WeatherCloudFake::control(const std::string& pathAndQuery)
{
  std::string body;
  // Zero means neither start nor attach has set a port.
  if (controlPortNumber == 0) {
    lastError = "the fake weather cloud is not running";
    return nullptr;
  }
  if (!httpGet(controlPortNumber, pathAndQuery, body, lastError)) return nullptr;
  JsonObjectPtr answer = JsonObject::parseText(body.c_str(), static_cast<ssize_t>(body.size()));
  // A 200 answer whose body does not parse still gives null, with the body kept in the error.
  if (!answer) lastError = "control answer is no JSON: " + body;
  return answer;
}

bool WeatherCloudFake::ok(const std::string& pathAndQuery)
{
  return control(pathAndQuery) != nullptr;
}

bool WeatherCloudFake::fault(const std::string& endpoint, const std::string& kind, int status,
  const std::string& body, int times)
{
  std::string path = "/_control/fault?endpoint=" + arg(endpoint) + "&kind=" + arg(kind) + "&times=" +
    std::to_string(times);
  // A zero status and an empty body are left out of the query entirely.
  if (status) path += "&status=" + std::to_string(status);
  if (!body.empty()) path += "&body=" + arg(body);
  return ok(path);
}

bool WeatherCloudFake::faultInPieces(const std::string& endpoint, int status, const std::string& body, int piece,
  int pauseMs, int times)
{
  // Always sends kind=status and passes status and body even when zero or empty, unlike fault.
  return ok("/_control/fault?endpoint=" + arg(endpoint) + "&kind=status&status=" + std::to_string(status) + "&body=" +
    arg(body) + "&piece=" + std::to_string(piece) + "&pause=" + std::to_string(pauseMs) + "&times=" +
    std::to_string(times));
}

bool WeatherCloudFake::wideAnswer(const std::string& endpoint, int elements, int times)
{
  return ok("/_control/fault?endpoint=" + arg(endpoint) + "&kind=wide&elements=" + std::to_string(elements) +
    "&times=" + std::to_string(times));
}

bool WeatherCloudFake::expireAccessTokens()
{
  return ok("/_control/expire");
}

bool WeatherCloudFake::release()
{
  return ok("/_control/release");
}

bool WeatherCloudFake::reset()
{
  return ok("/_control/reset");
}

bool WeatherCloudFake::setAccount(const std::string& id, const std::string& secret, const std::string& access,
  const std::string& refresh)
{
  return ok("/_control/account?client_id=" + arg(id) + "&client_secret=" + arg(secret) + "&access_token=" +
    arg(access) + "&refresh_token=" + arg(refresh));
}

std::vector<JsonObjectPtr> WeatherCloudFake::requests()
{
  std::vector<JsonObjectPtr> result;
  JsonObjectPtr list = control("/_control/requests");
  // A failed control call gives an empty list, just like a fake that saw no requests; lastError
  // tells the two apart.
  for (int i = 0; list && i < list->elementCount(); i++) result.push_back(list->elementAt(i));
  return result;
}

std::vector<JsonObjectPtr> WeatherCloudFake::requestsTo(const std::string& endpoint)
{
  std::vector<JsonObjectPtr> result;
  for (const auto& request : requests()) {
    JsonObjectPtr name = request->get("endpoint");
    // Requests without an endpoint member are skipped.
    if (name && name->stringValue() == endpoint) result.push_back(request);
  }
  return result;
}

std::string WeatherCloudFake::currentRefreshToken()
{
  JsonObjectPtr tokens = control("/_control/tokens");
  JsonObjectPtr refresh = tokens ? tokens->get("refresh_token") : nullptr;
  // Empty both when the fake is unreachable and when the answer holds no refresh token.
  return refresh ? refresh->stringValue() : "";
}

std::vector<std::string> WeatherCloudFake::validAccessTokens()
{
  std::vector<std::string> result;
  JsonObjectPtr tokens = control("/_control/tokens");
  JsonObjectPtr valid = tokens ? tokens->get("access_tokens") : nullptr;
  for (int i = 0; valid && i < valid->elementCount(); i++) result.push_back(valid->elementAt(i)->stringValue());
  return result;
}

} // namespace ruk
