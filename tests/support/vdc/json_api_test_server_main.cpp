// Test server for the JSON forms of the vDC API: a configuration host with one test vDC holding one
// test device, serving the vDC API as JSON-RPC 2.0 and its configuration API, each on a loopback port.
// Prints "LISTENING <vDC API port> <configuration API port>" once both listen, logs at level 7 to
// standard output, keeps its store in a directory of its own in the temporary directory ($TMPDIR, as
// the tests' other temporary directories) that it removes, and ends when its standard input closes,
// or after a fixed time at the latest, so that it can never outlive its test.

#include <cstdio>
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
#include "temp_dir.hpp"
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

} // namespace

int main()
{
  theLogger.setLogLevel(LOG_DEBUG_LVL);
  theLogger.setStderrLevel(LOG_EMERG_LVL, false);
  MainLoop& loop = MainLoop::forCurrentThread();
  // removed with whatever the host wrote into it, after the host has gone
  const ScopedTempDir dataDir("json-api-test-server");
  std::error_code ec;
  if (!std::filesystem::is_directory(dataDir.path(), ec)) {
    fprintf(stdout, "NO DATA DIRECTORY %s\n", dataDir.path().c_str());
    return 1;
  }
  int exitCode = 1;
  {
    boost::intrusive_ptr<ServerHost> host(new ServerHost);
    host->setDataDirectory(dataDir.path().c_str());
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
  return exitCode;
}
