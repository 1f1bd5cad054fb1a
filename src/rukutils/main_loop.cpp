/*
 * Runs a per-thread event loop of timers, file descriptor polling and child process reaping, with
 * an optional process-wide virtual clock for tests. run calls runOnce repeatedly. Each cycle runs
 * due timers, then checks for one exited child, then polls with a timeout bounded by the next
 * timer, maxSleep and the wait-check interval. Timers, fd handlers and wait handlers are moved out
 * of their containers before being called or released, because callbacks may re-enter the loop to
 * add, cancel or unwatch. fork_and_execve ties a child to a wait handler and, optionally, to a
 * collector of its stdout.
 */
#include "rukutils/main_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rukutils/child_thread_wrapper.hpp"
#include "rukutils/fd_comm.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"

// The default environment for execve.
extern char** environ;

namespace ruk {

// ---- ExecError

ErrorPtr ExecError::exitStatus(int exitStatus, const char* message)
{
  // Exit status 0 means success and gives a null error.
  if (exitStatus == 0) return ErrorPtr();
  return err(exitStatus, message);
}

ErrorPtr ExecError::err(ErrorCode code, const char* message)
{
  return ErrorPtr(new ExecError(code, message ? message : ""));
}

namespace {

// Process-wide virtual clock for tests; read by every thread.
std::atomic<bool> testClockOn{false};
// Meaningful only while testClockOn is set.
std::atomic<MicroSeconds> testClockTime{0};

// Created on first use by forCurrentThread; the loop's destructor clears it only if it is this
// thread's loop.
thread_local MainLoop* currentThreadLoop = nullptr;

MicroSeconds monotonicNow()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<MicroSeconds>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A child ended by a signal has no exit status; it must not pass for success.
ErrorPtr childStatusError(int status)
{
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // Follows the shell's 128 + n convention, so SIGKILL (9) gives code 137.
    return ExecError::err(128 + sig, formatString("terminated by signal %d", sig).c_str());
  }
  return ExecError::exitStatus(WEXITSTATUS(status), nullptr);
}

// In the forked child: nothing here may take a lock.
void closeDescriptorsFrom(int firstFd)
{
  // Closes firstFd and everything above it in one call; if that fails, closes each descriptor up
  // to the table size.
  if (close_range(static_cast<unsigned>(firstFd), ~0U, 0) == 0) return;
  int maxFd = getdtablesize();
  for (int fd = firstFd; fd < maxFd; fd++) close(fd);
}

} // namespace

// ---- construction, clock

MainLoop::MainLoop()
{
  statisticsReset();
}

MainLoop::~MainLoop()
{
  // Releases every handler's captures while the loop is still intact.
  dropAllHandlers();
  if (currentThreadLoop == this) currentThreadLoop = nullptr;
}

void MainLoop::dropAllHandlers()
{
  // Handlers released here may call back into this loop (unwatchFd, cancelTimer); the members must
  // be intact and empty by then.
  auto oldTimers = std::move(timers);
  auto oldWaits = std::move(waitHandlers);
  auto oldFds = std::move(fdHandlers);
  // Moved-from containers are only valid, not surely empty; clearing makes them empty before the
  // old handlers are destroyed at the end of this function.
  timers.clear();
  waitHandlers.clear();
  fdHandlers.clear();
  // Makes a running runDueTimers pass start over.
  timersChanged = true;
}

MicroSeconds MainLoop::now()
{
  if (testClockOn.load()) return testClockTime.load();
  return monotonicNow();
}

void MainLoop::sleep(MicroSeconds sleepTime)
{
  if (sleepTime <= 0) return;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(sleepTime / 1000000);
  ts.tv_nsec = static_cast<long>((sleepTime % 1000000) * 1000);
  // nanosleep stores the remaining time in ts, so a resumed sleep after EINTR waits only for the
  // rest.
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {}
}

MainLoop& MainLoop::forCurrentThread()
{
  if (!currentThreadLoop) currentThreadLoop = new MainLoop;
  return *currentThreadLoop;
}

MainLoop* MainLoop::existingLoopForCurrentThread()
{
  return currentThreadLoop;
}

void MainLoop::useTestClock(MicroSeconds start)
{
  testClockTime.store(start);
  testClockOn.store(true);
}

void MainLoop::useRealClock()
{
  testClockOn.store(false);
}

bool MainLoop::testClockActive()
{
  return testClockOn.load();
}

void MainLoop::advanceTestClock(MicroSeconds delta)
{
  if (!testClockOn.load()) {
    LOG(LOG_ERR_LVL, "advanceTestClock: test clock is not in use");
    return;
  }
  const MicroSeconds target = testClockTime.load() + delta;
  while (true) {
    // Each round runs what is due at the current virtual time, checks one child and polls without
    // blocking. The clock then steps to the next due timer. Example: clock 0, advance 100, timers
    // at 30 and 80: the clock goes to 30, then 80, each timer runs, and the clock ends at 100.
    runDueTimers(maxRun);
    checkWait();
    pollFileDescriptors(0);
    if (terminated || timers.empty()) break;
    MicroSeconds nextDue = timers.front().executionTime;
    if (nextDue > target) break;
    // a timer left over by an exhausted budget is due already: run another round at the same time
    if (nextDue > testClockTime.load()) testClockTime.store(nextDue);
  }
  // Never moves the clock backwards.
  if (testClockTime.load() < target) testClockTime.store(target);
}

// ---- timers

TimerTicket MainLoop::scheduleOnce(TimerCallback callback, MicroSeconds delay, MicroSeconds tolerance)
{
  // Relative to now(), so under the test clock the delay is virtual time.
  return scheduleOnceAt(std::move(callback), now() + delay, tolerance);
}

TimerTicket MainLoop::scheduleOnceAt(TimerCallback callback, MicroSeconds executionTime, MicroSeconds tolerance)
{
  MLTimer timer;
  // Ticket 0 means "no timer" to cancel and reschedule.
  timer.ticket = ++ticketNo;
  timer.executionTime = executionTime;
  timer.tolerance = tolerance;
  timer.callback = std::move(callback);
  timer.reinsert = false;
  scheduleTimer(std::move(timer));
  return ticketNo;
}

void MainLoop::scheduleTimer(MLTimer&& timer)
{
  // High-water mark for the statistics.
  if (static_cast<long>(timers.size()) + 1 > maxTimers) maxTimers = static_cast<long>(timers.size()) + 1;
  // The list stays sorted by executionTime. Appending is the common case and needs no restart. An
  // insert goes after all timers with an equal time, so equal times run in scheduling order, and
  // timersChanged makes runDueTimers restart its pass.
  if (!timers.empty() && timer.executionTime < timers.back().executionTime) {
    auto pos = std::find_if(timers.begin(), timers.end(),
      [&](const MLTimer& t) { return t.executionTime > timer.executionTime; });
    timers.insert(pos, std::move(timer));
    timersChanged = true;
    return;
  }
  timers.push_back(std::move(timer));
}

void MainLoop::cancelTimer(TimerTicket& ticket)
{
  // The caller's ticket is zeroed even when the timer has already run.
  if (ticket == 0) return;
  TimerTicket t = ticket;
  ticket = 0;
  auto pos = std::find_if(timers.begin(), timers.end(), [t](const MLTimer& m) { return m.ticket == t; });
  if (pos == timers.end()) return;
  // the callback may own objects whose destructors cancel timers themselves
  TimerCallback released = std::move(pos->callback);
  // The moved callback is destroyed at function end, after the erase and the flag are done.
  timers.erase(pos);
  timersChanged = true;
}

void MainLoop::replaceTimer(TimerTicket& ticket, TimerCallback callback, MicroSeconds delay, MicroSeconds tolerance)
{
  cancelTimer(ticket);
  // The caller gets a new ticket; the old one stays cancelled.
  ticket = scheduleOnce(std::move(callback), delay, tolerance);
}

void MainLoop::replaceTimerAt(TimerTicket& ticket, TimerCallback callback, MicroSeconds executionTime,
  MicroSeconds tolerance)
{
  cancelTimer(ticket);
  ticket = scheduleOnceAt(std::move(callback), executionTime, tolerance);
}

bool MainLoop::rescheduleTimer(TimerTicket ticket, MicroSeconds delay, MicroSeconds tolerance)
{
  return rescheduleTimerAt(ticket, now() + delay, tolerance);
}

bool MainLoop::rescheduleTimerAt(TimerTicket ticket, MicroSeconds executionTime, MicroSeconds tolerance)
{
  // False if the timer already ran or was cancelled; otherwise the same timer, with its ticket and
  // callback, is moved to its new time.
  if (ticket == 0) return false;
  auto pos = std::find_if(timers.begin(), timers.end(), [ticket](const MLTimer& m) { return m.ticket == ticket; });
  if (pos == timers.end()) return false;
  MLTimer timer = std::move(*pos);
  timers.erase(pos);
  timersChanged = true;
  timer.executionTime = executionTime;
  timer.tolerance = tolerance;
  scheduleTimer(std::move(timer));
  return true;
}

// Called from inside a callback to repeat that timer. Mode -1 advances by one interval and
// restarts from now if the timer is still late beyond its tolerance. Mode -2 (or a non-positive
// interval) restarts from now. Any other skip catches up in whole intervals and gives up past skip
// missed slots. Example: time 100, interval 10, now 135: slots 110, 120 and 130 are missed. With
// skip 2 it returns -1 and the timer is not repeated; with skip 3 the next run is at 140.
int MainLoop::repeatTimer(MLTimer& timer, MicroSeconds interval, MicroSeconds tolerance, int skip)
{
  const MicroSeconds n = now();
  timer.tolerance = tolerance;
  int result = 0;
  if (skip == -1) {
    timer.executionTime += interval;
    if (timer.executionTime + timer.tolerance < n) {
      timer.executionTime = n + interval;
      result = 1;
    }
  }
  else if (skip == -2 || interval <= 0) {
    timer.executionTime = n + interval;
  }
  else {
    int skipped = 0;
    do {
      timer.executionTime += interval;
      if (timer.executionTime < n) skipped++;
    } while (timer.executionTime < n);
    if (skipped > skip) return -1;
    result = skipped;
  }
  // runDueTimers re-inserts the timer after the callback returns.
  timer.reinsert = true;
  return result;
}

// Returns the time of the first timer left waiting, or 0 when none is left or the loop is
// terminated.
MicroSeconds MainLoop::runDueTimers(MicroSeconds budget)
{
  const MicroSeconds start = now();
  const MicroSeconds runUntil = start + budget;
  MicroSeconds result = 0;
  bool newPass = true;
  while (newPass) {
    newPass = false;
    timersChanged = false;
    result = 0;
    auto pos = timers.begin();
    bool stopped = false;
    while (pos != timers.end()) {
      result = pos->executionTime;
      const MicroSeconds t = now();
      // A timer may run up to min(tolerance, maxCoalescing) early, so nearby timers run together.
      // Example: time 1000, tolerance 300, maxCoalescing 100: it runs from 900.
      const MicroSeconds window = std::max<MicroSeconds>(0, std::min(pos->tolerance, maxCoalescing));
      if (t < pos->executionTime - window) { stopped = true; break; }
      // Over budget: the returned time is already past, so runOnce polls without blocking and
      // comes back.
      if (runUntil < t) {
        timersRanTooLong++;
        stopped = true;
        break;
      }
      if (terminated) { result = 0; stopped = true; break; }
      // Counts only lateness beyond the timer's own tolerance.
      const MicroSeconds lateness = t - pos->executionTime - pos->tolerance;
      if (lateness > maxTimerExecutionDelay) maxTimerExecutionDelay = lateness;
      {
        // the timer (and what its callback holds) goes before the list is looked at again: a
        // destructor among its captures may cancel other timers
        MLTimer timer = std::move(*pos);
        timer.reinsert = false;
        timers.erase(pos);
        timer.callback(timer, t);
        if (timer.reinsert) scheduleTimer(std::move(timer));
      }
      // Any insert, cancel or reschedule in the callback may have moved entries, so the pass
      // starts again from the front.
      if (timersChanged) { newPass = true; break; }
      // every timer before this one has run and left the list, so the front is the next one to look at;
      // that also covers a timer the callback appended to an otherwise empty list
      pos = timers.begin();
    }
    if (!stopped && !newPass) result = 0;
  }
  timerHandlerTime += now() - start;
  return result;
}

// ---- run control

bool MainLoop::runOnce()
{
  const MicroSeconds cycleStart = now();
  while (true) {
    if (terminated) return true;
    MicroSeconds next = runDueTimers(maxRun);
    if (terminated) return true;
    // checkWait returns false after running a handler; the cap makes the next cycle look for
    // further exited children soon.
    const bool ranWaitHandler = !checkWait();
    if (ranWaitHandler && next > cycleStart + waitCheckInterval) next = cycleStart + waitCheckInterval;
    if (terminated) return true;
    // A maxSleep of -1 means no cap; otherwise idle waits end after maxSleep.
    if (maxSleep != -1 && (next == 0 || cycleStart + maxSleep < next)) next = cycleStart + maxSleep;
    const MicroSeconds remaining = next - now();
    // The next timer is already due (for example, the budget ran out): poll without blocking and
    // go on. Once the cycle exceeds maxRun, return false so run inserts a throttling sleep.
    if (next != 0 && remaining < 1) {
      pollFileDescriptors(0);
      if (cycleStart + maxRun < now()) return false;
      continue;
    }
    // next 0 means no timer is pending, so poll waits indefinitely.
    MicroSeconds timeout = next == 0 ? -1 : remaining;
    if (next != 0 && testClockOn.load()) timeout = 0;   // virtual time does not pass while waiting
    // a child's exit does not wake poll(): look again regularly while waits are pending
    if (!waitHandlers.empty() && (timeout < 0 || timeout > waitCheckInterval)) timeout = waitCheckInterval;
    pollFileDescriptors(timeout);
    return true;
  }
}

void MainLoop::startRun(bool clearTerminated)
{
  if (clearTerminated) terminated = false;
  started = true;
}

int MainLoop::run(bool clearTerminated)
{
  startRun(clearTerminated);
  while (!terminated) {
    if (!runOnce()) {
      throttleCount++;
      sleep(throttleSleep);
    }
  }
  // finishRun drops all handlers and then calls the cleanup handlers, so those run with no timers
  // or fds left.
  return finishRun();
}

int MainLoop::finishRun()
{
  dropAllHandlers();
  for (auto& handler : cleanupHandlers) {
    if (handler) handler();
  }
  return exitCode;
}

void MainLoop::terminate(int code)
{
  exitCode = code;
  // Only sets flags; the running callback finishes and the loop stops at its next check.
  terminated = true;
}

void MainLoop::addCleanupHandler(SimpleCallback cleanupHandler)
{
  cleanupHandlers.push_back(std::move(cleanupHandler));
}

// ---- statistics

void MainLoop::statisticsReset()
{
  statisticsStartTime = now();
  ioHandlerTime = 0;
  waitHandlerTime = 0;
  threadSignalHandlerTime = 0;
  timerHandlerTime = 0;
  maxTimerExecutionDelay = 0;
  timersRanTooLong = 0;
  throttleCount = 0;
  maxTimers = 0;
}

std::string MainLoop::description() const
{
  const MicroSeconds n = now();
  const MicroSeconds period = n - statisticsStartTime;
  // A share of the statistics period, 0 when the period is empty; 250 ms of a 1 s period gives 25.
  auto percent = [period](MicroSeconds t) { return period >= 1 ? static_cast<int>(t * 100 / period) : 0; };
  return formatString(
    "Mainloop statistics:\n"
    "- installed I/O poll handlers   : %ld\n"
    "- pending child process waits   : %ld\n"
    "- pending timers right now      : %ld\n"
    "  - earliest in                 : %lld mS from now\n"
    "  - latest in                   : %lld mS from now\n"
    "- statistics period             : %.3f S\n"
    "- I/O poll handler runtime      : %lld mS / %d%% of period\n"
    "- wait handler runtime          : %lld mS / %d%% of period\n"
    "- thread signalhandler runtime  : %lld mS / %d%% of period\n"
    "- timer handler runtime         : %lld mS / %d%% of period\n"
    "  - max delay in execution      : %lld mS\n"
    "  - timer handlers ran too long : %ld times\n"
    "  - max timers waiting at once  : %ld\n"
    "- throttling sleep inserted     : %ld times\n",
    static_cast<long>(fdHandlers.size()),
    static_cast<long>(waitHandlers.size()),
    static_cast<long>(timers.size()),
    timers.empty() ? 0LL : (timers.front().executionTime - n) / 1000,
    timers.empty() ? 0LL : (timers.back().executionTime - n) / 1000,
    static_cast<double>(period) / 1000000,
    ioHandlerTime / 1000, percent(ioHandlerTime),
    waitHandlerTime / 1000, percent(waitHandlerTime),
    threadSignalHandlerTime / 1000, percent(threadSignalHandlerTime),
    timerHandlerTime / 1000, percent(timerHandlerTime),
    maxTimerExecutionDelay / 1000,
    timersRanTooLong,
    maxTimers,
    throttleCount);
}

// ---- file descriptors

void MainLoop::watchFd(int fd, int pollFlags, FdEventHandler handler)
{
  // A null handler means unregister.
  if (!handler) {
    unwatchFd(fd);
    return;
  }
  FdEventHandler released;
  // A fresh number even for a replacement, so events polled for the old handler are not delivered
  // to the new one.
  const unsigned long registration = ++lastFdRegistration;
  auto pos = fdHandlers.find(fd);
  if (pos != fdHandlers.end()) {
    released = std::move(pos->second.handler);
    pos->second = FdHandlerRecord{fd, pollFlags, std::move(handler), registration};
    return;
  }
  fdHandlers.emplace(fd, FdHandlerRecord{fd, pollFlags, std::move(handler), registration});
}

void MainLoop::updateFdEvents(int fd, int setFlags, int clearFlags)
{
  auto pos = fdHandlers.find(fd);
  if (pos == fdHandlers.end()) return;
  // A negative clearFlags replaces the whole mask. Otherwise it clears and then sets:
  // POLLIN|POLLOUT with clear POLLOUT and set 0 leaves POLLIN.
  if (clearFlags < 0) pos->second.pollFlags = setFlags;
  else pos->second.pollFlags = (pos->second.pollFlags & ~clearFlags) | setFlags;
}

void MainLoop::unwatchFd(int fd)
{
  auto pos = fdHandlers.find(fd);
  if (pos == fdHandlers.end()) return;
  FdEventHandler released = std::move(pos->second.handler);
  fdHandlers.erase(pos);
}

bool MainLoop::pollFileDescriptors(MicroSeconds timeout)
{
  // A poll from inside a handler uses its own vectors, so the outer loop's pollFds and
  // registrations stay intact.
  if (polling) {
    std::vector<struct pollfd> nestedFds;
    std::vector<unsigned long> nestedRegistrations;
    return pollInto(timeout, nestedFds, nestedRegistrations);
  }
  polling = true;
  const bool ready = pollInto(timeout, pollFds, polledRegistrations);
  polling = false;
  return ready;
}

bool MainLoop::pollInto(MicroSeconds timeout, std::vector<struct pollfd>& fds,
  std::vector<unsigned long>& registrations)
{
  fds.clear();
  registrations.clear();
  for (const auto& entry : fdHandlers) {
    // Stays registered but is not polled.
    if (entry.second.pollFlags == 0) continue;
    struct pollfd p;
    p.fd = entry.first;
    p.events = static_cast<short>(entry.second.pollFlags);
    p.revents = 0;
    fds.push_back(p);
    registrations.push_back(entry.second.registration);
  }
  if (fds.empty()) {
    // With nothing to watch, a positive timeout is slept away; a negative one returns at once.
    if (timeout >= 1) sleep(timeout);
    return false;
  }
  // To the microsecond: a timeout cut to whole milliseconds woke the loop before its timer was due,
  // and it then spun through polls without waiting until it was.
  struct timespec waitTime;
  waitTime.tv_sec = static_cast<time_t>(timeout / Second);
  // A timeout of 2500000 µs becomes 2 s and 500000000 ns.
  waitTime.tv_nsec = static_cast<long>(timeout % Second) * 1000;
  const int ready = ppoll(fds.data(), fds.size(), timeout < 0 ? nullptr : &waitTime, nullptr);
  // On timeout or error (such as EINTR), no handler runs.
  if (ready <= 0) return false;
  for (size_t i = 0; i < fds.size(); i++) {
    const struct pollfd& p = fds[i];
    if (p.revents == 0) continue;
    auto pos = fdHandlers.find(p.fd);
    if (pos == fdHandlers.end()) continue;   // removed by a handler called before
    // Registered anew since the poll (the number may now belong to another descriptor): these
    // events are not its own. Poll reports a state that persists again in the next round.
    if (pos->second.registration != registrations[i]) continue;
    // a copy: the handler may unregister or replace itself
    FdEventHandler handler = pos->second.handler;
    const MicroSeconds t0 = now();
    handler(p.fd, p.revents);
    ioHandlerTime += now() - t0;
  }
  return true;
}

// ---- child processes

void MainLoop::waitForPid(WaitHandler handler, pid_t pid)
{
  // Replaces any handler already set for this pid; a null handler only removes it.
  LOG(LOG_DEBUG_LVL, "waitForPid: requested wait for pid=%d", pid);
  auto pos = waitHandlers.find(pid);
  WaitHandler released;
  if (pos != waitHandlers.end()) {
    released = std::move(pos->second.handler);
    waitHandlers.erase(pos);
  }
  if (handler) waitHandlers.emplace(pid, WaitHandlerRecord{pid, std::move(handler)});
}

bool MainLoop::checkWait()
{
  // Returns true when no handler ran; at most one child is reaped per call.
  if (waitHandlers.empty()) return true;
  int status = 0;
  const pid_t pid = waitpid(-1, &status, WNOHANG);
  if (pid > 0) {
    LOG(LOG_DEBUG_LVL, "checkWait: child pid=%d reports exit status %d", pid, status);
    auto pos = waitHandlers.find(pid);
    // waitpid(-1) reaps any child, so an unregistered child's status is dropped here.
    if (pos == waitHandlers.end()) return true;
    WaitHandler handler = std::move(pos->second.handler);
    waitHandlers.erase(pos);
    LOG(LOG_DEBUG_LVL, "- calling wait handler for pid=%d now with status=%d", pid, status);
    const MicroSeconds t0 = now();
    handler(pid, status, ErrorPtr());
    waitHandlerTime += now() - t0;
    return false;
  }
  if (pid == 0) return true;
  if (errno == ECHILD) {
    // Nothing tells how these children ended: reporting success would let a failed command pass.
    LOG(LOG_WARNING_LVL, "checkWait: pending handlers but no children any more -> ending all waits with "
      "an error - probably SIGCHLD ignored?");
    auto pending = std::move(waitHandlers);
    waitHandlers.clear();
    const MicroSeconds t0 = now();
    for (auto& entry : pending) {
      LOG(LOG_DEBUG_LVL, "- calling wait handler for pid=%d now with error ECHILD", entry.first);
      // Status 0 with an ECHILD error, so the caller can see that nothing is known of how the
      // child ended.
      entry.second.handler(entry.first, 0, SysError::err(ECHILD, "waitpid: "));
    }
    waitHandlerTime += now() - t0;
    return true;
  }
  LOG(LOG_DEBUG_LVL, "checkWait: waitpid returns error %s", strerror(errno));
  return true;
}

pid_t MainLoop::fork_and_execve(ExecCallback callback, const char* path, char* const argv[], char* const envp[],
  bool pipeBackStdOut)
{
  LOG(LOG_DEBUG_LVL, "fork_and_execve: preparing to fork for executing '%s' now", path);
  if (!envp) envp = environ;
  int answerPipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe from leaking into other children; the dup2 copy onto stdout does
  // not carry the flag, so the exec'd program keeps it.
  if (pipeBackStdOut && pipe2(answerPipe, O_CLOEXEC) < 0) {
    // No child and no wait handler; the failure goes to the callback and -1 is returned.
    if (callback) callback(SysError::fromErrno(), "");
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    ErrorPtr err = SysError::fromErrno();
    if (pipeBackStdOut) {
      close(answerPipe[0]);
      close(answerPipe[1]);
    }
    if (callback) callback(err, "");
    return -1;
  }
  if (pid == 0) {
    // child: no locks from here on (no logging, no allocation)
    if (pipeBackStdOut) {
      dup2(answerPipe[1], STDOUT_FILENO);
      // Skipped if a pipe end already is fd 1, which can happen when stdout was closed.
      if (answerPipe[0] != STDOUT_FILENO) close(answerPipe[0]);
      if (answerPipe[1] != STDOUT_FILENO) close(answerPipe[1]);
    }
    // The program starts with only stdin, stdout and stderr open.
    closeDescriptorsFrom(3);
    execve(path, argv, envp);
    // Reached only if execve failed; this arrives as an exit status 127 error.
    _exit(127);
  }
  LOG(LOG_DEBUG_LVL, "fork_and_execve: parent: child pid=%d", pid);
  FdStringCollectorPtr collector;
  if (pipeBackStdOut) {
    LOG(LOG_DEBUG_LVL, "fork_and_execve: parent will now set up pipe string collector");
    // The parent must drop the write end, or the collector never sees end-of-file.
    close(answerPipe[1]);
    collector = FdStringCollectorPtr(new FdStringCollector(*this));
    collector->setFd(answerPipe[0]);
  }
  LOG(LOG_DEBUG_LVL, "fork_and_execve: now calling waitForPid(%d)", pid);
  // The captured collector pointer keeps the collector alive until the child is reaped.
  waitForPid([this, callback, collector](pid_t p, int status, ErrorPtr waitError) {
    execChildTerminated(callback, collector, p, status, waitError);
  }, pid);
  return pid;
}

pid_t MainLoop::fork_and_shell(ExecCallback callback, const char* commandLine, bool pipeBackStdOut)
{
  std::string sh = "sh";
  std::string dashC = "-c";
  std::string cmd = commandLine ? commandLine : "";
  // The strings provide writable buffers for argv and outlive the fork, after which the child has
  // its own copy.
  char* const argv[] = {&sh[0], &dashC[0], &cmd[0], nullptr};
  return fork_and_execve(std::move(callback), "/bin/sh", argv, nullptr, pipeBackStdOut);
}

void MainLoop::execChildTerminated(ExecCallback callback, FdStringCollectorPtr collector, pid_t pid, int status,
  ErrorPtr waitError)
{
  LOG(LOG_DEBUG_LVL, "execChildTerminated: pid=%d, aStatus=%d", pid, status);
  if (!callback) {
    if (collector) collector->closeFd();   // nobody wants the output: do not leak the pipe
    return;
  }
  LOG(LOG_DEBUG_LVL, "- callback set, execute it");
  // An error from the wait (ECHILD) takes precedence over the status.
  ErrorPtr err = waitError ? waitError : childStatusError(status);
  if (collector) {
    LOG(LOG_DEBUG_LVL, "- aAnswerCollector: starting collectToEnd");
    // The callback waits until the pipe is read to its end; the collector's own error is ignored,
    // and the child's status error is reported.
    collector->collectToEnd([callback, collector, err](ErrorPtr) { childAnswerCollected(callback, collector, err); });
    return;
  }
  LOG(LOG_DEBUG_LVL, "- no aAnswerCollector: callback immediately");
  callback(err, "");
}

void MainLoop::childAnswerCollected(ExecCallback callback, FdStringCollectorPtr collector, ErrorPtr err)
{
  LOG(LOG_DEBUG_LVL, "childAnswerCollected: error = %s", err ? err->description().c_str() : "none");
  collector->closeFd();
  // The output is moved out and the buffer emptied before the callback runs.
  std::string answer = std::move(collector->collectedData);
  collector->collectedData.clear();
  LOG(LOG_DEBUG_LVL, "- Answer = %s", answer.c_str());
  callback(err, answer);
}

// ---- worker threads

ChildThreadWrapperPtr MainLoop::runInWorker(WorkerRoutine routine, WorkerSignalHandler signalHandler)
{
  return ChildThreadWrapperPtr(new ChildThreadWrapper(*this, std::move(routine), std::move(signalHandler)));
}

void MainLoop::cancelWorkers()
{
  // cancelling unregisters the worker (and its handler may start or end others): take one at a time
  while (!runningWorkers.empty()) {
    // The strong reference keeps the worker alive through cancel. It is popped here only if cancel
    // did not unregister it itself, so the loop cannot spin on the same worker.
    ChildThreadWrapperPtr worker(runningWorkers.back());
    worker->cancel();
    if (!runningWorkers.empty() && runningWorkers.back() == worker.get()) runningWorkers.pop_back();
  }
}

} // namespace ruk
