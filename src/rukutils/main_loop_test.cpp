/*
 * Tests for MainLoop, written with GoogleTest. Timer tests use the TimerTest fixture, which puts
 * the process on the virtual test clock at startTime, so each expected time is exact. Descriptor
 * tests use real pipes and socket pairs, and child tests fork real processes that they wait for in
 * real time. Each expected ordering is traced from the scheduled times, tolerances and
 * registration order. Three parameterized tables cover repeatTimer, updateFdEvents and
 * fork_and_shell, with one row for each rule.
 */
#include "rukutils/main_loop.hpp"

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_loop.hpp"

using namespace ruk;

namespace {

// Expected times are written relative to this start, e.g. a 10 ms timer runs at startTime + 10 *
// MilliSecond.
constexpr MicroSeconds startTime = 1000 * Second;

/// A fresh loop on the test clock for each test.
class TimerTest : public ::testing::Test
{
protected:
  // Members are built in declaration order, so the test clock is on before the loop exists. They
  // are destroyed in reverse order, so the loop goes before the clock.
  ScopedTestClock clock{startTime};
  MainLoopPtr loop{new MainLoop};

  // Schedules a timer that appends `name` to `ran` when it runs, so a test can compare the order
  // of runs. Returns the ticket, for the cancel and reschedule tests.
  TimerTicket recordAt(MicroSeconds delay, const char* name, MicroSeconds tolerance = 0)
  {
    return loop->scheduleOnce([this, name](MLTimer&, MicroSeconds) { ran.push_back(name); }, delay, tolerance);
  }

  // Names of the timers that ran, in the order they ran.
  std::vector<std::string> ran;
};

/// Both ends of a pipe, closed at the end of the test.
struct Pipe
{
  int readFd = -1;
  int writeFd = -1;
  Pipe()
  {
    int fds[2];
    // O_NONBLOCK lets a handler's read on an empty pipe return at once instead of blocking the
    // test. O_CLOEXEC keeps the ends out of programs that children execute. When pipe2 fails, both
    // ends stay -1 and the destructor closes nothing.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      readFd = fds[0];
      writeFd = fds[1];
    }
  }
  ~Pipe()
  {
    if (readFd >= 0) close(readFd);
    if (writeFd >= 0) close(writeFd);
  }
  // A failed ASSERT here returns only from put, not from the calling test.
  void put(const char* text) { ASSERT_GT(write(writeFd, text, strlen(text)), 0); }
};

} // namespace

// ---- timers

TEST_F(TimerTest, EqualTimesRunInSchedulingOrder)
{
  // All three "first" timers are due at +10 ms and "late" at +50 ms, so one advance of 100 ms runs
  // all four, with equal times in scheduling order.
  recordAt(50 * MilliSecond, "late");
  recordAt(10 * MilliSecond, "first");
  recordAt(10 * MilliSecond, "second");
  recordAt(10 * MilliSecond, "third");
  loop->advanceTestClock(100 * MilliSecond);
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third", "late"}), ran);
}

TEST_F(TimerTest, AdvanceStopsAtEachTimerAndEndsAtTarget)
{
  std::vector<MicroSeconds> times;
  loop->scheduleOnce([&](MLTimer&, MicroSeconds t) { times.push_back(t); }, 30 * MilliSecond);
  // This timer runs at +10 ms and adds one due at +15 ms. That new timer comes before the 30 ms
  // timer, so the advance must stop for it too.
  loop->scheduleOnce([&](MLTimer&, MicroSeconds t) {
    times.push_back(t);
    // scheduled on the way: still runs within the same advance
    loop->scheduleOnce([&](MLTimer&, MicroSeconds t2) { times.push_back(t2); }, 5 * MilliSecond);
  }, 10 * MilliSecond);
  // Due at +101 ms, just past the 100 ms advance, so it must stay pending; `ran` stays empty.
  recordAt(101 * MilliSecond, "beyond");
  loop->advanceTestClock(100 * MilliSecond);
  EXPECT_EQ((std::vector<MicroSeconds>{startTime + 10 * MilliSecond, startTime + 15 * MilliSecond,
    startTime + 30 * MilliSecond}), times);
  EXPECT_TRUE(ran.empty());
  // The clock ends at the target even though the last timer was at +30 ms.
  EXPECT_EQ(startTime + 100 * MilliSecond, MainLoop::now());
}

TEST_F(TimerTest, AdvanceServesReadyDescriptorsWithoutWaiting)
{
  Pipe p;
  p.put("x");
  int calls = 0;
  loop->watchFd(p.readFd, POLLIN, [&](int fd, int) {
    char c;
    // The count goes up only when a byte was read. A later poll on the emptied non-blocking pipe
    // reads nothing and returns false, so exactly one call counts.
    return read(fd, &c, 1) == 1 && ++calls > 0;
  });
  loop->advanceTestClock(1 * Minute);
  EXPECT_EQ(1, calls);
  EXPECT_EQ(startTime + 1 * Minute, MainLoop::now());
}

// Trace: "wake" is due at 100 ms. "within" is due at 110 ms with 15 ms tolerance, so it may run
// from 95 ms and joins the wake-up. "outside" may run only from 105 ms, so it waits for the second
// advance to 120 ms.
TEST_F(TimerTest, ToleranceLetsNearbyTimerRunWithTheOneThatWokeTheLoop)
{
  recordAt(100 * MilliSecond, "wake");
  recordAt(110 * MilliSecond, "within", 15 * MilliSecond);
  recordAt(120 * MilliSecond, "outside", 15 * MilliSecond);
  loop->advanceTestClock(100 * MilliSecond);
  EXPECT_EQ((std::vector<std::string>{"wake", "within"}), ran);
  loop->advanceTestClock(20 * MilliSecond);
  EXPECT_EQ((std::vector<std::string>{"wake", "within", "outside"}), ran);
}

// A 5 s tolerance is capped at 1 s. "inCap" (1.9 s) may then run from 0.9 s, which is within the 1
// s wake-up. "beyondCap" (2.1 s) may run only from 1.1 s, so it stays pending.
TEST_F(TimerTest, ToleranceIsCappedAtOneSecondForCoalescing)
{
  recordAt(1 * Second, "wake");
  recordAt(1900 * MilliSecond, "inCap", 5 * Second);
  recordAt(2100 * MilliSecond, "beyondCap", 5 * Second);
  loop->advanceTestClock(1 * Second);
  EXPECT_EQ((std::vector<std::string>{"wake", "inCap"}), ran);
}

TEST_F(TimerTest, LatenessStatisticCountsTheFullTolerance)
{
  // The timer is due at startTime with a 5 s tolerance and runs 3 s late. The lateness counted is
  // 3 s minus the full uncapped 5 s, so 0, where a 1 s cap would give 2000 mS.
  recordAt(0, "tolerant", 5 * Second);
  MainLoop::useTestClock(startTime + 3 * Second);   // the loop was blocked for 3 s
  loop->runDueTimers(100 * MilliSecond);
  EXPECT_NE(std::string::npos, loop->description().find("max delay in execution      : 0 mS\n"));
  // Due at startTime + 3 s with no tolerance and run at + 5 s, so it is 2000 mS late.
  recordAt(0, "strict");
  MainLoop::useTestClock(startTime + 5 * Second);
  loop->runDueTimers(100 * MilliSecond);
  EXPECT_NE(std::string::npos, loop->description().find("max delay in execution      : 2000 mS\n"));
}

TEST_F(TimerTest, CancelRemovesPendingTimerAndClearsTicket)
{
  TimerTicket doomed = recordAt(10 * MilliSecond, "doomed");
  recordAt(10 * MilliSecond, "kept");
  // Only the cancelled timer is removed; "kept", due at the same time, still runs.
  loop->cancelTimer(doomed);
  EXPECT_EQ(0, doomed);
  loop->advanceTestClock(20 * MilliSecond);
  EXPECT_EQ((std::vector<std::string>{"kept"}), ran);
}

TEST_F(TimerTest, CancelOfExpiredTicketOnlyClearsIt)
{
  TimerTicket expired = recordAt(0, "expired");
  // The timer due at 0 runs within this 1 µs advance, so its ticket is stale when the copy is
  // cancelled. Tickets are not reused, so the stale number cannot remove "other".
  loop->advanceTestClock(1);
  recordAt(10 * MilliSecond, "other");
  TimerTicket copy = expired;
  loop->cancelTimer(copy);
  EXPECT_EQ(0, copy);
  loop->advanceTestClock(10 * MilliSecond);
  EXPECT_EQ((std::vector<std::string>{"expired", "other"}), ran);
}

TEST_F(TimerTest, CallbackCancellingItselfChangesNothing)
{
  TimerTicket self = 0;
  self = loop->scheduleOnce([&](MLTimer&, MicroSeconds) {
    // Cancelling the running timer's own ticket clears the variable. It does not disturb the
    // round, because "next", due at the same time, still runs.
    loop->cancelTimer(self);
    ran.push_back("self");
  }, 10 * MilliSecond);
  recordAt(10 * MilliSecond, "next");
  loop->advanceTestClock(10 * MilliSecond);
  EXPECT_EQ(0, self);
  EXPECT_EQ((std::vector<std::string>{"self", "next"}), ran);
}

TEST_F(TimerTest, CallbackCancellingLaterTimerPreventsIt)
{
  TimerTicket victim = 0;
  // "victim" is due at the same time but was scheduled later, so it would run next in this round.
  // The cancel from inside the round removes it before that.
  loop->scheduleOnce([&](MLTimer&, MicroSeconds) { loop->cancelTimer(victim); }, 10 * MilliSecond);
  victim = recordAt(10 * MilliSecond, "victim");
  loop->advanceTestClock(10 * MilliSecond);
  EXPECT_TRUE(ran.empty());
}

/// Cancels a timer when it goes: stands for an object a timer's callback held the last reference to.
struct CancelsWhenGone
{
  // Both members are references: the loop and the ticket must outlive this object.
  MainLoop& loop;
  TimerTicket& ticket;
  ~CancelsWhenGone() { loop.cancelTimer(ticket); }
};

TEST_F(TimerTest, CaptureReleasedAfterItsCallbackMayCancelTheNextTimer)
{
  TimerTicket victim = 0;
  // After holder.reset(), the timer's callback holds the only reference. When that callback is
  // released, the destructor cancels `victim`.
  auto holder = std::make_shared<CancelsWhenGone>(CancelsWhenGone{*loop, victim});
  loop->scheduleOnce([holder](MLTimer&, MicroSeconds) {}, 10 * MilliSecond);
  holder.reset();
  victim = recordAt(10 * MilliSecond, "victim");
  recordAt(10 * MilliSecond, "after");
  // victim == 0 and `ran` holding only "after" show that the first callback was released right
  // after it ran, before the next timer of the same round.
  loop->advanceTestClock(10 * MilliSecond);
  EXPECT_EQ(0, victim);
  EXPECT_EQ((std::vector<std::string>{"after"}), ran);
}

TEST_F(TimerTest, RepeatedTimerKeepsItsTicket)
{
  std::vector<TimerTicket> seen;
  TimerTicket ticket = loop->scheduleOnce([&](MLTimer& timer, MicroSeconds) {
    seen.push_back(timer.ticket);
    // The timer runs at +30, +60 and +90 ms with the same ticket each time. A stored ticket can
    // therefore still cancel a repeating timer.
    if (seen.size() < 3) MainLoop::repeatTimer(timer, 30 * MilliSecond, 15 * MilliSecond, -1);
  }, 30 * MilliSecond);
  loop->advanceTestClock(1 * Second);
  EXPECT_EQ((std::vector<TimerTicket>{ticket, ticket, ticket}), seen);
}

TEST_F(TimerTest, TimerScheduledByTheLastDueTimerIsReportedAsNext)
{
  // the loop sleeps until the time runDueTimers returns; 0 would mean "no timer" and wait forever
  const MicroSeconds start = MainLoop::now();
  loop->scheduleOnce([&](MLTimer&, MicroSeconds) {
    loop->scheduleOnce([&](MLTimer&, MicroSeconds) { ran.push_back("follow-up"); }, 15 * Second);
  }, 0);
  // The timer due now adds a follow-up due 15 s later. runDueTimers must report start + 15 s, the
  // time of a timer that did not exist when the call began.
  EXPECT_EQ(start + 15 * Second, loop->runDueTimers(Second));
  loop->scheduleOnce([&](MLTimer&, MicroSeconds) {
    // A timer added with delay 0 by a due timer runs in the same runDueTimers call. The 15 s
    // follow-up never runs, because the clock does not move.
    loop->scheduleOnce([&](MLTimer&, MicroSeconds) { ran.push_back("due at once"); }, 0);
  }, 0);
  loop->runDueTimers(Second);
  EXPECT_EQ((std::vector<std::string>{"due at once"}), ran);
}

TEST_F(TimerTest, RescheduleMovesTimerAndKeepsTicket)
{
  TimerTicket ticket = recordAt(10 * MilliSecond, "moved");
  // The timer moves from 10 ms to 50 ms with the same ticket. It has not run at 40 ms and runs at
  // 50 ms.
  EXPECT_TRUE(loop->rescheduleTimer(ticket, 50 * MilliSecond));
  loop->advanceTestClock(40 * MilliSecond);
  EXPECT_TRUE(ran.empty());
  loop->advanceTestClock(10 * MilliSecond);
  EXPECT_EQ((std::vector<std::string>{"moved"}), ran);
  // Once the timer has run, its ticket matches no pending timer, and neither does ticket 0. Both
  // calls return false and schedule nothing, as the pending count of 0 confirms.
  EXPECT_FALSE(loop->rescheduleTimerAt(ticket, MainLoop::now() + 10, 0));
  EXPECT_FALSE(loop->rescheduleTimerAt(0, MainLoop::now() + 10, 0));
  EXPECT_NE(std::string::npos, loop->description().find("pending timers right now      : 0\n"));
}

TEST_F(TimerTest, ReplaceTimerCancelsTheOldOne)
{
  TimerTicket ticket = recordAt(10 * MilliSecond, "old");
  TimerTicket before = ticket;
  // The replacement gets a new, non-zero ticket, and the old callback never runs.
  loop->replaceTimer(ticket, [&](MLTimer&, MicroSeconds) { ran.push_back("new"); }, 20 * MilliSecond);
  EXPECT_NE(before, ticket);
  EXPECT_NE(0, ticket);
  loop->advanceTestClock(30 * MilliSecond);
  EXPECT_EQ((std::vector<std::string>{"new"}), ran);
}

// ---- repeatTimer

struct RepeatCase
{
  const char* name;
  MicroSeconds lateness;    // how late the first run is, relative to its due time
  int skip;
  int result;
  MicroSeconds nextRun;     // when the second run happens, relative to the first due time; -1: none
};

// Names each row in GoogleTest's output.
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class RepeatTimerTest : public TimerTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatTimerTest, ComputesNextRunAndResult)
{
  const RepeatCase& c = GetParam();
  const MicroSeconds interval = 30 * MilliSecond;
  const MicroSeconds due = startTime + 100 * MilliSecond;
  std::vector<MicroSeconds> runs;
  int result = 99;
  // Due at startTime + 100 ms. The clock is then set to due + lateness and one runDueTimers call
  // makes the first run. There repeatTimer uses a 30 ms interval and 15 ms tolerance, and a 1 s
  // advance then shows the second run.
  loop->scheduleOnceAt([&](MLTimer& timer, MicroSeconds t) {
    runs.push_back(t);
    if (runs.size() == 1) result = MainLoop::repeatTimer(timer, interval, 15 * MilliSecond, c.skip);
  }, due);
  MainLoop::useTestClock(due + c.lateness);
  loop->runDueTimers(100 * MilliSecond);
  EXPECT_EQ(c.result, result);
  loop->advanceTestClock(1 * Second);
  if (c.nextRun < 0) {
    EXPECT_EQ(1u, runs.size());
    return;
  }
  ASSERT_EQ(2u, runs.size());
  EXPECT_EQ(due + c.nextRun, runs[1]);
}

// Traces: 40 ms late, the rhythm time +30 is 10 ms past, within tolerance, so it runs at once
// (+40). 90 ms late is beyond tolerance, so +90+30 = +120 with result 1. With skip -2, +5+30 =
// +35. With skip 5 and 100 ms late, +30, +60 and +90 are skipped: result 3, next +120.
INSTANTIATE_TEST_SUITE_P(Cases, RepeatTimerTest, ::testing::Values(
  RepeatCase{"OnTimeKeepsRhythm", 0, -1, 0, 30 * MilliSecond},
  RepeatCase{"LateWithinToleranceKeepsRhythm", 40 * MilliSecond, -1, 0, 40 * MilliSecond},
  RepeatCase{"ThreeIntervalsLateRestartsFromNow", 90 * MilliSecond, -1, 1, 120 * MilliSecond},
  RepeatCase{"SkipMinusTwoRestartsFromNow", 5 * MilliSecond, -2, 0, 35 * MilliSecond},
  RepeatCase{"SkipZeroOnTimeRepeats", 0, 0, 0, 30 * MilliSecond},
  RepeatCase{"SkipZeroLateGivesUp", 90 * MilliSecond, 0, -1, -1},
  RepeatCase{"SkipFiveCountsSkippedPeriods", 100 * MilliSecond, 5, 3, 120 * MilliSecond}),
  [](const ::testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

// ---- run cycle

TEST_F(TimerTest, OverrunningCallbacksLeaveTheRestToTheNextCycle)
{
  loop->scheduleOnce([&](MLTimer&, MicroSeconds) {
    ran.push_back("slow");
    // The callback moves the virtual clock 150 ms, past the 100 ms time budget of a cycle.
    MainLoop::useTestClock(MainLoop::now() + 150 * MilliSecond);   // it took 150 ms
  }, 0);
  recordAt(0, "postponed");
  // The budget is spent, so runOnce returns false, leaves "postponed" for the next cycle and
  // counts one overrun. The next runOnce runs it and returns true.
  EXPECT_FALSE(loop->runOnce());
  EXPECT_EQ((std::vector<std::string>{"slow"}), ran);
  EXPECT_NE(std::string::npos, loop->description().find("timer handlers ran too long : 1 times\n"));
  EXPECT_TRUE(loop->runOnce());
  EXPECT_EQ((std::vector<std::string>{"slow", "postponed"}), ran);
}

TEST_F(TimerTest, RunThrottlesAfterOverrunAndReturnsExitCode)
{
  loop->scheduleOnce([&](MLTimer&, MicroSeconds) {
    // The overrun makes run insert one throttling sleep. The second timer then ends the loop, and
    // run returns its exit code 3.
    MainLoop::useTestClock(MainLoop::now() + 150 * MilliSecond);
  }, 0);
  loop->scheduleOnce([&](MLTimer&, MicroSeconds) { loop->terminate(3); }, 0);
  EXPECT_EQ(3, loop->run());
  EXPECT_NE(std::string::npos, loop->description().find("throttling sleep inserted     : 1 times\n"));
}

TEST_F(TimerTest, TerminateInCallbackStopsFurtherTimers)
{
  // Terminating inside a callback stops the round: "after", due at the same time, does not run.
  loop->scheduleOnce([&](MLTimer&, MicroSeconds) { loop->terminate(7); }, 10 * MilliSecond);
  recordAt(10 * MilliSecond, "after");
  loop->advanceTestClock(10 * MilliSecond);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(loop->isTerminated());
}

TEST(MainLoopRun, TerminateBeforeRunReturnsAtOnceAndRunsCleanupHandlersInOrder)
{
  MainLoopPtr loop(new MainLoop);
  std::vector<int> order;
  bool timerRan = false;
  bool fdHandlerRan = false;
  bool waitHandlerRan = false;
  loop->scheduleOnce([&](MLTimer&, MicroSeconds) { timerRan = true; }, 0);
  Pipe p;
  p.put("x");
  loop->watchFd(p.readFd, POLLIN, [&](int, int) { return fdHandlerRan = true; });
  // 999999 is used as a pid that is no child of this process. The wait stays pending because no
  // handler is ever called.
  loop->waitForPid([&](pid_t, int, ErrorPtr) { waitHandlerRan = true; }, 999999);
  loop->addCleanupHandler([&] { order.push_back(1); });
  // An empty cleanup handler is skipped; the other two run in registration order.
  loop->addCleanupHandler(SimpleCallback());
  loop->addCleanupHandler([&] { order.push_back(2); });
  EXPECT_FALSE(loop->isRunning());
  loop->terminate(5);
  // Terminated before it starts, run returns the code at once. Through finishRun it drops the
  // timer, descriptor and wait handlers without calling any of them, as the counts of 0 confirm.
  EXPECT_EQ(5, loop->run());
  EXPECT_EQ((std::vector<int>{1, 2}), order);
  EXPECT_FALSE(timerRan || fdHandlerRan || waitHandlerRan);
  EXPECT_TRUE(loop->isTerminated());
  EXPECT_FALSE(loop->isRunning());
  const std::string stats = loop->description();
  EXPECT_NE(std::string::npos, stats.find("installed I/O poll handlers   : 0\n"));
  EXPECT_NE(std::string::npos, stats.find("pending child process waits   : 0\n"));
  EXPECT_NE(std::string::npos, stats.find("pending timers right now      : 0\n"));
}

TEST(MainLoopRun, ClearTerminatedLetsLoopRunAgain)
{
  MainLoopPtr loop(new MainLoop);
  loop->terminate(1);
  // clearTerminated resets the flag, so a loop terminated earlier runs again.
  loop->startRun(true);
  EXPECT_TRUE(loop->isRunning());
  EXPECT_FALSE(loop->isTerminated());
}

TEST(MainLoopRun, RunOnceWithNothingToDoReturnsAtOnce)
{
  MainLoopPtr loop(new MainLoop);
  // With no timers, descriptors or waits, the cycle neither waits nor exhausts its budget, so it
  // returns true at once.
  EXPECT_TRUE(loop->runOnce());
}

TEST(MainLoopRun, RunOnceWaitsInPollUntilDescriptorIsReady)
{
  MainLoopPtr loop(new MainLoop);
  Pipe p;
  bool called = false;
  loop->watchFd(p.readFd, POLLIN, [&](int, int) { return called = true; });
  // The writer thread makes the pipe readable only after runOnce may have started. `called` being
  // true shows that runOnce waited in poll rather than returning empty.
  std::thread writer([&] { p.put("x"); });
  EXPECT_TRUE(loop->runOnce());
  writer.join();
  EXPECT_TRUE(called);
}

TEST_F(TimerTest, StatisticsText)
{
  Pipe p;
  // Flags 0: the registration is counted as installed even though it is never polled.
  loop->watchFd(p.readFd, 0, [](int, int) { return true; });
  loop->waitForPid([](pid_t, int, ErrorPtr) {}, 999999);
  recordAt(100 * MilliSecond, "a");
  recordAt(2500 * MilliSecond, "b");
  // Timers are due at +100 ms and +2.5 s and the clock stands at +2 s. The earliest is therefore
  // -1900 mS (overdue), the latest 500 mS ahead, and the period is 2.000 S since the loop was
  // created.
  MainLoop::useTestClock(startTime + 2 * Second);
  EXPECT_EQ(
    "Mainloop statistics:\n"
    "- installed I/O poll handlers   : 1\n"
    "- pending child process waits   : 1\n"
    "- pending timers right now      : 2\n"
    "  - earliest in                 : -1900 mS from now\n"
    "  - latest in                   : 500 mS from now\n"
    "- statistics period             : 2.000 S\n"
    "- I/O poll handler runtime      : 0 mS / 0% of period\n"
    "- wait handler runtime          : 0 mS / 0% of period\n"
    "- thread signalhandler runtime  : 0 mS / 0% of period\n"
    "- timer handler runtime         : 0 mS / 0% of period\n"
    "  - max delay in execution      : 0 mS\n"
    "  - timer handlers ran too long : 0 times\n"
    "  - max timers waiting at once  : 2\n"
    "- throttling sleep inserted     : 0 times\n",
    loop->description());
  // The empty handler removes the wait, and statisticsReset starts a new period with the maximum
  // timer count back at 0.
  loop->waitForPid(WaitHandler(), 999999);
  loop->statisticsReset();
  EXPECT_NE(std::string::npos, loop->description().find("statistics period             : 0.000 S\n"));
  EXPECT_NE(std::string::npos, loop->description().find("max timers waiting at once  : 0\n"));
}

// ---- poll handlers

TEST(PollHandlers, HandlerGetsReadyDescriptorAndEvents)
{
  MainLoopPtr loop(new MainLoop);
  Pipe p;
  int gotFd = -1;
  int gotEvents = 0;
  loop->watchFd(p.readFd, POLLIN, [&](int fd, int events) {
    gotFd = fd;
    gotEvents = events;
    char c;
    return read(fd, &c, 1) == 1;
  });
  // The empty pipe gives false. After one byte is written, the handler gets the fd and exactly
  // POLLIN.
  EXPECT_FALSE(loop->pollFileDescriptors(0));
  p.put("x");
  EXPECT_TRUE(loop->pollFileDescriptors(0));
  EXPECT_EQ(p.readFd, gotFd);
  EXPECT_EQ(POLLIN, gotEvents);
}

// A timer due in less than a millisecond must not make the loop spin through polls that return at once.
TEST(PollHandlers, WaitsItsWholeTimeoutBelowAMillisecond)
{
  MainLoopPtr loop(new MainLoop);
  Pipe p;
  loop->watchFd(p.readFd, POLLIN, [](int, int) { return true; });
  struct timespec before;
  struct timespec after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  EXPECT_FALSE(loop->pollFileDescriptors(800));
  clock_gettime(CLOCK_MONOTONIC, &after);
  // Real elapsed time in microseconds, from the two monotonic clock readings.
  const long long waited = (after.tv_sec - before.tv_sec) * 1000000LL + (after.tv_nsec - before.tv_nsec) / 1000;
  EXPECT_GE(waited, 800);
}

TEST(PollHandlers, HandlerUnregisteringAnotherReadyFdPreventsItsCall)
{
  MainLoopPtr loop(new MainLoop);
  Pipe first;
  Pipe second;
  first.put("x");
  second.put("y");
  int calls = 0;
  // the registrations are walked in fd order: the lower fd's handler runs first
  int lowFd = std::min(first.readFd, second.readFd);
  int highFd = std::max(first.readFd, second.readFd);
  // Both pipes were ready in the same poll. The lower fd's handler unregisters the higher one, and
  // calls == 1 shows the removed registration got no event.
  loop->watchFd(lowFd, POLLIN, [&](int, int) {
    calls++;
    loop->unwatchFd(highFd);
    return true;
  });
  loop->watchFd(highFd, POLLIN, [&](int, int) { return ++calls > 0; });
  EXPECT_TRUE(loop->pollFileDescriptors(0));
  EXPECT_EQ(1, calls);
}

TEST(PollHandlers, ReusedDescriptorNumberGetsNoEventsPolledForItsPredecessor)
{
  MainLoopPtr loop(new MainLoop);
  Pipe first;
  Pipe second;
  first.put("x");
  second.put("y");
  // the registrations are walked in fd order: the lower fd's handler runs first
  const int lowFd = std::min(first.readFd, second.readFd);
  const int reusedFd = std::max(first.readFd, second.readFd);
  Pipe replacement;   // empty: never readable
  std::vector<int> newcomerEvents;
  int oldCalls = 0;
  loop->watchFd(lowFd, POLLIN, [&](int, int) {
    // the handler closes the other ready descriptor, and a new one takes over its number
    loop->unwatchFd(reusedFd);
    close(reusedFd);
    EXPECT_EQ(reusedFd, dup2(replacement.readFd, reusedFd));
    loop->watchFd(reusedFd, POLLIN, [&](int, int events) { newcomerEvents.push_back(events); return true; });
    return true;
  });
  loop->watchFd(reusedFd, POLLIN, [&](int, int) { return ++oldCalls > 0; });
  // The old handler is gone, and the newcomer must not receive the readiness that was polled for
  // its predecessor.
  EXPECT_TRUE(loop->pollFileDescriptors(0));
  EXPECT_EQ(0, oldCalls);
  EXPECT_TRUE(newcomerEvents.empty()) << "stale events " << newcomerEvents.front();
  // the new registration is served from the next round on
  loop->unwatchFd(lowFd);
  // With the low fd unwatched and a byte in the replacement, the next round reports POLLIN to the
  // new registration.
  ASSERT_GT(write(replacement.writeFd, "z", 1), 0);
  EXPECT_TRUE(loop->pollFileDescriptors(0));
  ASSERT_EQ(1u, newcomerEvents.size());
  EXPECT_EQ(POLLIN, newcomerEvents[0]);
  loop->unwatchFd(reusedFd);
  // the copy in the reused number is closed by the pipe object that owned the number
}

TEST(PollHandlers, PollFromInsideHandlerLeavesTheOuterRoundIntact)
{
  MainLoopPtr loop(new MainLoop);
  Pipe first;
  Pipe second;
  Pipe inner;
  first.put("x");
  second.put("y");
  const int lowFd = std::min(first.readFd, second.readFd);
  const int highFd = std::max(first.readFd, second.readFd);
  std::vector<int> order;
  // Registered with flags 0, so the outer poll does not include it; only the nested round enables
  // it.
  loop->watchFd(inner.readFd, 0, [&](int fd, int) {
    char c;
    EXPECT_EQ(1, read(fd, &c, 1));
    order.push_back(fd);
    return true;
  });
  loop->watchFd(lowFd, POLLIN, [&](int fd, int) {
    char c;
    EXPECT_EQ(1, read(fd, &c, 1));
    order.push_back(fd);
    // a nested round, as a handler running the loop makes, polling another set of descriptors
    loop->updateFdEvents(inner.readFd, POLLIN, -1);
    loop->updateFdEvents(highFd, 0, -1);
    inner.put("z");
    EXPECT_TRUE(loop->pollFileDescriptors(0));
    loop->updateFdEvents(highFd, POLLIN, -1);
    return true;
  });
  loop->watchFd(highFd, POLLIN, [&](int fd, int) {
    char c;
    EXPECT_EQ(1, read(fd, &c, 1));
    order.push_back(fd);
    return true;
  });
  EXPECT_TRUE(loop->pollFileDescriptors(0));
  // the outer round goes on with what it polled, the next fd in order
  EXPECT_EQ((std::vector<int>{lowFd, inner.readFd, highFd}), order);
}

TEST(PollHandlers, HandlerMayUnregisterItself)
{
  MainLoopPtr loop(new MainLoop);
  Pipe p;
  p.put("x");
  std::string captured = "kept alive by the handler";
  std::string seen;
  // The captured string lives in the handler's callable, which must survive the handler
  // unregistering itself mid-call.
  loop->watchFd(p.readFd, POLLIN, [&, captured](int fd, int) {
    loop->unwatchFd(fd);
    seen = captured;   // still valid after the registration is gone
    return true;
  });
  EXPECT_TRUE(loop->pollFileDescriptors(0));
  EXPECT_EQ(captured, seen);
  // The byte "x" was never read, so the pipe is still readable. False therefore proves that the
  // registration is gone.
  EXPECT_FALSE(loop->pollFileDescriptors(0));
}

TEST(PollHandlers, RegistrationWithoutFlagsIsCountedButNotPolled)
{
  MainLoopPtr loop(new MainLoop);
  Pipe p;
  p.put("x");
  bool called = false;
  // The pipe is readable, yet flags 0 keep it out of the poll until updateFdEvents adds POLLIN.
  loop->watchFd(p.readFd, 0, [&](int, int) { return called = true; });
  EXPECT_FALSE(loop->pollFileDescriptors(0));
  EXPECT_FALSE(called);
  EXPECT_NE(std::string::npos, loop->description().find("installed I/O poll handlers   : 1\n"));
  loop->updateFdEvents(p.readFd, POLLIN, 0);
  EXPECT_TRUE(loop->pollFileDescriptors(0));
  EXPECT_TRUE(called);
}

TEST(PollHandlers, EmptyHandlerUnregisters)
{
  MainLoopPtr loop(new MainLoop);
  Pipe p;
  loop->watchFd(p.readFd, POLLIN, [](int, int) { return true; });
  // Replacing the handler with an empty one removes the registration rather than storing an empty
  // callable.
  loop->watchFd(p.readFd, POLLIN, FdEventHandler());
  EXPECT_NE(std::string::npos, loop->description().find("installed I/O poll handlers   : 0\n"));
}

TEST(PollHandlers, NoRegistrationsReturnAtOnce)
{
  MainLoopPtr loop(new MainLoop);
  EXPECT_FALSE(loop->pollFileDescriptors(0));
  // Even with no time limit (-1), a poll with no registrations must return at once instead of
  // blocking forever.
  EXPECT_FALSE(loop->pollFileDescriptors(-1));
}

struct FlagsCase
{
  const char* name;
  int initial;
  int set;
  int clear;
  short expectEvents;   // what a poll on a writable, readable pipe end then reports
};

void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.name; }

class UpdateFdEventsTest : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(UpdateFdEventsTest, ChangesPolledEvents)
{
  const FlagsCase& c = GetParam();
  MainLoopPtr loop(new MainLoop);
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  // With a byte pending, sv[0] is both readable and writable, so the events reported equal the
  // flags requested.
  ASSERT_EQ(1, write(sv[1], "x", 1));   // sv[0] is readable and writable
  int events = 0;
  // The handler stores the events; `events` stays 0 when the fd is not polled at all.
  loop->watchFd(sv[0], c.initial, [&](int, int e) { return (events = e) != 0; });
  loop->updateFdEvents(sv[0], c.set, c.clear);
  loop->pollFileDescriptors(0);
  EXPECT_EQ(c.expectEvents, events);
  close(sv[0]);
  close(sv[1]);
}

// Traces: IN plus set OUT gives IN|OUT. Negative clear replaces everything with OUT. (IN|OUT) &
// ~OUT = IN. Clearing all leaves 0, so there is no poll and no call.
INSTANTIATE_TEST_SUITE_P(Cases, UpdateFdEventsTest, ::testing::Values(
  FlagsCase{"SetAddsFlag", POLLIN, POLLOUT, 0, POLLIN | POLLOUT},
  FlagsCase{"NegativeClearReplacesAll", POLLIN, POLLOUT, -1, POLLOUT},
  FlagsCase{"ClearRemovesOnlyThatFlag", POLLIN | POLLOUT, 0, POLLOUT, POLLIN},
  FlagsCase{"ClearAllStopsPolling", POLLIN | POLLOUT, 0, -1, 0}),
  [](const ::testing::TestParamInfo<FlagsCase>& info) { return std::string(info.param.name); });

TEST(PollHandlers, UpdateOfUnregisteredFdIsIgnored)
{
  MainLoopPtr loop(new MainLoop);
  // Updating a descriptor that has no registration must not create one.
  loop->updateFdEvents(12345, POLLIN, 0);
  EXPECT_NE(std::string::npos, loop->description().find("installed I/O poll handlers   : 0\n"));
}

// ---- child processes

TEST(ExecErrorTest, ExitStatusZeroIsNoError)
{
  EXPECT_EQ(nullptr, ExecError::exitStatus(0));
  // The "%" shows that the message is taken as it is, with no formatting. A null message gives "".
  ErrorPtr err = ExecError::exitStatus(3, "100% failed");
  ASSERT_TRUE(Error::notOK(err));
  EXPECT_TRUE(err->isError("ExecError", 3));
  EXPECT_EQ("100% failed", err->message());
  EXPECT_EQ("", ExecError::err(1)->message());
}

struct ShellCase
{
  const char* name;
  const char* command;
  bool pipeBack;
  int expectCode;          // 0: no error
  const char* expectOutput;
};

void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

class ForkAndShellTest : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ForkAndShellTest, ReportsStatusAndOutput)
{
  const ShellCase& c = GetParam();
  MainLoopPtr loop(new MainLoop);
  bool done = false;
  ErrorPtr gotErr;
  // "unset" shows that the callback always passes output, including "" when nothing is piped back.
  std::string gotOutput = "unset";
  pid_t pid = loop->fork_and_shell([&](ErrorPtr err, const std::string& output) {
    done = true;
    gotErr = err;
    gotOutput = output;
  }, c.command, c.pipeBack);
  ASSERT_GT(pid, 0);
  // Waits up to 10 s of real time for the callback.
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return done; }, 10 * Second));
  if (c.expectCode == 0) {
    EXPECT_TRUE(Error::succeeded(gotErr)) << Error::text(gotErr);
  }
  else {
    ASSERT_TRUE(Error::notOK(gotErr));
    EXPECT_TRUE(gotErr->isError("ExecError", c.expectCode)) << gotErr->description();
  }
  EXPECT_EQ(c.expectOutput, gotOutput);
  // the output pipe is closed and unregistered
  EXPECT_NE(std::string::npos, loop->description().find("installed I/O poll handlers   : 0\n"));
}

// The "kill -KILL $$" row kills the shell itself, and the expected code is 128 + the signal
// number. The shell reports a program it cannot execute with 127.
INSTANTIATE_TEST_SUITE_P(Cases, ForkAndShellTest, ::testing::Values(
  ShellCase{"PrintsAndSucceeds", "echo hello; echo world", true, 0, "hello\nworld\n"},
  ShellCase{"PrintsAndFails", "printf abc; exit 3", true, 3, "abc"},
  ShellCase{"FailsWithoutPipe", "exit 5", false, 5, ""},
  ShellCase{"SucceedsWithoutPipe", "true", false, 0, ""},
  ShellCase{"KilledBySignalIsAnError", "kill -KILL $$", true, 128 + SIGKILL, ""},
  ShellCase{"UnknownCommandIs127", "exec /nonexistent/program", false, 127, ""}),
  [](const ::testing::TestParamInfo<ShellCase>& info) { return std::string(info.param.name); });

TEST(ChildProcesses, OutputLargerThanThePipeIsCollectedWhole)
{
  MainLoopPtr loop(new MainLoop);
  std::string output;
  bool done = false;
  loop->fork_and_shell([&](ErrorPtr, const std::string& out) {
    output = out;
    done = true;
  }, "yes abcdefghi | head -n 30000", true);
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return done; }, 10 * Second));
  std::string expected;
  for (int i = 0; i < 30000; i++) expected += "abcdefghi\n";
  EXPECT_EQ(expected, output);
}

TEST(ChildProcesses, ProgramThatCannotBeExecutedExits127)
{
  MainLoopPtr loop(new MainLoop);
  ErrorPtr gotErr;
  bool done = false;
  char arg0[] = "nothing";
  char* const argv[] = {arg0, nullptr};
  // fork succeeds, so a pid is returned. The failed execve then ends the child with 127, which the
  // callback sees as an ExecError.
  pid_t pid = loop->fork_and_execve([&](ErrorPtr err, const std::string&) {
    gotErr = err;
    done = true;
  }, "/nonexistent/program", argv, nullptr, true);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return done; }, 10 * Second));
  EXPECT_TRUE(Error::isError(gotErr, "ExecError", 127)) << Error::text(gotErr);
}

TEST(ChildProcesses, ChildSeesGivenEnvironment)
{
  MainLoopPtr loop(new MainLoop);
  std::string output;
  bool done = false;
  char sh[] = "sh";
  char dashC[] = "-c";
  char cmd[] = "printf %s \"$GREETING\"";
  // The given envp is the child's whole environment. printf %s prints it with no newline.
  char env[] = "GREETING=hi there";
  char* const argv[] = {sh, dashC, cmd, nullptr};
  char* const envp[] = {env, nullptr};
  loop->fork_and_execve([&](ErrorPtr, const std::string& out) {
    output = out;
    done = true;
  }, "/bin/sh", argv, envp, true);
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return done; }, 10 * Second));
  EXPECT_EQ("hi there", output);
}

TEST(ChildProcesses, WaitHandlerGetsRawStatusAndEmptyHandlerRemovesWait)
{
  MainLoopPtr loop(new MainLoop);
  pid_t first = fork();
  if (first == 0) _exit(4);
  pid_t second = fork();
  if (second == 0) _exit(0);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  int status = -1;
  bool secondCalled = false;
  // The handler gets the raw wait status, decoded below with WIFEXITED and WEXITSTATUS.
  loop->waitForPid([&](pid_t, int s, ErrorPtr) { status = s; }, first);
  loop->waitForPid([&](pid_t, int, ErrorPtr) { secondCalled = true; }, second);
  // The empty handler removes the second child's wait before the loop runs, so its handler is
  // never called.
  loop->waitForPid(WaitHandler(), second);
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return status != -1; }, 10 * Second));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(4, WEXITSTATUS(status));
  // Reaps the second child if it has not been reaped yet, so no zombie is left behind.
  waitpid(second, nullptr, 0);
  EXPECT_FALSE(secondCalled);
}

/// Ignores SIGCHLD for its lifetime: the kernel then reaps children itself and waitpid answers ECHILD.
class SigchldIgnored
{
public:
  SigchldIgnored()
  {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // `active` records whether the handler was installed; only then does the destructor restore
    // the previous action.
    active = sigaction(SIGCHLD, &ignore, &previous) == 0;
  }
  ~SigchldIgnored()
  {
    if (active) sigaction(SIGCHLD, &previous, nullptr);
  }
  bool active = false;

private:
  struct sigaction previous = {};
};

// Nothing tells how such children ended: a wait must not pass for a success.
TEST(ChildProcesses, WithSigchldIgnoredWaitsEndWithAnError)
{
  SigchldIgnored ignored;
  ASSERT_TRUE(ignored.active);
  MainLoopPtr loop(new MainLoop);
  pid_t pid = fork();
  if (pid == 0) _exit(9);
  ASSERT_GT(pid, 0);
  std::vector<std::pair<pid_t, ErrorPtr>> calls;
  loop->waitForPid([&](pid_t p, int, ErrorPtr err) { calls.emplace_back(p, err); }, pid);
  // Both waits, one for a real child and one for a pid that is no child, must end with SysError
  // ECHILD.
  loop->waitForPid([&](pid_t p, int, ErrorPtr err) { calls.emplace_back(p, err); }, 999999);
  bool commandEnded = false;
  ErrorPtr commandError;
  std::string commandOutput;
  loop->fork_and_shell([&](ErrorPtr err, const std::string& output) {
    commandEnded = true;
    commandError = err;
    commandOutput = output;
  }, "printf partial; exit 3", true);
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return calls.size() == 2 && commandEnded; }, 10 * Second));
  for (const auto& call : calls) {
    EXPECT_TRUE(Error::isError(call.second, SysError::domain(), ECHILD)) << call.first << ": " << Error::text(call.second);
  }
  // The command's exit status 3 cannot be known, so its callback gets the wait's ECHILD error
  // instead of an ExecError. The output collected through the pipe still arrives.
  EXPECT_TRUE(Error::isError(commandError, SysError::domain(), ECHILD)) << Error::text(commandError);
  EXPECT_EQ("partial", commandOutput);
}

TEST(ChildProcesses, RunOnceNoticesChildEndWithoutOtherEvents)
{
  MainLoopPtr loop(new MainLoop);
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  bool reaped = false;
  // Nothing else is registered, so only the loop's checking of waits can set `reaped` within the
  // 200 cycles.
  loop->waitForPid([&](pid_t, int, ErrorPtr) { reaped = true; }, pid);
  // runOnce must not sleep in poll without limit while a wait is pending
  for (int i = 0; i < 200 && !reaped; i++) loop->runOnce();
  EXPECT_TRUE(reaped);
}

TEST(MainLoopRun, EachThreadHasItsOwnLoop)
{
  MainLoop* mine = &MainLoop::forCurrentThread();
  // The same thread gets the same loop again; another thread gets a different loop.
  EXPECT_EQ(mine, &MainLoop::forCurrentThread());
  MainLoop* other = nullptr;
  std::thread t([&] {
    other = &MainLoop::forCurrentThread();
    delete other;   // a plain thread's loop is its creator's to delete
  });
  t.join();
  EXPECT_NE(mine, other);
}
