// Test server for the protobuf vDC API transport: serves the test entity on a loopback port for the
// Python vkVM client. Prints "LISTENING <port>" once it listens, logs at level 7 to standard output,
// and ends when its standard input closes, or after a fixed time at the latest, so that it can never
// outlive its test.

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "rukutils/logger.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_server.hpp"
#include "vdc_api_test_entity.hpp"

using namespace ruk;

namespace {

constexpr MicroSeconds lifetimeLimit = 120 * Second;
constexpr int firstPort = 20000;
constexpr int portRange = 30000;
constexpr int portAttempts = 100;

bool startOnSomePort(VdcPbufApiServer& server, int& port)
{
  int candidate = firstPort + static_cast<int>(getpid()) % portRange;
  for (int attempt = 0; attempt < portAttempts; attempt++) {
    const std::string service = formatString("%d", candidate);
    server.configure(nullptr, service.c_str());
    if (Error::succeeded(server.start())) {
      port = candidate;
      return true;
    }
    candidate = firstPort + (candidate - firstPort + 7919) % portRange;
  }
  return false;
}

} // namespace

int main()
{
  theLogger.setLogLevel(LOG_DEBUG_LVL);
  theLogger.setStderrLevel(LOG_EMERG_LVL, false);
  MainLoop& loop = MainLoop::forCurrentThread();
  VdcApiTestEntity entity;
  boost::intrusive_ptr<VdcPbufApiServer> server(new VdcPbufApiServer);
  // open connections, closed at the end: an accepted socket and its server hold each other until then
  std::set<VdcApiConnectionPtr> connections;
  server->setConnectionStatusHandler([&entity, &connections](VdcApiConnectionPtr connection, ErrorPtr& status) {
    if (Error::succeeded(status)) {
      connections.insert(connection);
      connection->setRequestHandler(
        [&entity](VdcApiConnectionPtr c, VdcApiRequestPtr request, const std::string& method, ApiValuePtr params) {
          entity.handleRequest(c, request, method, params);
        });
      return;
    }
    LOG(LOG_NOTICE_LVL, "test server: connection closed: %s", status->description().c_str());
    connections.erase(connection);
    connection->closeConnection();
  });
  int port = 0;
  if (!startOnSomePort(*server, port)) {
    fprintf(stdout, "NO PORT\n");
    return 1;
  }
  fprintf(stdout, "LISTENING %d\n", port);
  fflush(stdout);
  loop.watchFd(STDIN_FILENO, POLLIN, [&loop](int fd, int) {
    char buffer[256];
    if (read(fd, buffer, sizeof buffer) <= 0) loop.terminate(0);
    return true;
  });
  loop.scheduleOnce([&loop](MLTimer&, MicroSeconds) { loop.terminate(2); }, lifetimeLimit);
  const int exitCode = loop.run();
  while (!connections.empty()) {
    VdcApiConnectionPtr connection = *connections.begin();
    connections.erase(connections.begin());
    connection->closeConnection();
  }
  server->stop();
  return exitCode;
}
