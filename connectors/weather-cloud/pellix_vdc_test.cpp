// The weather-cloud daemon's stop while a token renewal is under way: how long it waits for the
// token answer, and what a second signal or a statistics request does meanwhile.
#include "pellix_vdc.hpp"

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "netatmo_comm.hpp"
#include "netatmo_vdc.hpp"
#include "rukutils/logger.hpp"
#include "scoped_ca_trust.hpp"
#include "temp_dir.hpp"
#include "test_loop.hpp"
#include "weather_cloud_fake.hpp"

using namespace ruk;

namespace {

constexpr MicroSeconds grace = 5 * Second;
constexpr pid_t senderPid = 4242;
const char* const hostKvUid = "1B4E28BA2FA111D2883F0016D3CCA42701";
const char* const waitText = "Stopping once the token renewal under way has its answer (at most 5 seconds)";
const char* const graceOverText = "No token answer in time: stopping without it";

/// The daemon as main configures it, up to running its loop, without its log settings, start-up delay
/// and API server; its cloud vDC initialised.
class ConfiguredDaemon : public PellixVdc
{
public:
  NetatmoVdc* configure(const std::string& dataDirectory)
  {
    std::vector<std::string> args{"brezzan", "--netatmo-v2", "--sqlitedir", dataDirectory, "--kvuid", hostKvUid};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    if (!parseOptions(static_cast<int>(args.size()), argv.data())) return nullptr;
    vdcHost = createHost();
    configureDirectories();
    configureIdentity();
    vdcHost->prepareForVdcs(false);
    createVdcs();
    for (const auto& entry : vdcHost->getVdcs()) {
      NetatmoVdc* vdc = dynamic_cast<NetatmoVdc*>(entry.second.get());
      if (!vdc) continue;
      vdc->initialize(StatusCallback(), false);
      return vdc;
    }
    return nullptr;
  }
};

siginfo_t sentBy(pid_t pid)
{
  siginfo_t info = {};
  info.si_pid = pid;
  return info;
}

std::string terminatingText(int signal)
{
  return "Terminating because pid " + std::to_string(senderPid) + " sent signal " + std::to_string(signal);
}

/// On the test clock: the daemon, its cloud vDC's client talking to the fake cloud over HTTPS.
class PellixVdcStopTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(fake.start()) << fake.error();
    trust.emplace(fake.caFile());
    daemon = std::make_unique<ConfiguredDaemon>();
    NetatmoVdc* vdc = daemon->configure(dir.path());
    ASSERT_NE(nullptr, vdc);
    comm = vdc->getComm();
    ASSERT_NE(nullptr, comm);
    comm->setApiHost(fake.apiHost());
    ASSERT_EQ(nullptr, comm->setAccountData(AccountData{WeatherCloudFake::accessToken,
      WeatherCloudFake::refreshToken, "", WeatherCloudFake::clientId, WeatherCloudFake::clientSecret}));
  }

  void TearDown() override
  {
    daemon.reset();
    EXPECT_EQ(0, loop.runDueTimers(Second)) << "a timer outlived the daemon";
    // the loop is every test's: it runs on for the next one
    if (loop.isTerminated()) loop.startRun(true);
    trust.reset();
  }

  /// Runs the loop for real (HTTPS answers) and the test clock in small steps until the condition holds.
  bool pumpUntil(const std::function<bool()>& done) { return runLoopAndTestClockUntil(loop, done); }

  /// A query meets an expired access token; the token request of its renewal stays outstanding
  /// until the fake is released.
  void startRenewal()
  {
    ASSERT_TRUE(fake.expireAccessTokens());
    ASSERT_TRUE(fake.fault("token", "stall"));
    comm->apiQuery(NetatmoComm::getStationsData, [](const std::string&, ErrorPtr) {});
    ASSERT_TRUE(pumpUntil([&] { return fake.requestsTo("token").size() == 1; }));
    ASSERT_TRUE(comm->isTokenRequestOutstanding());
  }

  void sendSignal(int number)
  {
    siginfo_t info = sentBy(senderPid);
    daemon->signalOccurred(number, &info);
  }

  /// Lets the token endpoint answer; true once the client has taken the answer.
  bool answer()
  {
    return fake.release() && pumpUntil([&] { return !comm->isTokenRequestOutstanding(); });
  }

  ScopedTestClock testClock;   // before the client, whose queue times itself on it
  MainLoop& loop = MainLoop::forCurrentThread();
  LogCapture log;
  WeatherCloudFake fake;
  ScopedTempDir dir{"pellix-vdc-test"};
  std::unique_ptr<ConfiguredDaemon> daemon;
  NetatmoComm* comm = nullptr;   // the cloud vDC's, owned by it
  std::optional<ScopedCaTrust> trust;   // the fake's CA alone, while the case runs
};

TEST_F(PellixVdcStopTest, WithoutRenewalStopsAtOnce)
{
  sendSignal(SIGTERM);
  EXPECT_TRUE(loop.isTerminated());
  EXPECT_EQ(0, log.count(waitText)) << log.text();
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, terminatingText(SIGTERM))) << log.text();
}

class StopSignalTest : public PellixVdcStopTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, StopsWithTheTokenAnswer)
{
  startRenewal();
  sendSignal(GetParam());
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, waitText)) << log.text();
  loop.advanceTestClock(1 * Second);
  EXPECT_FALSE(loop.isTerminated());
  // the answer, long before the grace is over, ends the wait as soon as the client has taken it
  ASSERT_TRUE(answer());
  EXPECT_TRUE(loop.isTerminated());
  EXPECT_EQ(0, log.count(graceOverText)) << log.text();
  EXPECT_EQ(1, log.count("Terminating")) << log.text();
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, terminatingText(GetParam()))) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
  [](const ::testing::TestParamInfo<int>& info) {
    return std::string(info.param == SIGTERM ? "Term" : info.param == SIGINT ? "Int" : "Hup");
  });

TEST_F(PellixVdcStopTest, SilentTokenEndpointStopsWhenTheGraceIsOver)
{
  startRenewal();
  sendSignal(SIGTERM);
  loop.advanceTestClock(grace - MilliSecond);
  EXPECT_FALSE(loop.isTerminated());
  EXPECT_EQ(0, log.count(graceOverText)) << log.text();
  loop.advanceTestClock(MilliSecond);
  EXPECT_TRUE(loop.isTerminated());
  EXPECT_TRUE(log.has(LOG_WARNING_LVL, graceOverText)) << log.text();
  EXPECT_EQ(1, log.count("Terminating")) << log.text();
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, terminatingText(SIGTERM))) << log.text();
  // an answer that comes after all stops nothing a second time
  ASSERT_TRUE(answer());
  EXPECT_EQ(1, log.count("Terminating")) << log.text();
}

TEST_F(PellixVdcStopTest, SecondSignalStopsAtOnceAndNothingOfTheWaitStopsAgain)
{
  startRenewal();
  sendSignal(SIGTERM);
  loop.advanceTestClock(1 * Second);
  sendSignal(SIGINT);
  EXPECT_TRUE(loop.isTerminated());
  EXPECT_EQ(1, log.count("Terminating")) << log.text();
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, terminatingText(SIGINT))) << log.text();
  // a further signal, the renewal still outstanding, does not start a wait of its own
  sendSignal(SIGHUP);
  EXPECT_EQ(1, log.count(waitText)) << log.text();
  EXPECT_EQ(2, log.count("Terminating")) << log.text();
  // the loop's pass goes on after the stop, and may take the token answer
  ASSERT_TRUE(answer());
  EXPECT_EQ(2, log.count("Terminating")) << log.text();
  // nor would the grace stop once more, were the loop to run on
  loop.startRun(true);
  loop.advanceTestClock(grace);
  EXPECT_FALSE(loop.isTerminated());
  EXPECT_EQ(0, log.count(graceOverText)) << log.text();
  EXPECT_EQ(2, log.count("Terminating")) << log.text();
}

TEST_F(PellixVdcStopTest, StatisticsDuringTheWaitComeAtOnceAndLeaveItAsItIs)
{
  startRenewal();
  sendSignal(SIGTERM);
  loop.advanceTestClock(1 * Second);
  sendSignal(SIGUSR1);
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "SIGUSR1 requests Mainloop statistics:")) << log.text();
  EXPECT_FALSE(loop.isTerminated());
  // the grace still counts from the stop signal
  loop.advanceTestClock(grace - 1 * Second - MilliSecond);
  EXPECT_FALSE(loop.isTerminated());
  loop.advanceTestClock(MilliSecond);
  EXPECT_TRUE(loop.isTerminated());
  EXPECT_EQ(1, log.count("Terminating")) << log.text();
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, terminatingText(SIGTERM))) << log.text();
}

} // namespace
