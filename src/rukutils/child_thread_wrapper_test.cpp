/*
 * Tests worker threads started with MainLoop::runInWorker. Each test runs a routine on a worker,
 * records every WorkerSignal that the parent side reports into the fixture's signals vector, and
 * checks the order and kind of those signals. It also checks reference counts and whether the loop
 * still has I/O poll handlers installed. The parent loop is driven with runLoopUntil until a
 * condition holds or patience runs out. Checks made right after cancel or cancelWorkers rely on
 * those calls returning only once the worker has ended and its signal has been reported.
 */
#include "rukutils/child_thread_wrapper.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rukutils/logger.hpp"
#include "rukutils/main_loop.hpp"
#include "test_loop.hpp"

using namespace ruk;

namespace {

// Upper bound for every wait on the parent loop, so a broken worker fails its test instead of
// hanging the run.
constexpr MicroSeconds patience = 10 * Second;

class WorkerTest : public ::testing::Test
{
protected:
  MainLoopPtr loop{new MainLoop};
  // Filled by the handler from recorder() in the order the loop reports signals; the expectations
  // compare the whole vector.
  std::vector<WorkerSignal> signals;

  WorkerSignalHandler recorder()
  {
    return [this](ChildThreadWrapper&, WorkerSignal s) { signals.push_back(s); };
  }

  // Searches the loop's description for the full line with this count; the trailing newline keeps
  // a count of 1 from matching a line that reads 10.
  bool pollHandlersInstalled(int count)
  {
    return loop->description().find(
      "installed I/O poll handlers   : " + std::to_string(count) + "\n") != std::string::npos;
  }
};

// Has the log handler's signature; the context is the atomic counter given to setLogHandler, and
// fetch_add is used because lines arrive from several threads.
void countLine(void* context, int, const char*, const char*)
{
  static_cast<std::atomic<long>*>(context)->fetch_add(1);
}

} // namespace

TEST_F(WorkerTest, CompletionIsSignalledOnceAfterJoin)
{
  int result = 0;   // written by the worker, read after completion without a lock
  bool joinedAndClosed = false;
  ChildThreadWrapperPtr worker = loop->runInWorker([&](ChildThreadWrapper&) { result = 42; },
    [&](ChildThreadWrapper&, WorkerSignal s) {
      signals.push_back(s);
      // Sampled inside the handler, so it shows whether the worker's poll handler was already
      // removed when completion was reported.
      joinedAndClosed = pollHandlersInstalled(0);
    });
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return !signals.empty(); }, patience));
  EXPECT_EQ(42, result);
  EXPECT_TRUE(joinedAndClosed);
  EXPECT_EQ((std::vector<WorkerSignal>{threadSignalCompleted}), signals);
  // The description mentions the handler's runtime only after a signal handler has run.
  EXPECT_NE(std::string::npos, loop->description().find("thread signalhandler runtime"));
}

TEST_F(WorkerTest, RoutineSignalsArriveInOrderBeforeCompletion)
{
  ChildThreadWrapperPtr worker = loop->runInWorker([](ChildThreadWrapper& t) {
    t.notifyParent(threadSignalUserSignal);
    t.notifyParent(threadSignalUserSignal + 1);
  }, recorder());
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return signals.size() == 3; }, patience));
  // These expectations take threadSignalUserSignal to be 4, so the second notification arrives as
  // 5, and completion comes after both.
  EXPECT_EQ((std::vector<WorkerSignal>{4, 5, threadSignalCompleted}), signals);
}

TEST_F(WorkerTest, WrapperDroppedByOwnerLivesUntilCompletionIsHandled)
{
  auto token = std::make_shared<int>(0);
  std::atomic<bool> release{false};
  // The returned wrapper is discarded; only the routine's copy of token shows whether the wrapper,
  // which holds the routine, is still alive.
  loop->runInWorker([token, &release](ChildThreadWrapper&) {
    while (!release) usleep(1000);
  }, recorder());   // owner drops the wrapper at once
  // Two owners: the local token and the copy captured by the routine inside the wrapper, so the
  // wrapper outlives its owner's reference.
  EXPECT_EQ(2, token.use_count());
  release = true;
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return !signals.empty(); }, patience));
  EXPECT_EQ(1, token.use_count());   // the wrapper, holding the routine, is gone
  EXPECT_TRUE(pollHandlersInstalled(0));
}

TEST_F(WorkerTest, CancelWhileAnotherThreadLogsLeavesNoLockHeld)
{
  std::atomic<long> lines{0};
  // Every line from both threads goes through countLine, so the logger's handler path is exercised
  // from three threads at once.
  theLogger.setLogHandler(countLine, &lines);
  std::atomic<bool> stopLogging{false};
  std::thread logger([&] {
    while (!stopLogging) LOG(LOG_DEBUG_LVL, "other thread");
  });
  std::atomic<long> workerLines{0};
  ChildThreadWrapperPtr worker = loop->runInWorker([&](ChildThreadWrapper& t) {
    while (!t.terminationPending()) {
      LOG(LOG_DEBUG_LVL, "worker busy");
      workerLines++;
    }
  }, recorder());
  // Waits until the worker has logged more than 100 lines, so the cancel hits a routine that is in
  // the middle of logging.
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return workerLines > 100; }, patience));
  worker->cancel();
  // Cancelled is already recorded when cancel returns, without running the parent loop.
  EXPECT_EQ((std::vector<WorkerSignal>{threadSignalCancelled}), signals);
  LOG(LOG_DEBUG_LVL, "main thread still logs");   // would block forever on a lock left held
  stopLogging = true;
  logger.join();
  // The handler is removed before lines goes out of scope, since the logger would otherwise keep a
  // pointer to it.
  theLogger.setLogHandler(nullptr, nullptr);
  // the completion byte the routine wrote on its way out is not reported any more
  runLoopUntil(*loop, [] { return false; }, 20 * MilliSecond);
  // Running the loop 20 ms with a never-true predicate gives any pending byte the chance to be
  // handled; the count stays 1.
  EXPECT_EQ(1u, signals.size());
  EXPECT_TRUE(pollHandlersInstalled(0));
}

TEST_F(WorkerTest, CancelWakesWorkerLoopBlockedWithoutTimers)
{
  std::atomic<bool> inLoop{false};
  int workerExit = -1;
  ChildThreadWrapperPtr worker = loop->runInWorker([&](ChildThreadWrapper& t) {
    MainLoop& own = t.workerLoop();
    own.scheduleOnce([&](MLTimer&, MicroSeconds) { inLoop = true; }, 0);
    // With a timer an hour away the worker's run blocks, so only the cancel can end it.
    own.scheduleOnce([](MLTimer&, MicroSeconds) {}, 3600 * Second);
    workerExit = own.run();
  }, recorder());
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return inLoop.load(); }, patience));
  worker->cancel();
  // Read after cancel has returned, when the worker can no longer write it.
  EXPECT_EQ(0, workerExit);
  EXPECT_EQ((std::vector<WorkerSignal>{threadSignalCancelled}), signals);
}

TEST_F(WorkerTest, CancelBeforeRoutineReachesItsLoop)
{
  std::atomic<bool> go{false};
  ChildThreadWrapperPtr worker = loop->runInWorker([&](ChildThreadWrapper& t) {
    while (!go) usleep(1000);
    t.workerLoop().run();   // already terminated: returns at once
  }, recorder());
  // Without this thread the routine never leaves its spin, and cancel, which waits for the worker,
  // would not return.
  std::thread releaser([&] {
    usleep(20000);
    go = true;
  });
  worker->cancel();
  releaser.join();
  EXPECT_EQ((std::vector<WorkerSignal>{threadSignalCancelled}), signals);
}

TEST_F(WorkerTest, CountTouchedOnBothThreadsStaysExact)
{
  constexpr long copiesEach = 200000;
  std::atomic<long> workerCopies{0};
  ChildThreadWrapperPtr worker = loop->runInWorker([&](ChildThreadWrapper& t) {
    while (!t.terminationPending()) {
      // The wrapper is counted through a raw pointer, so the worker adds references to the same
      // count the parent touches.
      ChildThreadWrapperPtr copy(&t);
      ChildThreadWrapperPtr another = copy;
      workerCopies++;
    }
  }, recorder());
  // the parent counts the same wrapper meanwhile, as its owner and its loop do
  long parentCopies = 0;
  const MicroSeconds deadline = MainLoop::now() + patience;
  // Both sides must reach 200000 copies, so the copying overlaps on the two threads; the deadline
  // bounds the loop.
  while ((parentCopies < copiesEach || workerCopies < copiesEach) && MainLoop::now() < deadline) {
    ChildThreadWrapperPtr copy = worker;
    ChildThreadWrapperPtr another = copy;
    parentCopies++;
  }
  // Taken before cancel, so the check below measures only copies made while the parent was copying
  // too.
  const long copiedByWorker = workerCopies.load();
  // joined before anything is asserted: the worker counts the wrapper, and uses this frame, until then
  worker->cancel();
  EXPECT_GE(copiedByWorker, copiesEach) << "the worker did not run beside the parent";
  EXPECT_EQ((std::vector<WorkerSignal>{threadSignalCancelled}), signals);
  // Once the worker has been joined, every copy made on either thread and the loop's own reference
  // have been released.
  EXPECT_EQ(1, worker->currentRefCount());   // the owner's reference alone
}

TEST_F(WorkerTest, CancelOfFinishedWorkerDoesNothing)
{
  ChildThreadWrapperPtr worker = loop->runInWorker([](ChildThreadWrapper&) {}, recorder());
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return !signals.empty(); }, patience));
  // The worker has already ended, so cancel adds no second signal.
  worker->cancel();
  EXPECT_EQ((std::vector<WorkerSignal>{threadSignalCompleted}), signals);
}

TEST_F(WorkerTest, TerminateAsksRoutineToEndWithoutWaiting)
{
  std::atomic<bool> started{false};
  ChildThreadWrapperPtr worker = loop->runInWorker([&](ChildThreadWrapper& t) {
    started = true;
    while (!t.terminationPending()) usleep(1000);
  }, recorder());
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return started.load(); }, patience));
  // terminate only asks the routine to end; it is reported as Completed later through the loop,
  // not as Cancelled.
  worker->terminate();
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return !signals.empty(); }, patience));
  EXPECT_EQ((std::vector<WorkerSignal>{threadSignalCompleted}), signals);
}

TEST_F(WorkerTest, WorkerLoopRunsTimersInTheWorkerThread)
{
  std::thread::id timerThread;
  ChildThreadWrapperPtr worker = loop->runInWorker([&](ChildThreadWrapper& t) {
    MainLoop& own = t.workerLoop();
    // Inside the worker, workerLoop is the loop that forCurrentThread returns for that thread.
    EXPECT_EQ(&own, &MainLoop::forCurrentThread());
    own.scheduleOnce([&](MLTimer&, MicroSeconds) {
      timerThread = std::this_thread::get_id();
      // Ends own.run so the routine returns and the worker completes.
      own.terminate(0);
    }, 1 * MilliSecond);
    own.run();
  }, recorder());
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return !signals.empty(); }, patience));
  EXPECT_NE(std::this_thread::get_id(), timerThread);
  // Also proves the timer ran at all, since a default id means it was never set.
  EXPECT_NE(std::thread::id(), timerThread);
}

TEST_F(WorkerTest, FailureToStartIsReportedFromConstruction)
{
  // a normal run first: the sanitizer runtime's own first-use checks need descriptors too
  loop->runInWorker([](ChildThreadWrapper&) {}, recorder());
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return !signals.empty(); }, patience));
  signals.clear();
  // no descriptor left for the signal pipe
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  // dup returns the lowest free descriptor; if 0 to 4 are open it returns 5, and a soft limit of 5
  // makes the next pipe or descriptor fail.
  int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
  bool ran = false;
  ChildThreadWrapperPtr worker = loop->runInWorker([&](ChildThreadWrapper&) { ran = true; }, recorder());
  // Restored before any assertion, so a failing check cannot leave the process without
  // descriptors.
  setrlimit(RLIMIT_NOFILE, &saved);
  // Reported from within runInWorker itself; the loop was not run after the start.
  EXPECT_EQ((std::vector<WorkerSignal>{threadSignalFailedToStart}), signals);
  EXPECT_EQ(1, worker->currentRefCount());   // not keeping itself alive
  EXPECT_TRUE(pollHandlersInstalled(0));
  EXPECT_FALSE(ran);
}

namespace {

TEST_F(WorkerTest, CancelWorkersJoinsEveryRunningWorkerAndForgetsEnded)
{
  std::atomic<int> running{0};
  auto busy = [&](ChildThreadWrapper& t) {
    running++;
    while (!t.terminationPending()) usleep(1000);
    running--;
  };
  // the owners drop their references: only the loop's list still reaches these workers
  loop->runInWorker(busy, recorder());
  loop->runInWorker(busy, recorder());
  ChildThreadWrapperPtr ended = loop->runInWorker([](ChildThreadWrapper&) {}, recorder());
  // Waits for both busy routines to be running and for the empty routine's completion to be
  // recorded.
  ASSERT_TRUE(runLoopUntil(*loop, [&] { return running == 2 && !signals.empty(); }, patience));
  loop->cancelWorkers();
  EXPECT_EQ(0, running);
  // The empty routine's Completed came from the loop run above; cancelWorkers adds one Cancelled
  // for each of the two busy workers.
  EXPECT_EQ((std::vector<WorkerSignal>{threadSignalCompleted, threadSignalCancelled, threadSignalCancelled}), signals);
  loop->cancelWorkers();   // nothing left: returns at once
  EXPECT_EQ(3u, signals.size());
}

} // namespace
