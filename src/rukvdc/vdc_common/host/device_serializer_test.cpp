// The apply and update serializer: merging of requests during a hardware write, postponing behind a
// read-back, waiters, the watchdogs and late completions.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "log_capture.hpp"

namespace ruk {
namespace {

// Every test gets a fresh device. recorder lets each test check both which callbacks fired and in
// what order.
class SerializerTest : public DeviceFixture
{
protected:
  void SetUp() override
  {
    DeviceFixture::SetUp();
    device = newDevice();
  }

  /// A callback that records its name when called.
  SimpleCallback recorder(const std::string& name)
  {
    // The callback captures the fixture, so it must not outlive the test.
    return [this, name] { called.push_back(name); };
  }

  TestOutputDevicePtr device;
  std::vector<std::string> called;
};

// Each new request confirms the callback it replaces: "running" by "first", "first" by "second",
// and "second" by "third". That makes missedApplies 3. Completing the held write then starts
// exactly one more write, with the newest value 30. "third" is answered only when that write
// completes.
TEST_F(SerializerTest, RequestsDuringAnApplyAreMergedIntoOneFinalWrite)
{
  device->holdApply = true;
  device->channel(0).setChannelValue(10, 0, false);
  device->requestApplyingChannels(recorder("running"), false);
  ASSERT_EQ(1u, device->applies.size());
  device->channel(0).setChannelValue(20, 0, false);
  device->requestApplyingChannels(recorder("first"), false);
  device->channel(0).setChannelValue(30, 0, false);
  device->requestApplyingChannels(recorder("second"), false);
  device->requestApplyingChannels(recorder("third"), false);
  // each is confirmed when it is superseded
  EXPECT_EQ((std::vector<std::string>{"running", "first", "second"}), called);
  EXPECT_EQ(1u, device->applies.size());
  device->completeApply();
  ASSERT_EQ(2u, device->applies.size());   // one more write, of the newest value
  EXPECT_DOUBLE_EQ(30, device->applies[1].values[0]);
  EXPECT_EQ(3u, called.size());
  device->completeApply();
  EXPECT_EQ((std::vector<std::string>{"running", "first", "second", "third"}), called);
  EXPECT_FALSE(device->isApplying());
}

// The apply is postponed behind the held read. Completing the read answers "updated" first. Then
// the single write of 60 runs and completes at once, because holdApply is not set.
TEST_F(SerializerTest, ApplyWaitsForARunningUpdate)
{
  device->holdSync = true;
  device->requestUpdatingChannels(recorder("updated"));
  device->channel(0).setChannelValue(60, 0, false);
  device->requestApplyingChannels(recorder("applied"), false);
  EXPECT_TRUE(device->applies.empty());
  EXPECT_TRUE(called.empty());
  device->completeSync();
  EXPECT_EQ((std::vector<std::string>{"updated", "applied"}), called);
  ASSERT_EQ(1u, device->applies.size());
  EXPECT_DOUBLE_EQ(60, device->applies[0].values[0]);
  EXPECT_FALSE(device->isApplying());
  EXPECT_FALSE(device->isUpdating());
}

// The read is answered from memory without any sync. Completing the held write at the end leaves
// no watchdog armed.
TEST_F(SerializerTest, UpdateDuringAnApplyIsAnsweredAtOnce)
{
  device->holdApply = true;
  device->requestApplyingChannels(recorder("applied"), false);
  device->requestUpdatingChannels(recorder("updated"));
  EXPECT_EQ((std::vector<std::string>{"updated"}), called);
  EXPECT_EQ(0, device->syncs);
  device->completeApply();
}

// Only one sync is issued. The second request replaces the first, which is confirmed at once, and
// is answered when that sync completes.
TEST_F(SerializerTest, RepeatedUpdateConfirmsThePreviousRequest)
{
  device->holdSync = true;
  device->requestUpdatingChannels(recorder("first"));
  device->requestUpdatingChannels(recorder("second"));
  EXPECT_EQ((std::vector<std::string>{"first"}), called);
  EXPECT_EQ(1, device->syncs);
  device->completeSync();
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), called);
}

// With no apply running, a waiter is called at once. During an apply, waiters run after the
// request callback, in the order they were added.
TEST_F(SerializerTest, WaitersRunAfterTheApplyInTheirOrder)
{
  device->waitForApplyComplete(recorder("idle"));
  EXPECT_EQ((std::vector<std::string>{"idle"}), called);
  called.clear();
  device->holdApply = true;
  device->requestApplyingChannels(recorder("applied"), false);
  device->waitForApplyComplete(recorder("earlier"));
  device->waitForApplyComplete(recorder("later"));
  EXPECT_TRUE(called.empty());
  device->completeApply();
  EXPECT_EQ((std::vector<std::string>{"applied", "earlier", "later"}), called);
}

// "running" and "first" are confirmed when they are replaced, leaving two merged requests. One
// microsecond before ten seconds nothing more happens. At ten seconds the watchdog answers
// "second" without a re-run.
TEST_F(SerializerTest, WatchdogEndsAnApplyThatNeverCompletes)
{
  LogCapture log;
  device->holdApply = true;
  device->requestApplyingChannels(recorder("running"), false);
  device->requestApplyingChannels(recorder("first"), false);
  device->requestApplyingChannels(recorder("second"), false);
  loop.advanceTestClock(10 * Second - 1);
  EXPECT_EQ((std::vector<std::string>{"running", "first"}), called);
  loop.advanceTestClock(1);
  EXPECT_EQ((std::vector<std::string>{"running", "first", "second"}), called);
  EXPECT_TRUE(log.has(LOG_WARNING_LVL, "##### Serializer watchdog force-ends apply with 2 missed attempts"));
  EXPECT_EQ(1u, device->applies.size());   // no re-run
  EXPECT_FALSE(device->isApplying());
  // the stale completion must not confirm the next apply
  device->requestApplyingChannels(recorder("next"), false);
  // Two writes are now held: the abandoned one and the new one.
  ASSERT_EQ(2u, device->pendingApplies.size());
  device->completeApply();
  // Completing a write here leaves the count at three and the apply still running. So that
  // completion was discarded by its serial and did not answer "next".
  EXPECT_EQ(3u, called.size());
  EXPECT_TRUE(device->isApplying());
  device->completeApply();
  EXPECT_EQ("next", called.back());
}

TEST_F(SerializerTest, WatchdogEndsAnUpdateAndItsPostponedApply)
{
  LogCapture log;
  device->holdSync = true;
  device->requestUpdatingChannels(recorder("updated"));
  device->requestApplyingChannels(recorder("applied"), false);
  // The update's watchdog ends the postponed apply first, without a write, and then the update.
  // That explains the order "applied" then "updated".
  loop.advanceTestClock(20 * Second);
  EXPECT_TRUE(log.has(LOG_WARNING_LVL, "##### Serializer watchdog force-ends update"));
  EXPECT_EQ((std::vector<std::string>{"applied", "updated"}), called);
  EXPECT_TRUE(device->applies.empty());   // the postponed apply ends without a write
  EXPECT_FALSE(device->isUpdating());
  EXPECT_FALSE(device->isApplying());
}

TEST_F(SerializerTest, DisabledOutputWritesOnlyModeChanges)
{
  device->getOutput()->setOutputMode(outputModeDisabled);
  device->applies.clear();
  device->channel(0).setChannelValue(40, 0, false);
  // Without a mode change the request is answered but nothing is written. With a mode change the
  // value is written even though the output is disabled.
  device->requestApplyingChannels(recorder("nop"), false, false);
  EXPECT_EQ((std::vector<std::string>{"nop"}), called);
  EXPECT_TRUE(device->applies.empty());
  device->requestApplyingChannels(recorder("mode"), false, true);
  EXPECT_EQ(1u, device->applies.size());
  EXPECT_EQ("mode", called.back());
}

TEST_F(SerializerTest, RequestFromInsideASynchronousApplyCallbackIsServedAtOnce)
{
  // The write completes synchronously, so applyRunning is already clear when "outer" runs. The
  // inner request therefore starts its own write, with its forDimming flag, instead of merging.
  device->requestApplyingChannels([this] {
    called.push_back("outer");
    device->requestApplyingChannels(recorder("inner"), true);
  }, false);
  EXPECT_EQ((std::vector<std::string>{"outer", "inner"}), called);
  ASSERT_EQ(2u, device->applies.size());
  EXPECT_TRUE(device->applies[1].forDimming);
  EXPECT_FALSE(device->isApplying());
}

TEST_F(SerializerTest, NoTimerOutlivesACompletedApply)
{
  device->requestApplyingChannels(recorder("applied"), false);
  device->requestUpdatingChannels(recorder("updated"));
  // Both operations completed synchronously, so both watchdogs were cancelled and nothing is due.
  // The later clock advance proves no callback fires again.
  EXPECT_EQ(0, loop.runDueTimers(Second));
  loop.advanceTestClock(30 * Second);
  EXPECT_EQ((std::vector<std::string>{"applied", "updated"}), called);
}

} // namespace
} // namespace ruk
