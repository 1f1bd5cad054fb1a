// Test server for the JSON forms of the vDC API: a configuration host with one test vDC holding one
// test device, serving the vDC API as JSON-RPC 2.0 and its configuration API, each on a loopback port.
// Prints "LISTENING <vDC API port> <configuration API port>" once both listen, logs at level 7 to
// standard output, keeps its store in a temporary directory it removes, and ends when its standard
// input closes, or after a fixed time at the latest, so that it can never outlive its test.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <poll.h>
#include <unistd.h>

#include "loopback_port.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/main_loop.hpp"
#include "rukvdc/vdc_common/api/vdc_json_api_server.hpp"
#include "rukvdc/vdc_common/host/ruk_vdc_host.hpp"
#include "test_device.hpp"

using namespace ruk;

namespace {

constexpr MicroSeconds lifetimeLimit = 120 * Second;

/// A host whose configuration API socket the server can check.
class ServerHost : public RukVdcHost
{
public:
  int configApiPort() const { return configApiServer ? configApiServer->boundPort() : 0; }
};

/// The data directory with whatever the host wrote into it.
void removeDataDirectory(const std::string& dir)
{
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

} // namespace

int main()
{
  theLogger.setLogLevel(LOG_DEBUG_LVL);
  theLogger.setStderrLevel(LOG_EMERG_LVL, false);
  MainLoop& loop = MainLoop::forCurrentThread();
  char dirPattern[] = "/tmp/json-api-test-server-XXXXXX";
  if (!mkdtemp(dirPattern)) {
    fprintf(stdout, "NO DATA DIRECTORY\n");
    return 1;
  }
  const std::string dataDir = dirPattern;
  int exitCode = 1;
  {
    boost::intrusive_ptr<ServerHost> host(new ServerHost);
    host->setDataDirectory(dataDir.c_str());
    host->prepareForVdcs(false);
    TestVdcPtr vdc(new TestVdc(*host, 1));
    vdc->addVdcToVdcHost();
    // both ports stay reserved while the server runs
    const LoopbackPort apiPort;
    const LoopbackPort configPort;
    boost::intrusive_ptr<VdcJsonApiServer> server(new VdcJsonApiServer);
    server->configure(nullptr, apiPort.service().c_str());
    const bool apiServing = apiPort.number() != 0 && Error::succeeded(server->start());
    if (apiServing) {
      host->setVdcApiServer(server);
      host->enableConfigApi(configPort.service().c_str(), false);
      host->initialize([](ErrorPtr error) {
        if (Error::notOK(error)) LOG(LOG_ERR_LVL, "test server: initialisation failed: %s", error->description().c_str());
      }, false);
    }
    if (!apiServing || configPort.number() == 0 || host->configApiPort() != configPort.number()) {
      fprintf(stdout, "NO PORT %s%s\n", apiPort.problem().c_str(), configPort.problem().c_str());
    }
    else {
      TestDevicePtr device(new TestDevice(*vdc, "lamp"));
      if (host->addDevice(device)) vdc->appendDevice(device);
      fprintf(stdout, "LISTENING %d %d\n", apiPort.number(), configPort.number());
      fflush(stdout);
      loop.watchFd(STDIN_FILENO, POLLIN, [&loop](int fd, int) {
        char buffer[256];
        if (read(fd, buffer, sizeof buffer) <= 0) loop.terminate(0);
        return true;
      });
      loop.scheduleOnce([&loop](MLTimer&, MicroSeconds) { loop.terminate(2); }, lifetimeLimit);
      exitCode = loop.run();
    }
    server->stop();
  }
  removeDataDirectory(dataDir);
  return exitCode;
}
