/*
 * Exercises the Application frame on a fresh MainLoop per test: path joining from a table of
 * cases, the shared-instance statics with and without a live application, the order of initialize
 * and cleanup around run with the exit code each way of quitting gives, and signal delivery
 * through the pipe to the loop. Tests that run the loop also schedule a 10-second timer that
 * terminates with 99, so a hang ends with a code no assertion accepts.
 */
#include "rukutils/application.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rukutils/logger.hpp"
#include "test_loop.hpp"

using namespace ruk;

namespace {

/// Records what the frame calls, and quits from initialize the way it is told to.
class RecordingApp : public Application
{
public:
  RecordingApp(MainLoop& loop, ErrorPtr quitError) : Application(loop), quitError(std::move(quitError)) {}

  void initialize() override
  {
    calls.push_back("initialize");
    // A null ErrorPtr must count as success here, since the run test passes ErrorPtr() and expects
    // exit code 0.
    quitWithError(quitError);
  }
  void cleanup(int exitCode) override { calls.push_back("cleanup " + std::to_string(exitCode)); }

  ErrorPtr quitError;
  std::vector<std::string> calls;
};

struct PathCase
{
  const char* name;
  const char* directory;   // null: leave the default
  const char* file;
  const char* expected;
};

class ResourcePathTest : public ::testing::TestWithParam<PathCase> {};

} // namespace

TEST_P(ResourcePathTest, JoinsNameToDirectory)
{
  const PathCase& c = GetParam();
  MainLoopPtr loop(new MainLoop);
  Application app(*loop);
  if (c.directory) app.setResourcePath(c.directory);
  EXPECT_EQ(c.expected, app.resourcePath(c.file));
  // The data directory starts empty, so without this "." the first case would give "/icons/a.png"
  // instead of "./icons/a.png".
  if (c.directory) app.setDataPath(c.directory);
  else app.setDataPath(".");
  EXPECT_EQ(c.expected, app.dataPath(c.file));
}

// "/var/lib/x/" loses one slash and then gets "/f"; "/" is only one character long, so it is kept,
// and its empty name returns it unchanged.
INSTANTIATE_TEST_SUITE_P(Paths, ResourcePathTest, ::testing::Values(
  PathCase{"RelativeNameUnderDefault", nullptr, "icons/a.png", "./icons/a.png"},
  PathCase{"EmptyNameGivesDirectory", "/usr/share/x", "", "/usr/share/x"},
  PathCase{"AbsoluteNameUnchanged", "/usr/share/x", "/etc/y", "/etc/y"},
  PathCase{"TrailingSlashRemovedOnce", "/var/lib/x/", "f", "/var/lib/x/f"},
  PathCase{"RootStaysRoot", "/", "", "/"}),
  [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// Holds only because every earlier test destroys its application, which clears the shared pointer
// again.
TEST(ApplicationTest, WithoutApplicationNothingRuns)
{
  EXPECT_EQ(nullptr, Application::sharedInstance());
  EXPECT_TRUE(Application::isTerminated());
  EXPECT_FALSE(Application::isRunning());
}

TEST(ApplicationTest, IsTheSharedInstanceWhileItExists)
{
  MainLoopPtr loop(new MainLoop);
  {
    Application app(*loop);
    EXPECT_EQ(&app, Application::sharedInstance());
    EXPECT_FALSE(Application::isTerminated());
  }
  EXPECT_EQ(nullptr, Application::sharedInstance());
}

TEST(ApplicationTest, RunCallsInitializeFirstAndCleanupWithTheExitCode)
{
  LogCapture log;
  MainLoopPtr loop(new MainLoop);
  TimerTicket guard = loop->scheduleOnce([&](MLTimer&, MicroSeconds) { loop->terminate(99); }, 10 * Second);
  RecordingApp app(*loop, ErrorPtr());
  // Zero shows initialize quit the loop first; the guard timer would have given 99.
  EXPECT_EQ(0, app.run());
  EXPECT_EQ((std::vector<std::string>{"initialize", "cleanup 0"}), app.calls);
  EXPECT_TRUE(log.has(LOG_INFO_LVL, "Terminated: Mainloop statistics:"));
  loop->cancelTimer(guard);
}

TEST(ApplicationTest, QuitWithErrorLogsItAndEndsWithOne)
{
  LogCapture log;
  MainLoopPtr loop(new MainLoop);
  loop->scheduleOnce([&](MLTimer&, MicroSeconds) { loop->terminate(99); }, 10 * Second);
  RecordingApp app(*loop, TextError::err("disk gone"));
  EXPECT_EQ(1, app.run());
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "Terminating because of error: disk gone (TextError:1)"));
  EXPECT_EQ("cleanup 1", app.calls.back());
}

TEST(ApplicationTest, QuitWithErrorCodeZeroIsSuccess)
{
  MainLoopPtr loop(new MainLoop);
  loop->scheduleOnce([&](MLTimer&, MicroSeconds) { loop->terminate(99); }, 10 * Second);
  RecordingApp app(*loop, Error::ok());
  EXPECT_EQ(0, app.run());
}

TEST(ApplicationTest, RunAfterQuitEndsAtOnceWithoutInitialize)
{
  MainLoopPtr loop(new MainLoop);
  RecordingApp app(*loop, ErrorPtr());
  // Run still schedules initialize, but the already terminated loop ends before that timer fires,
  // so only cleanup is recorded, with 1.
  app.quit(1);
  EXPECT_TRUE(Application::isTerminated());
  EXPECT_EQ(1, app.run());
  EXPECT_EQ((std::vector<std::string>{"cleanup 1"}), app.calls);
}

TEST(ApplicationTest, SignalsAreHandledOnTheLoop)
{
  LogCapture log;
  MainLoopPtr loop(new MainLoop);
  Application app(*loop);
  // The handler only writes a record to the pipe, so the log line appears only after the loop
  // polls the pipe's read end.
  raise(SIGUSR1);
  // nothing is logged from the signal handler itself
  EXPECT_EQ(0, log.count("SIGUSR1"));
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return log.has(LOG_NOTICE_LVL, "SIGUSR1 requests Mainloop statistics:"); },
    10 * Second));
  EXPECT_FALSE(loop->isTerminated());
  raise(SIGTERM);
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return loop->isTerminated(); }, 10 * Second));
  // raise sends the signal from this process, so the record's si_pid is our own pid.
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "Terminating because pid " + std::to_string(getpid()) + " sent signal 15"));
  EXPECT_EQ(1, loop->finishRun());
}

TEST(ApplicationTest, PeerThatHungUpDoesNotKillTheProcess)
{
  // Starting from the default action proves the constructor is what ignores SIGPIPE; otherwise the
  // write below would kill the test process.
  signal(SIGPIPE, SIG_DFL);   // whatever the test runner left behind
  MainLoopPtr loop(new MainLoop);
  Application app(*loop);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(-1, write(fds[1], "x", 1));
  EXPECT_EQ(EPIPE, errno);
  close(fds[1]);
}
