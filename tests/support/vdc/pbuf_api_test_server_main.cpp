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

#include "loopback_port.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/main_loop.hpp"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_server.hpp"
#include "vdc_api_test_entity.hpp"

using namespace ruk;

namespace {

constexpr MicroSeconds lifetimeLimit = 120 * Second;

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
  const LoopbackPort port;   // reserved while the server runs
  server->configure(nullptr, port.service().c_str());
  if (port.number() == 0 || Error::notOK(server->start())) {
    fprintf(stdout, "NO PORT %s\n", port.problem().c_str());
    return 1;
  }
  fprintf(stdout, "LISTENING %d\n", port.number());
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
