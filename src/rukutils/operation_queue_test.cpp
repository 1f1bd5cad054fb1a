/*
 * Tests for OperationQueue and Operation, run on a MainLoop whose clock the tests set and advance.
 * ProbeOperation writes its start and its end into a shared journal, so most tests enqueue probes
 * through the fixture's add, let the loop or an explicit processAll drive the queue, and compare
 * the journal with the exact expected order. Other tests count the loop's pending timers to check
 * that the queue holds a timer only while it waits for an initiation time or a deadline.
 * Parameterised suites repeat one check across several quiet end states and across two sources of
 * a late completion.
 */
#include "rukutils/operation_queue.hpp"

#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_loop.hpp"

using namespace ruk;

namespace {

using Journal = std::vector<std::string>;

/// Records its start and its end in a journal; completes when told to.
class ProbeOperation : public Operation
{
public:
  // With completes left true, the probe finishes in the same step that starts it. Tests that
  // replace the completion callback also lose the journal entry for its end.
  ProbeOperation(Journal& journal, std::string name, bool completes = true) :
    journal(journal), name(std::move(name)), completes(completes)
  {
    setCompletionCallback([this](ErrorPtr err) { recordEnd(err); });
  }

  // The start is recorded only when the base really started the operation, so an attempt the queue
  // makes while the probe is blocked leaves no entry.
  bool initiate() override
  {
    if (!Operation::initiate()) return false;
    journal.push_back(name + " started");
    startedAt = MainLoop::now();
    return true;
  }

  // The base is always called first, so a pending initiation delay becomes an initiation time on
  // the first look even while the probe is not ready.
  bool canInitiate() override
  {
    const bool timeHasCome = Operation::canInitiate();
    return ready && timeHasCome;
  }

  // The queue asks this after initiating; false keeps the probe running, and an in-sequence probe
  // then holds back the ones behind it.
  bool hasCompleted() override { return completes; }

  /// Completes later, as an answer arriving would, and tells the queue.
  void finish()
  {
    // Tests that only set completes, without notifying, must call processAll themselves, because
    // nothing else makes the queue look again.
    completes = true;
    notifyQueue();
  }

  void recordEnd(ErrorPtr err)
  {
    // A null error, which finalize passes on success, gives "done"; for an error the suffix is its
    // description, such as "gone (TextError:1)".
    journal.push_back(name + (Error::notOK(err) ? " failed: " + err->description() : " done"));
  }

  Journal& journal;
  std::string name;
  bool completes;
  MicroSeconds startedAt = 0;
  bool ready = true;   // a condition of its own, besides the initiation delay
};
using ProbePtr = boost::intrusive_ptr<ProbeOperation>;

class OperationQueueTest : public ::testing::Test
{
protected:
  // Only enqueues; the probe starts on the next loop cycle or at the next processAll.
  ProbePtr add(const std::string& name, bool completes = true)
  {
    ProbePtr op(new ProbeOperation(journal, name, completes));
    queue->enqueue(op);
    return op;
  }

  // Members are destroyed in reverse order, so the queue goes before the loop it refers to, and
  // its destructor can still cancel its timer.
  ScopedTestClock clock;
  MainLoopPtr loop{new MainLoop};
  OperationQueuePtr queue{new OperationQueue(*loop)};
  Journal journal;
};

} // namespace

// One pass runs all three, because each completed step lets processAll try again; afterwards the
// queue is empty and processNext reports that it did nothing.
TEST_F(OperationQueueTest, ProcessAllFinishesEveryOperationThatCompletesAtOnce)
{
  add("a");
  add("b");
  add("c");
  queue->processAll();
  EXPECT_EQ((Journal{"a started", "a done", "b started", "b done", "c started", "c done"}), journal);
  EXPECT_TRUE(queue->processNext());
}

TEST_F(OperationQueueTest, QueuedOperationsStartOnTheNextLoopCycleWithoutExplicitProcessing)
{
  add("a");
  add("b");
  EXPECT_TRUE(journal.empty()) << "enqueue starts nothing itself";
  loop->advanceTestClock(0);
  EXPECT_EQ((Journal{"a started", "a done", "b started", "b done"}), journal);
}

// The delay counts from the first look made by processAll. After 90 ms the start time has not
// passed; after another 100 ms it has, and second follows in the same pass.
TEST_F(OperationQueueTest, InSequenceOperationThatCannotStartHoldsBackTheOnesBehind)
{
  ProbePtr first = add("first");
  first->setInitiationDelay(100 * MilliSecond);
  add("second");
  queue->processAll();
  loop->advanceTestClock(90 * MilliSecond);
  EXPECT_TRUE(journal.empty());
  loop->advanceTestClock(100 * MilliSecond);
  EXPECT_EQ((Journal{"first started", "first done", "second started", "second done"}), journal);
}

// first never completes and has no timeout, so ten seconds pass without any change.
TEST_F(OperationQueueTest, RunningInSequenceOperationHoldsBackTheOnesBehind)
{
  ProbePtr first = add("first", false);
  add("second");
  queue->processAll();
  loop->advanceTestClock(10 * Second);
  EXPECT_EQ((Journal{"first started"}), journal);
  first->completes = true;
  queue->processAll();
  EXPECT_EQ((Journal{"first started", "first done", "second started", "second done"}), journal);
}

// The step starts parallel, then walks on past it because it is not in sequence; parallel never
// reports an end because it never completes.
TEST_F(OperationQueueTest, OperationNotInSequenceLetsTheOnesBehindRun)
{
  ProbePtr parallel = add("parallel", false);
  parallel->inSequence = false;
  add("next");
  queue->processAll();
  EXPECT_EQ((Journal{"parallel started", "next started", "next done"}), journal);
}

// The replaced callback records the error, so the journal shows no failure line for slow.
TEST_F(OperationQueueTest, OperationPastItsTimeoutIsAbortedWithTimeoutError)
{
  ProbePtr slow = add("slow", false);
  slow->setTimeout(1 * Second);
  ErrorPtr received;
  slow->setCompletionCallback([&](ErrorPtr err) { received = err; });
  add("next");
  queue->processAll();
  loop->advanceTestClock(999 * MilliSecond);
  EXPECT_TRUE(Error::succeeded(received));
  EXPECT_EQ((Journal{"slow started"}), journal);
  loop->advanceTestClock(31 * MilliSecond);   // the first step at or after 1 s
  ASSERT_TRUE(Error::notOK(received));
  EXPECT_TRUE(Error::isError(received, OQError::domain(), OQError::timedOut)) << received->description();
  EXPECT_TRUE(slow->isAborted());
  loop->advanceTestClock(30 * MilliSecond);
  EXPECT_EQ((Journal{"slow started", "next started", "next done"}), journal);
}

// While blocker runs, the walk stops at it, so delayed is not looked at. Its 100 ms therefore
// start only at the processAll after blocker completes, and it starts between 90 ms and 140 ms
// later.
TEST_F(OperationQueueTest, InitiationDelayCountsFromTheFirstLookNotFromEnqueuing)
{
  ProbePtr blocker = add("blocker", false);
  ProbePtr delayed = add("delayed");
  delayed->setInitiationDelay(100 * MilliSecond);
  queue->processAll();
  loop->advanceTestClock(1 * Second);   // far beyond the delay, but the queue has not looked at it yet
  blocker->completes = true;
  queue->processAll();
  EXPECT_EQ((Journal{"blocker started", "blocker done"}), journal);
  loop->advanceTestClock(90 * MilliSecond);
  EXPECT_EQ(2u, journal.size());
  loop->advanceTestClock(50 * MilliSecond);
  EXPECT_EQ((Journal{"blocker started", "blocker done", "delayed started", "delayed done"}), journal);
}

// finalize on head returns tail without calling head's callback, and the same step puts tail at
// index 0 and initiates it, so processNext returns false.
TEST_F(OperationQueueTest, ChainedOperationTakesOverInTheSameStepAndReportsTheEnd)
{
  ProbePtr head = add("head");
  ProbePtr tail(new ProbeOperation(journal, "tail", false));
  head->setChainedOperation(tail);
  add("behind");
  EXPECT_FALSE(queue->processNext());
  // the head's own callback is dropped; the tail started at once, in the head's place
  EXPECT_EQ((Journal{"head started", "tail started"}), journal);
  queue->processAll();
  EXPECT_EQ(2u, journal.size());   // the running tail holds back the one behind it
  tail->completes = true;
  queue->processAll();
  EXPECT_EQ((Journal{"head started", "tail started", "tail done", "behind started", "behind done"}), journal);
}

// terminate aborts with a null error, so no callback writes to the journal; b and c never started
// because a was running in front of them.
TEST_F(OperationQueueTest, TerminateEndsQueuedOperationsWithoutCallbacks)
{
  ProbePtr a = add("a", false);
  ProbePtr b = add("b");
  ProbePtr c = add("c");
  queue->processAll();
  queue->terminate();
  EXPECT_EQ((Journal{"a started"}), journal);
  EXPECT_TRUE(a->isAborted());
  EXPECT_TRUE(c->isAborted());
  // the timer is gone: a later operation is not started by it
  add("late");
  loop->advanceTestClock(1 * Second);
  EXPECT_EQ((Journal{"a started"}), journal);
}

// Dropping the last reference runs the destructor, which terminates the queue and cancels its
// timer.
TEST_F(OperationQueueTest, DroppingTheQueueEndsItsOperationsSilently)
{
  ProbePtr a = add("a", false);
  queue->processAll();
  queue.reset();
  EXPECT_TRUE(a->isAborted());
  loop->advanceTestClock(1 * Second);   // the queue's timer must not touch the deleted queue
  EXPECT_EQ((Journal{"a started"}), journal);
}

// The inner processAll returns at once because a pass is under way; the outer pass keeps stepping
// and so also runs b.
TEST_F(OperationQueueTest, CallbackMayQueueMoreAndProcessWithoutReentering)
{
  ProbePtr a = add("a");
  a->setCompletionCallback([this](ErrorPtr) {
    journal.push_back("a done");
    add("b");
    queue->processAll();   // re-entry returns at once
    journal.push_back("a callback left");
  });
  queue->processAll();
  EXPECT_EQ((Journal{"a started", "a done", "a callback left", "b started", "b done"}), journal);
}

// Once the callback drops the fixture's pointer, the pass's keepAlive is the only reference left.
// processAll returns, the queue is destroyed, and b is aborted silently.
TEST_F(OperationQueueTest, CallbackMayDropTheLastReferenceToTheQueue)
{
  ProbePtr a = add("a");
  a->setCompletionCallback([this](ErrorPtr) { queue.reset(); });
  ProbePtr b = add("b");
  loop->advanceTestClock(0);
  EXPECT_FALSE(queue);
  EXPECT_TRUE(b->isAborted());
  loop->advanceTestClock(1 * Second);
  EXPECT_EQ((Journal{"a started"}), journal);
}

// Both the running a and the waiting b receive the error, in queue order.
TEST_F(OperationQueueTest, AbortAllReportsTheErrorInOrderAndEmptiesTheQueue)
{
  add("a", false);
  add("b");
  queue->processAll();
  queue->abortAll(TextError::err("gone"));
  EXPECT_EQ((Journal{"a started", "a failed: gone (TextError:1)", "b failed: gone (TextError:1)"}), journal);
  EXPECT_TRUE(queue->processNext());
}

// ---- a queue that works only when it has work

/// What the queue is left with; in none of these states does it hold a timer.
enum class QuietState { fresh, allDone, blockedWithoutDeadline, terminated };

class QuietQueueTest : public OperationQueueTest, public ::testing::WithParamInterface<QuietState> {};

// Each state is set up and then checked the same way: no pending timer, and a minute later the
// journal has not changed. In the terminated state, the 1 s timeout of a does not fire, because
// terminate cancelled the queue's timer.
TEST_P(QuietQueueTest, HoldsNoTimer)
{
  switch (GetParam()) {
    case QuietState::fresh:
      break;
    case QuietState::allDone:
      add("a");
      add("b");
      loop->advanceTestClock(0);
      ASSERT_EQ(4u, journal.size());
      break;
    case QuietState::blockedWithoutDeadline:
      add("running", false);
      add("behind");
      loop->advanceTestClock(0);
      ASSERT_EQ((Journal{"running started"}), journal);
      break;
    case QuietState::terminated:
      add("a", false)->setTimeout(1 * Second);
      loop->advanceTestClock(0);
      queue->terminate();
      add("late");
      break;
  }
  EXPECT_EQ(0u, loop->pendingTimerCount());
  const Journal before = journal;
  loop->advanceTestClock(1 * Minute);
  EXPECT_EQ(before, journal);
}

// Names for the parameterised instances.
std::string quietStateName(const ::testing::TestParamInfo<QuietState>& info)
{
  switch (info.param) {
    case QuietState::fresh: return "Fresh";
    case QuietState::allDone: return "AllDone";
    case QuietState::blockedWithoutDeadline: return "BlockedWithoutDeadline";
    case QuietState::terminated: return "Terminated";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(States, QuietQueueTest, ::testing::Values(QuietState::fresh, QuietState::allDone,
  QuietState::blockedWithoutDeadline, QuietState::terminated), quietStateName);

// All 100 operations finish within one round of due timers: one pass steps until nothing is left,
// and afterwards no timer remains.
TEST_F(OperationQueueTest, HundredOperationsCompletingAtOnceRunInOneLoopCycle)
{
  for (int i = 0; i < 100; i++) add("op" + std::to_string(i));
  // one round of due timers, without the clock moving
  loop->runDueTimers(100 * MilliSecond);
  ASSERT_EQ(200u, journal.size());
  EXPECT_EQ("op99 done", journal.back());
  EXPECT_EQ(0u, loop->pendingTimerCount());
}

/// Where the answer that completes a running operation comes from.
enum class CompletionSource { timer, descriptor };

class AsyncCompletionTest : public OperationQueueTest, public ::testing::WithParamInterface<CompletionSource> {};

// first runs and holds back second until the answer arrives 700 ms later. finish notifies the
// queue, and second starts at exactly that time. In the descriptor case the clock is moved to the
// answer time before the byte is written.
TEST_P(AsyncCompletionTest, LetsTheNextStartInTheSameCycle)
{
  ProbePtr first = add("first", false);
  ProbePtr second = add("second", false);
  loop->advanceTestClock(0);
  ASSERT_EQ((Journal{"first started"}), journal);
  const MicroSeconds answerTime = MainLoop::now() + 700 * MilliSecond;
  int pipeFds[2] = {-1, -1};
  if (GetParam() == CompletionSource::timer) {
    loop->scheduleOnceAt([&](MLTimer&, MicroSeconds) { first->finish(); }, answerTime);
  }
  else {
    ASSERT_EQ(0, pipe(pipeFds));
    loop->watchFd(pipeFds[0], POLLIN, [&](int fd, int) {
      char byte;
      if (read(fd, &byte, 1) == 1) first->finish();
      return true;
    });
    loop->advanceTestClock(700 * MilliSecond);
    ASSERT_EQ(1, write(pipeFds[1], "x", 1));
  }
  loop->advanceTestClock(1 * Second);
  EXPECT_EQ((Journal{"first started", "first done", "second started"}), journal);
  EXPECT_EQ(answerTime, second->startedAt) << "no queue tick in between";
  if (pipeFds[0] >= 0) {
    loop->unwatchFd(pipeFds[0]);
    close(pipeFds[0]);
    close(pipeFds[1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, AsyncCompletionTest,
  ::testing::Values(CompletionSource::timer, CompletionSource::descriptor),
  [](const ::testing::TestParamInfo<CompletionSource>& info) {
    return std::string(info.param == CompletionSource::timer ? "Timer" : "Descriptor");
  });

// The deadline is the only timer. Because a probe counts as overdue at a time equal to its
// deadline, it is aborted exactly 2 s after starting, and next runs in the same pass.
TEST_F(OperationQueueTest, TimeoutFiresAtItsDeadlineWithNoOtherActivity)
{
  ProbePtr slow = add("slow", false);
  slow->setTimeout(2 * Second);
  ErrorPtr received;
  MicroSeconds abortedAt = 0;
  slow->setCompletionCallback([&](ErrorPtr err) {
    received = err;
    abortedAt = MainLoop::now();
  });
  add("next");
  loop->advanceTestClock(0);
  const MicroSeconds deadline = MainLoop::now() + 2 * Second;
  // the only thing the queue waits for
  EXPECT_EQ(1u, loop->pendingTimerCount());
  loop->advanceTestClock(2 * Second - 1);
  EXPECT_FALSE(received);
  loop->advanceTestClock(1);
  ASSERT_TRUE(Error::isError(received, OQError::domain(), OQError::timedOut)) << Error::text(received);
  EXPECT_EQ(deadline, abortedAt);
  EXPECT_EQ((Journal{"slow started", "next started", "next done"}), journal);
  EXPECT_EQ(0u, loop->pendingTimerCount());
}

// The start time is the first look plus 250 ms, but a start needs that time to lie strictly in the
// past, so the queue's timer is due 1 µs after it.
TEST_F(OperationQueueTest, InitiationDelayIsTheOnlyTimerAndStartsTheOperationRightAfterIt)
{
  ProbePtr delayed = add("delayed");
  delayed->setInitiationDelay(250 * MilliSecond);
  loop->advanceTestClock(0);
  EXPECT_EQ(1u, loop->pendingTimerCount());
  loop->advanceTestClock(250 * MilliSecond);
  EXPECT_TRUE(journal.empty()) << "the start time must lie in the past";
  loop->advanceTestClock(1);
  EXPECT_EQ((Journal{"delayed started", "delayed done"}), journal);
  EXPECT_EQ(0u, loop->pendingTimerCount());
}

// The step at the start time finds waiting past its time but not ready. The last step time then
// lies at or beyond the start time plus 1, so the queue arranges no further timer until
// notifyQueue.
TEST_F(OperationQueueTest, OperationWaitingForAConditionOfItsOwnHoldsNoTimerUntilItTells)
{
  ProbePtr waiting = add("waiting");
  waiting->ready = false;
  waiting->setInitiationDelay(100 * MilliSecond);
  loop->advanceTestClock(0);
  EXPECT_EQ(1u, loop->pendingTimerCount()) << "the initiation delay";
  // past its time, but not ready: the queue does not keep looking
  loop->advanceTestClock(200 * MilliSecond);
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(0u, loop->pendingTimerCount());
  waiting->ready = true;
  waiting->notifyQueue();
  loop->advanceTestClock(0);
  EXPECT_EQ((Journal{"waiting started", "waiting done"}), journal);
}

// Aborting calls the callback with the error and notifies the queue. The next step removes the
// aborted operation and starts next.
TEST_F(OperationQueueTest, OperationAbortedByItsOwnerLetsTheNextStart)
{
  ProbePtr running = add("running", false);
  add("next");
  loop->advanceTestClock(0);
  ASSERT_EQ((Journal{"running started"}), journal);
  running->abortOperation(TextError::err("owner gave up"));
  loop->advanceTestClock(0);
  EXPECT_EQ((Journal{"running started", "running failed: owner gave up (TextError:1)", "next started",
    "next done"}), journal);
}

// The callback of waiting runs inside abortOperation, before running is finished. The step later
// removes waiting without ever starting it.
TEST_F(OperationQueueTest, OperationAbortedBeforeItsTurnIsNeverStarted)
{
  ProbePtr running = add("running", false);
  ProbePtr waiting = add("waiting");
  add("last");
  loop->advanceTestClock(0);
  waiting->abortOperation(TextError::err("owner gave up"));
  running->finish();
  loop->advanceTestClock(0);
  EXPECT_EQ((Journal{"running started", "waiting failed: owner gave up (TextError:1)", "running done",
    "last started", "last done"}), journal);
}

// The second abort finds the operation already aborted and the callback and chain already cleared,
// so nothing more is recorded.
TEST(OperationTest, AbortReachesTheChainButCallsOwnCallbackOnlyOnce)
{
  Journal journal;
  ProbePtr head(new ProbeOperation(journal, "head"));
  ProbePtr tail(new ProbeOperation(journal, "tail"));
  head->setChainedOperation(tail);
  head->abortOperation(TextError::err("first"));
  EXPECT_EQ((Journal{"head failed: first (TextError:1)", "tail failed: first (TextError:1)"}), journal);
  head->abortOperation(TextError::err("second"));
  EXPECT_EQ(2u, journal.size());
}

// A null error clears the callback without calling it, but still marks the operation aborted.
TEST(OperationTest, AbortWithoutErrorCallsNoCallback)
{
  Journal journal;
  ProbePtr op(new ProbeOperation(journal, "op"));
  op->abortOperation(ErrorPtr());
  EXPECT_TRUE(op->isAborted());
  EXPECT_TRUE(journal.empty());
}

// Before initiation there is no deadline at all. Initiating at 7 s with a 2 s timeout puts the
// deadline at 9 s, and the operation counts as overdue from exactly that time.
TEST(OperationTest, DeadlineCountsFromInitiation)
{
  ScopedTestClock clock(5 * Second);
  Journal journal;
  ProbePtr op(new ProbeOperation(journal, "op"));
  op->setTimeout(2 * Second);
  EXPECT_FALSE(op->isOverdueAt(100 * Second));   // no deadline before it starts
  MainLoop::useTestClock(7 * Second);
  ASSERT_TRUE(op->initiate());
  EXPECT_FALSE(op->isOverdueAt(9 * Second - 1));
  EXPECT_TRUE(op->isOverdueAt(9 * Second));
}
