// What the shared daemon start-up does beyond what the omblar end-to-end tests see: option tables
// composed in another daemon's order, the quiet collection completion of the base, and an application
// that goes while its host still works for it.
#include "rukvdc/vdc_common/app/vdc_host_app.hpp"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "slow_work.hpp"
#include "test_loop.hpp"

using namespace ruk;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

const OptionRow cloudOptions[] = {
  {0, "netatmo-v2", false, "enable support for netatmo v2"},
  {}
};

/// A daemon laid out like the weather-cloud one: its own row behind the identity rows, no log row of
/// its own, and the icon directory before the configuration directory.
class CloudLikeApp : public VdcHostApp
{
public:
  explicit CloudLikeApp(MainLoop& loop) : VdcHostApp("cloud-vdc-%s", loop)
  {
    composeOptionTable({identityOptions, cloudOptions, apiAndLogOptions, sqliteDirOptions, iconDirOptions,
      configDirOptions, publicationOptions});
  }

  VdcHostPtr createHost() override { return VdcHostPtr(new VdcHost()); }

  /// The host of a started daemon, with a vDC whose work takes a while.
  void useHostWithSlowVdc()
  {
    vdcHost = createHost();
    VdcPtr vdc(new SlowVdc(*vdcHost, 1));
    vdc->addVdcToVdcHost();
  }

  bool parse(std::vector<const char*> args)
  {
    std::vector<char*> argv{const_cast<char*>("cloud")};
    for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);
    return parseOptions(static_cast<int>(argv.size() - 1), argv.data());
  }

  std::string usage()
  {
    CaptureStderr();
    showUsage();
    return GetCapturedStderr();
  }
};

/// The long option names in the order the usage text lists them: the first of each line that starts
/// with an option.
std::vector<std::string> listedOptions(const std::string& usage)
{
  std::vector<std::string> names;
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] != '-') continue;
    const size_t name = line.find("--", start) + 2;
    names.push_back(line.substr(name, line.find(' ', name) - name));
  }
  return names;
}

TEST(VdcHostAppTest, ComposedTableListsTheRunsInTheDaemonsOrder)
{
  MainLoopPtr loop(new MainLoop);
  CloudLikeApp app(*loop);
  const std::string usage = app.usage();
  const std::vector<std::string> expected{"kvuid", "ifnameformac", "ifnameforconn", "productname",
    "productversion", "deviceid", "description", "vdcdescription", "netatmo-v2", "vkvmport", "vkvmnonlocal",
    "startupdelay", "loglevel", "errlevel", "dontlogerrors", "sqlitedir", "icondir", "configdir",
    "defaultvdcname", "noauto", "nodiscovery", "hostname", "help"};
  EXPECT_EQ(expected, listedOptions(usage)) << usage;
}

TEST(VdcHostAppTest, RowsOfOtherDaemonsAreUnknown)
{
  MainLoopPtr loop(new MainLoop);
  CloudLikeApp app(*loop);
  CaptureStderr();
  EXPECT_FALSE(app.parse({"--netatmo-v2", "--deltatstamps"}));
  GetCapturedStderr();
  EXPECT_EQ(1, app.run());
}

TEST(VdcHostAppTest, OwnRowWithoutValueIsAccepted)
{
  MainLoopPtr loop(new MainLoop);
  CloudLikeApp app(*loop);
  EXPECT_TRUE(app.parse({"--netatmo-v2", "--sqlitedir", "/nowhere"}));
  EXPECT_STREQ("", app.getOption("netatmo-v2"));
  EXPECT_STREQ("/nowhere", app.getOption("sqlitedir"));
}

TEST(VdcHostAppTest, CollectionLogsOnlyFailures)
{
  MainLoopPtr loop(new MainLoop);
  CloudLikeApp app(*loop);
  LogCapture log;
  app.devicesCollected(ErrorPtr());
  app.devicesCollected(Error::ok());
  EXPECT_TRUE(log.levelLines().empty()) << log.text();
  app.devicesCollected(VdcApiError::err(503, "gateway gone"));
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "****** Error - collecting devices failed: gateway gone")) << log.text();
}

/// What the application had started when it went.
struct StartedCase
{
  const char* name;
  std::function<void(CloudLikeApp& app)> start;
};

class AppGoneWhileStarting : public ::testing::TestWithParam<StartedCase>
{
};

TEST_P(AppGoneWhileStarting, LaterCompletionsLeaveItAlone)
{
  ScopedTestClock testClock;
  MainLoopPtr loop(new MainLoop);
  std::unique_ptr<CloudLikeApp> app(new CloudLikeApp(*loop));
  app->useHostWithSlowVdc();
  GetParam().start(*app);
  app.reset();
  loop->advanceTestClock(20 * Second);
  MainLoop::forCurrentThread().advanceTestClock(20 * Second);
  EXPECT_FALSE(loop->isTerminated());
}

INSTANTIATE_TEST_SUITE_P(Steps, AppGoneWhileStarting, ::testing::Values(
  StartedCase{"HostInitialisation", [](CloudLikeApp& app) { app.initialize(); }},
  StartedCase{"DeviceCollection", [](CloudLikeApp& app) { app.collectDevices(rescanIncremental); }},
  StartedCase{"PauseBeforeAFailedStartEnds", [](CloudLikeApp& app) {
    app.hostInitialized(TextError::err("no vDC API"));
  }}
), [](const ::testing::TestParamInfo<StartedCase>& info) { return std::string(info.param.name); });

} // namespace
