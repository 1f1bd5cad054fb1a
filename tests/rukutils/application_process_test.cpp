// The application frame as a real process: exit codes, usage and error texts, signals.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rukutils/main_loop.hpp"
#include "test_loop.hpp"

using namespace ruk;

namespace {

constexpr MicroSeconds processTimeout = 30 * Second;   // generous: CI may be slow and busy

/// The probe program running as a child, its stdout and stderr collected on a loop of the test's own.
class ProbeProcess
{
public:
  // Both pipes are close-on-exec, so the child keeps only the copies that dup2 puts on stdout and
  // stderr. If a pipe cannot be made, pid stays -1 and the tests fail at ASSERT_GT.
  explicit ProbeProcess(const std::vector<std::string>& args)
  {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    // The probe gets its own path as argv[0], which its usage text prints through "%1$s".
    argv.push_back(const_cast<char*>(APP_PROBE_PATH));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(outPipe[1], STDOUT_FILENO);
      dup2(errPipe[1], STDERR_FILENO);
      execv(APP_PROBE_PATH, argv.data());
      // If exec fails, _exit ends the child without running the parent's exit handlers or flushing
      // its copied stdio buffers; the tests then see exit code 127.
      _exit(127);
    }
    // Without closing the parent's write ends, the read ends would never reach end-of-file,
    // openFds would never empty, and waitForExit would time out.
    close(outPipe[1]);
    close(errPipe[1]);
    // The read ends are collected even when fork failed, so that openFds holds them and the
    // destructor closes them.
    collect(outPipe[0], out);
    collect(errPipe[0], err);
    if (pid < 0) return;
    loop->waitForPid([this](pid_t, int status, ErrorPtr) { waitStatus = status; exited = true; }, pid);
  }

  ~ProbeProcess()
  {
    // Kills and reaps only a child that has not been seen to exit, so that no process outlives the
    // test and none is left unreaped.
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : openFds) close(fd);
  }

  bool waitForOutput(const std::string& text)
  {
    return runLoopUntil(*loop, [&] { return out.find(text) != std::string::npos; }, processTimeout);
  }

  /// The exit code once the process has ended and both streams are read to their end; -1 otherwise.
  int waitForExit()
  {
    // Waits for the exit and for end-of-file on both streams, so out and err are complete before
    // they are checked. A timeout or an end by signal gives -1.
    if (!runLoopUntil(*loop, [&] { return exited && openFds.empty(); }, processTimeout)) return -1;
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
  }

  pid_t pid = -1;
  std::string out;
  std::string err;

private:
  void collect(int fd, std::string& into)
  {
    fcntl(fd, F_SETFL, O_NONBLOCK);
    openFds.push_back(fd);
    // The descriptor is non-blocking, so the handler drains it until EAGAIN. On end-of-file or a
    // real error it stops watching the descriptor, closes it and drops it from openFds.
    loop->watchFd(fd, POLLIN, [this, &into](int readyFd, int) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(readyFd, buffer, sizeof(buffer))) > 0) into.append(buffer, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        loop->unwatchFd(readyFd);
        close(readyFd);
        openFds.erase(std::find(openFds.begin(), openFds.end(), readyFd));
      }
      return true;
    });
  }

  MainLoopPtr loop{new MainLoop};
  std::vector<int> openFds;   // read ends still open
  bool exited = false;
  int waitStatus = 0;
};

// This is the start of the usage text that the frame prints for the probe's option table.
const std::string usageStart = std::string("Usage: ") + APP_PROBE_PATH + " [options]\nOptions:\n";

struct ExitCase
{
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string stderrPart;    // a text stderr contains
  const char* stdoutPart;    // a text stdout contains
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const ExitCase& c, std::ostream* os)
{
  *os << c.name;
}

class ApplicationExitTest : public ::testing::TestWithParam<ExitCase> {};

} // namespace

TEST_P(ApplicationExitTest, EndsWithItsExitCodeAndTexts)
{
  const ExitCase& c = GetParam();
  ProbeProcess probe(c.args);
  ASSERT_GT(probe.pid, 0);
  EXPECT_EQ(c.exitCode, probe.waitForExit());
  EXPECT_NE(std::string::npos, probe.err.find(c.stderrPart)) << probe.err;
  EXPECT_NE(std::string::npos, probe.out.find(c.stdoutPart)) << probe.out;
}

// "-l 7 stray" has an option but also an argument, so the probe still shows usage and quits with
// 0.
INSTANTIATE_TEST_SUITE_P(CommandLines, ApplicationExitTest, ::testing::Values(
  ExitCase{"NoOptionShowsUsage", {}, 0, usageStart, "cleanup 0"},
  ExitCase{"StrayArgumentShowsUsage", {"-l", "7", "stray"}, 0, usageStart, "cleanup 0"},
  ExitCase{"HelpShowsUsage", {"--help"}, 0, usageStart, "cleanup 0"},
  ExitCase{"UnknownOptionFails", {"--bogus"}, 1, "Unknown Option 'bogus'\n" + usageStart, "cleanup 1"},
  ExitCase{"MissingArgumentFails", {"-l"}, 1, "Option 'l' requires an argument\n" + usageStart, "cleanup 1"},
  ExitCase{"QuitWithErrorEndsWithOne", {"--fail"}, 1, "Terminating because of error: probe failure (TextError:1)",
    "cleanup 1"},
  ExitCase{"QuitWithSuccessEndsWithZero", {"--succeed"}, 0, "", "cleanup 0"}),
  [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

class ApplicationSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(ApplicationSignalTest, TerminatingSignalEndsWithOneAfterCleanup)
{
  const int sig = GetParam();
  ProbeProcess probe({"-l", "7"});
  ASSERT_GT(probe.pid, 0);
  ASSERT_TRUE(probe.waitForOutput("ready\n")) << probe.out;
  ASSERT_EQ(0, kill(probe.pid, sig));
  EXPECT_EQ(1, probe.waitForExit());
  // The log names the pid of the signal's sender, which is this test process because it calls
  // kill. Log level 7 makes these lines reach stdout.
  const std::string logged = "Terminating because pid " + std::to_string(getpid()) + " sent signal " + std::to_string(sig);
  EXPECT_NE(std::string::npos, probe.out.find(logged)) << probe.out;
  EXPECT_NE(std::string::npos, probe.out.find("Terminated: Mainloop statistics:")) << probe.out;
  EXPECT_NE(std::string::npos, probe.out.find("cleanup 1")) << probe.out;
}

// sigabbrev_np names the cases HUP, INT and TERM.
INSTANTIATE_TEST_SUITE_P(Signals, ApplicationSignalTest, ::testing::Values(SIGHUP, SIGINT, SIGTERM),
  [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

TEST(ApplicationProcessTest, StatisticsSignalLogsAndKeepsRunning)
{
  ProbeProcess probe({"-l", "7"});
  ASSERT_GT(probe.pid, 0);
  ASSERT_TRUE(probe.waitForOutput("ready\n")) << probe.out;
  ASSERT_EQ(0, kill(probe.pid, SIGUSR1));
  ASSERT_TRUE(probe.waitForOutput("SIGUSR1 requests Mainloop statistics:")) << probe.out;
  // still running: a later termination request is served as usual
  ASSERT_EQ(0, kill(probe.pid, SIGTERM));
  EXPECT_EQ(1, probe.waitForExit());
  // The statistics line must come before the termination line, which shows that SIGUSR1 did not
  // end the probe.
  const size_t statistics = probe.out.find("SIGUSR1 requests");
  const size_t termination = probe.out.find("Terminating because pid");
  ASSERT_NE(std::string::npos, termination) << probe.out;
  EXPECT_LT(statistics, termination);
}
