#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/types.h>

#include "rukutils/child_thread_wrapper.hpp"
#include "rukutils/error.hpp"
#include "rukutils/rukobj.hpp"

namespace ruk {

/// Signed microseconds of the monotonic clock; every delay, interval and time stamp uses it.
using MicroSeconds = long long;

constexpr MicroSeconds MilliSecond = 1000;
constexpr MicroSeconds Second = 1000 * MilliSecond;
constexpr MicroSeconds Minute = 60 * Second;

/// Number of a scheduled timer; 0 = none. Never reused within a loop.
using TimerTicket = int;

class MLTimer;
class MainLoop;
class FdStringCollector;
using MainLoopPtr = boost::intrusive_ptr<MainLoop>;

using TimerCallback = std::function<void(MLTimer& timer, MicroSeconds now)>;
using SimpleCallback = std::function<void()>;
/// Called with the descriptor and the poll() event bits that occurred.
using FdEventHandler = std::function<bool(int fd, int pollFlags)>;
/// Called with a reaped child's pid and its raw wait status; or, when the child could not be waited for
/// (it was reaped elsewhere, e.g. with SIGCHLD ignored, or is no child of this process), with status 0
/// and the error.
using WaitHandler = std::function<void(pid_t pid, int status, ErrorPtr error)>;
/// Called when an executed child has ended, with its outcome and (when piped back) its standard output.
using ExecCallback = std::function<void(ErrorPtr err, const std::string& output)>;

/// A child process that ended with a non-zero exit status (the code), or was ended by a signal.
class ExecError : public ErrorClass<ExecError>
{
public:
  using ErrorClass::ErrorClass;

  static const char* domain() { return "ExecError"; }

  /// Null for status 0, else an ExecError with that code.
  static ErrorPtr exitStatus(int exitStatus, const char* message = nullptr);
  /// The message is taken as it is (no formatting); null gives an empty message.
  static ErrorPtr err(ErrorCode code, const char* message = nullptr);
};

/// One scheduled timer, held by value in the loop's list and handed to its callback.
class MLTimer
{
public:
  TimerTicket ticket = 0;
  MicroSeconds executionTime = 0;   // when the timer is due
  MicroSeconds tolerance = 0;       // how much earlier it may run, to share a wake-up with other work
  TimerCallback callback;
  bool reinsert = false;            // set by MainLoop::repeatTimer from inside the callback
};

/// The single-threaded event loop of one thread: timers, poll handlers for file descriptors,
/// child-process waits and signals from worker threads. Nothing blocks inside a handler.
///
/// Test clock: MainLoop::useTestClock switches the whole process to a virtual time that only moves when
/// a test says so (advanceTestClock, or useTestClock again). While it is on, now() returns the virtual
/// time and a cycle never blocks waiting for a timer (poll timeout 0 while a timer is pending); descriptors
/// and child processes are still served in real time. Daemons never enable it.
///
/// Callbacks that run later, and the objects they call back into (timers here, and likewise the
/// completions of HTTP requests and queued operations): a callback may capture a raw `this` only when
/// its object owns what will call it and cancels that in its destructor (its own timer tickets, its
/// own HttpComm, its own OperationQueue). A callback handed to anything else, which may call it after
/// the object's owner let go, holds a counted pointer to the object (`FooPtr self(this)`), so the
/// object lives until the callback has run. An object that is not counted owns an alive token (a
/// shared flag) that its callbacks hold weakly and check first.
class MainLoop : public RukObj
{
  friend class ChildThreadWrapper;

public:
  MainLoop();
  ~MainLoop() override;

  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // ---- clock

  /// The monotonic clock, or the virtual time while the test clock is on.
  static MicroSeconds now();
  /// Blocks the calling thread for real (also while the test clock is on).
  static void sleep(MicroSeconds sleepTime);
  /// The calling thread's loop, created on first use. The main thread's loop lives until the process
  /// ends; a worker thread's loop is deleted by its ChildThreadWrapper.
  static MainLoop& forCurrentThread();

  // ---- test clock (tests only)

  /// Switches the process to the virtual clock, standing at `start`. Calling it again sets the virtual
  /// time (a timer callback may do so to simulate how long it took).
  static void useTestClock(MicroSeconds start);
  /// Back to the monotonic clock.
  static void useRealClock();
  static bool testClockActive();
  /// Moves the virtual time forward by `delta`, stopping at each timer due on the way: at each step the
  /// due timers run, child waits are checked and the descriptors are polled without waiting. Ends with
  /// the virtual time at its start value + delta. Does nothing while the real clock is on.
  void advanceTestClock(MicroSeconds delta);

  // ---- timers

  TimerTicket scheduleOnce(TimerCallback callback, MicroSeconds delay, MicroSeconds tolerance = 0);
  TimerTicket scheduleOnceAt(TimerCallback callback, MicroSeconds executionTime, MicroSeconds tolerance = 0);
  /// Removes the ticket's timer when still pending; sets the ticket to 0 in any case.
  void cancelTimer(TimerTicket& ticket);
  void replaceTimer(TimerTicket& ticket, TimerCallback callback, MicroSeconds delay, MicroSeconds tolerance = 0);
  void replaceTimerAt(TimerTicket& ticket, TimerCallback callback, MicroSeconds executionTime,
    MicroSeconds tolerance = 0);
  /// False (and nothing scheduled) when no pending timer carries the ticket.
  bool rescheduleTimer(TimerTicket ticket, MicroSeconds delay, MicroSeconds tolerance = 0);
  bool rescheduleTimerAt(TimerTicket ticket, MicroSeconds executionTime, MicroSeconds tolerance = 0);
  /// From inside a timer's own callback: runs it again after `interval`. skip -1: keep the rhythm, but
  /// restart from now when late beyond the tolerance (result 1); skip -2: restart from now; skip >= 0:
  /// keep the rhythm, skipping missed periods, but give up (result -1, not run again) when more than
  /// `skip` periods were missed. Otherwise returns the number of periods skipped.
  static int repeatTimer(MLTimer& timer, MicroSeconds interval, MicroSeconds tolerance = 0, int skip = -1);
  /// Timers scheduled and not yet run.
  size_t pendingTimerCount() const { return timers.size(); }
  /// Runs the timers due now, for at most `budget`; returns the time of the next pending timer (the
  /// first one left over when the budget ran out), 0 when none.
  MicroSeconds runDueTimers(MicroSeconds budget);

  // ---- run control

  /// Runs cycles until terminated, then finishRun; returns the exit code.
  int run(bool clearTerminated = false);
  /// One cycle; false when it used up its time budget for timers.
  bool runOnce();
  void startRun(bool clearTerminated);
  /// Drops all timers, waits and poll handlers (calling none), then runs the cleanup handlers.
  int finishRun();
  /// May be called from another thread (a worker's loop is terminated by its parent).
  void terminate(int exitCode);
  bool isTerminated() const { return terminated; }
  bool isRunning() const { return started && !terminated; }
  void addCleanupHandler(SimpleCallback cleanupHandler);

  /// Statistics text, one line per value, each ending with a newline.
  std::string description() const;
  void statisticsReset();

  // ---- file descriptors

  /// Replaces any registration of the fd; an empty handler unregisters it. Flags 0 keep the
  /// registration but the fd is not polled.
  void watchFd(int fd, int pollFlags, FdEventHandler handler);
  /// Negative clearFlags: flags = setFlags; else flags = (flags & ~clearFlags) | setFlags.
  void updateFdEvents(int fd, int setFlags, int clearFlags);
  void unwatchFd(int fd);
  /// One poll over the registered descriptors, waiting at most `timeout` to the microsecond (negative: no
  /// limit); true when one was ready.
  /// Events go only to the registration that was polled: one removed or made anew (watchFd) by a
  /// handler earlier in the same round gets nothing from this round.
  bool pollFileDescriptors(MicroSeconds timeout);

  // ---- child processes

  /// An empty handler removes the pid's wait.
  void waitForPid(WaitHandler handler, pid_t pid);
  /// Reaps one exited child; false exactly when it called a wait handler for it. When no child is left
  /// to wait for, every pending wait ends with a SysError ECHILD.
  bool checkWait();
  /// Forks and executes; the callback gets null for exit status 0, an ExecError otherwise (a child ended
  /// by a signal too), the wait's error when the child could not be waited for, and the child's standard
  /// output when pipeBackStdOut. Returns the pid or -1.
  pid_t fork_and_execve(ExecCallback callback, const char* path, char* const argv[], char* const envp[] = nullptr,
    bool pipeBackStdOut = false);
  /// fork_and_execve of "/bin/sh -c commandLine".
  pid_t fork_and_shell(ExecCallback callback, const char* commandLine, bool pipeBackStdOut = false);

  // ---- worker threads

  /// Starts a worker thread running `routine`; signals from it arrive through `signalHandler` on this loop.
  ChildThreadWrapperPtr runInWorker(WorkerRoutine routine, WorkerSignalHandler signalHandler);

  /// Cancels (and joins) every worker thread still running. A process must not exit with workers
  /// running: the libraries they use (TLS, HTTP) are torn down by exit handlers under them.
  void cancelWorkers();

private:
  struct FdHandlerRecord
  {
    int fd;
    int pollFlags;
    FdEventHandler handler;
    unsigned long registration;   // serial of this watchFd call; tells a reused fd number apart
  };
  struct WaitHandlerRecord
  {
    pid_t pid;
    WaitHandler handler;
  };

  void scheduleTimer(MLTimer&& timer);
  /// pollFileDescriptors with the arrays to use; registrations runs parallel to fds.
  bool pollInto(MicroSeconds timeout, std::vector<struct pollfd>& fds, std::vector<unsigned long>& registrations);
  /// Empties the timer, wait and poll handler lists; the callables are released only afterwards.
  void dropAllHandlers();
  void execChildTerminated(ExecCallback callback, boost::intrusive_ptr<FdStringCollector> collector, pid_t pid,
    int status, ErrorPtr waitError);
  static void childAnswerCollected(ExecCallback callback, boost::intrusive_ptr<FdStringCollector> collector,
    ErrorPtr err);
  static MainLoop* existingLoopForCurrentThread();

  std::list<SimpleCallback> cleanupHandlers;     // in order of registration
  std::list<MLTimer> timers;                     // owned, by executionTime, equal times in insertion order
  bool timersChanged = false;                    // list changed other than by appending at its end
  TimerTicket ticketNo = 0;                      // last ticket issued
  std::map<pid_t, WaitHandlerRecord> waitHandlers;
  std::map<int, FdHandlerRecord> fdHandlers;     // ordered by fd
  unsigned long lastFdRegistration = 0;          // serial of the last watchFd call
  // What one poll looks at, kept from cycle to cycle so that a cycle allocates nothing; a poll from
  // inside a handler (a nested run) uses arrays of its own.
  std::vector<struct pollfd> pollFds;
  std::vector<unsigned long> polledRegistrations;   // parallel to pollFds
  bool polling = false;                              // a pollFileDescriptors call is using the arrays

  const MicroSeconds maxSleep = -1;              // no cap on one sleep
  const MicroSeconds throttleSleep = 20 * MilliSecond;
  const MicroSeconds maxRun = 100 * MilliSecond;
  const MicroSeconds maxCoalescing = 1 * Second;
  const MicroSeconds waitCheckInterval = 100 * MilliSecond;

  bool started = false;
  std::atomic<bool> terminated{false};           // set by a parent thread for a worker's loop
  std::atomic<int> exitCode{0};                  // written before terminated

  MicroSeconds statisticsStartTime = 0;
  MicroSeconds ioHandlerTime = 0;
  MicroSeconds waitHandlerTime = 0;
  MicroSeconds threadSignalHandlerTime = 0;
  std::vector<ChildThreadWrapper*> runningWorkers;  // registered by the wrappers while their thread runs
  MicroSeconds timerHandlerTime = 0;
  MicroSeconds maxTimerExecutionDelay = 0;
  long timersRanTooLong = 0;
  long throttleCount = 0;
  long maxTimers = 0;
};

} // namespace ruk
