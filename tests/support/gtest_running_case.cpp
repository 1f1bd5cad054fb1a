// Linked into every GoogleTest program of the project (cmake/RukTesting.cmake). ctest runs a program
// as shards of many cases with --gtest_brief, which prints a case only when it fails. A shard that a
// case ends early (a sanitizer's report, a crash, an abort), holds up until ctest kills it, or that
// leaks would name no case; this listener names the case:
//
//   [ ABORTED  ] Suite.Case: the report above ended the program while this case ran
//   [ CRASHED  ] Suite.Case: signal 6 ended the program while this case ran
//   [ RUNNING  ] Suite.Case, for 41 s; 45 s of the program's 60 s have passed
//   [  LEAKED  ] Suite.Case left memory behind that nothing refers to (the report above)
//
// A passing program prints none of these lines, and pays for none of it but a thread that sleeps.
// The RUNNING lines come from that thread once half of the time that ctest allows the program
// (RUK_TEST_TIMEOUT, in seconds) has passed, and again each time half of the rest has: ctest kills
// a program at its timeout without warning, so the last such line names the case that hung. That
// time counts, as ctest's does, from the start of the process, not from the start of main: loading a
// program under the sanitizers on a busy machine can take a good part of a second, which would
// otherwise push the last line past the kill.
// The leak check at exit finds what was lost, but not in which case: a program whose check fails
// runs its cases once more in a child, which checks after each case (some 20 ms each, too much for
// every run) and stops at the first that leaks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gtest_running_case.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUK_WITH_SANITIZERS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RUK_WITH_SANITIZERS 1
#endif

#ifdef RUK_WITH_SANITIZERS
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

/// When the kernel started this process (the fork before the exec of this program), on the steady
/// clock; now when /proc cannot tell. Field 22 of /proc/self/stat counts clock ticks since boot.
Clock::time_point processStart()
{
  const Clock::time_point now = Clock::now();
  char stat[1024];
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return now;
  const ssize_t size = read(fd, stat, sizeof(stat) - 1);
  close(fd);
  if (size <= 0) return now;
  stat[size] = 0;
  // the command name (field 2) stands in parentheses and may hold spaces and parentheses itself
  const char* field = strrchr(stat, ')');
  if (!field) return now;
  for (int number = 2; number < 22 && field; number++) field = strchr(field + 1, ' ');
  if (!field) return now;
  const unsigned long long startTicks = strtoull(field + 1, nullptr, 10);
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  struct timespec boot;
  if (ticksPerSecond <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return now;
  const long long bootMs = static_cast<long long>(boot.tv_sec) * 1000 + boot.tv_nsec / 1000000;
  const long long ageMs = bootMs - static_cast<long long>(startTicks * 1000 / ticksPerSecond);
  // no program takes a minute to reach its first constructor: the two clocks disagree, and late lines
  // are better than none
  if (ageMs < 0 || ageMs > 60 * 1000) return now;
  return now - std::chrono::milliseconds(ageMs);
}

const Clock::time_point programStart = processStart();

// The running case's name, read by signal handlers: written before its length is published, and its
// length taken back before it is overwritten. Zero length: no case runs.
char runningName[512];
std::atomic<size_t> runningLength{0};
std::atomic<long long> runningSinceMs{0};
std::atomic<bool> programEnded{false};

// set in the child that runs the cases again to find the one that leaks
const char* const leakHuntVariable = "RUK_TEST_LEAK_HUNT";
const bool leakHunt = getenv(leakHuntVariable) != nullptr;

long long msSinceStart()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - programStart).count();
}

/// Writes the parts, with the running case's name between them unless `named` is false, as one line
/// to standard error, with write(2) alone: callable from a signal handler, and not interleaved with
/// other output.
void writeLine(const char* prefix, const char* suffix, bool named = true)
{
  char line[1024];
  size_t length = 0;
  auto append = [&](const char* text, size_t size) {
    size = std::min(size, sizeof(line) - 1 - length);
    memcpy(line + length, text, size);
    length += size;
  };
  append("\n", 1);
  append(prefix, strlen(prefix));
  const size_t nameLength = runningLength.load();
  if (named && nameLength > 0) {
    append(runningName, nameLength);
  }
  else if (named) {
    const char* none = "(no case running)";
    append(none, strlen(none));
  }
  append(suffix, strlen(suffix));
  append("\n", 1);
  ssize_t written = write(STDERR_FILENO, line, length);
  (void)written;
}

void fatalSignal(int signalNumber)
{
  // decimal digits by hand: snprintf is not safe in a signal handler
  char suffix[96] = ": signal ";
  size_t at = strlen(suffix);
  char digits[12];
  size_t count = 0;
  for (int n = signalNumber; n > 0 && count < sizeof(digits); n /= 10) digits[count++] = static_cast<char>('0' + n % 10);
  while (count > 0) suffix[at++] = digits[--count];
  const char* rest = " ended the program while this case ran";
  memcpy(suffix + at, rest, strlen(rest) + 1);
  writeLine("[ CRASHED  ] ", suffix);
  // SA_RESETHAND has restored the default action: the signal ends the program as it would have
  raise(signalNumber);
}

/// For the signals that nothing else handles: a sanitizer handles the faults itself and reports
/// through its death callback instead.
void catchFatalSignals()
{
  for (int signalNumber : { SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP }) {
    struct sigaction current;
    if (sigaction(signalNumber, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = fatalSignal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
  }
}

#ifdef RUK_WITH_SANITIZERS
/// This program again, with the same arguments, in a child that checks for leaks after each case;
/// waits for it.
void huntLeak()
{
  char arguments[8192];
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t size = read(fd, arguments, sizeof(arguments) - 1);
  close(fd);
  if (size <= 0) return;
  arguments[size] = 0;
  char* argv[64];
  int argc = 0;
  for (char* at = arguments; at < arguments + size && argc < 63; at += strlen(at) + 1) argv[argc++] = at;
  argv[argc] = nullptr;
  const pid_t child = fork();
  if (child == 0) {
    setenv(leakHuntVariable, "1", 1);
    unsetenv("RUK_TEST_TIMEOUT");
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
}

void sanitizerDeath()
{
  if (!programEnded.load()) {
    writeLine("[ ABORTED  ] ", ": the report above ended the program while this case ran");
    return;
  }
  // after the cases: the leak check at exit, mostly
  if (leakHunt) {
    writeLine("[  LEAKED  ] ", "no case left what the report above shows: it was lost after the last one", false);
    return;
  }
  writeLine("[  LEAKED  ] ", "the report above came after the last case: the cases run again, each followed by "
    "a leak check", false);
  huntLeak();
}
#endif

void watch(long long timeoutMs)
{
  // at a half of the timeout, then each time half of what is left has passed
  long long at = timeoutMs / 2;
  while (timeoutMs - at > 500) {
    std::this_thread::sleep_until(programStart + std::chrono::milliseconds(at));
    if (programEnded.load()) return;
    if (runningLength.load() > 0) {
      const long long caseMs = msSinceStart() - runningSinceMs.load();
      const std::string suffix = ", for " + std::to_string(caseMs / 1000) + " s; " + std::to_string(at / 1000) +
        " s of the program's " + std::to_string(timeoutMs / 1000) + " s have passed";
      writeLine("[ RUNNING  ] ", suffix.c_str());
    }
    at += (timeoutMs - at) / 2;
  }
}

class RunningCaseListener : public ::testing::EmptyTestEventListener
{
  void OnTestProgramStart(const ::testing::UnitTest&) override
  {
    catchFatalSignals();
#ifdef RUK_WITH_SANITIZERS
    __sanitizer_set_death_callback(sanitizerDeath);
#endif
    const char* timeout = getenv("RUK_TEST_TIMEOUT");
    const long long timeoutMs = timeout ? atoll(timeout) * 1000 : 0;
    if (timeoutMs > 0) std::thread(watch, timeoutMs).detach();
  }

  void OnTestStart(const ::testing::TestInfo& info) override
  {
    runningLength.store(0);
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    const size_t length = std::min(name.size(), sizeof(runningName));
    memcpy(runningName, name.data(), length);
    runningSinceMs.store(msSinceStart());
    runningLength.store(length);
  }

  void OnTestEnd(const ::testing::TestInfo&) override
  {
#ifdef RUK_WITH_SANITIZERS
    if (leakHunt && __lsan_do_recoverable_leak_check() != 0) {
      writeLine("[  LEAKED  ] ", " left memory behind that nothing refers to (the report above)");
      _exit(1);
    }
#endif
    runningLength.store(0);
  }

  void OnTestProgramEnd(const ::testing::UnitTest&) override { programEnded.store(true); }
};

// Before main: GoogleTest's main runs the listeners it has when the program starts its cases.
[[maybe_unused]] const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new RunningCaseListener);
  return true;
}();

} // namespace

std::chrono::steady_clock::time_point ruk::testProgramStart()
{
  return programStart;
}
