// Announcing vDCs and devices to the vkVM: order, pacing, repetition and what holds it back.

#include "rukvdc/vdc_common/host/vdc_host.hpp"

#include <gtest/gtest.h>

#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {
namespace {

// Each test starts from a host fixture that is ready for vDCs, with no session open until the test
// calls startSession.
class AnnouncingTest : public HostFixture
{
protected:
  void SetUp() override
  {
    HostFixture::SetUp();
    host->prepareForVdcs(false);
  }

  /// The kVUID an announcement names: the vDC's, or the device's own.
  static KvUid announcedKvUid(const VkvmConnection::Sent& sent) { return kvUidOf(sent.params); }

  /// The two vDCs in the order of the vDC map.
  void twoVdcsInMapOrder(TestVdcPtr& first, TestVdcPtr& second)
  {
    // The host walks its vDC map in kVUID order, so the vDC with the smaller kVUID is announced
    // first. The test picks "first" and "second" by that comparison, not by the order the vDCs
    // were created in.
    TestVdcPtr one = addTestVdc(1);
    TestVdcPtr two = addTestVdc(2);
    first = one->getKvUid() < two->getKvUid() ? one : two;
    second = first == one ? two : one;
  }
};

// The devices are created alternating between the two vDCs. They are still announced only after
// both vDCs are acknowledged, and then in device-map order.
TEST_F(AnnouncingTest, VdcsFirstThenDevicesOneAtATimeTenMillisecondsAfterEachAnswer)
{
  TestVdcPtr first, second;
  twoVdcsInMapOrder(first, second);
  std::vector<TestDevicePtr> devices = {addTestDevice(*first, "a"), addTestDevice(*second, "b"),
    addTestDevice(*first, "c"), addTestDevice(*second, "d")};
  VkvmConnectionPtr vkvm = startSession();

  std::vector<KvUid> expected = {first->getKvUid(), second->getKvUid()};
  // The expected devices come from the host's device map in its own order, because that is the
  // order announceNext walks them.
  for (auto& entry : host->getDevices()) expected.push_back(entry.first);
  for (size_t i = 0; i < expected.size(); i++) {
    ASSERT_EQ(i + 1, vkvm->sent.size()) << "one announcement at a time";
    EXPECT_EQ(i < 2 ? "announcevdc" : "announcedevice", vkvm->sent[i].method);
    EXPECT_EQ(expected[i], announcedKvUid(vkvm->sent[i]));
    if (i >= 2) {
      DevicePtr device = host->getDevices().at(expected[i]);
      // A device announcement also names the vDC it belongs to, in the "vdc_kVUID" parameter.
      EXPECT_EQ(device->getVdc().getKvUid(), kvUidOf(vkvm->sent[i].params, "vdc_kVUID"));
    }
    // An answer re-arms the announce timer with the 10 ms delay. For example, if the answer comes
    // at t, nothing is sent until t + 10000 µs, and the next announcement goes out at exactly that
    // time.
    vkvm->answer(i);
    loop.advanceTestClock(10 * MilliSecond - 1);
    EXPECT_EQ(i + 1, vkvm->sent.size());
    loop.advanceTestClock(1);
  }
  EXPECT_EQ(expected.size(), vkvm->sent.size());
  EXPECT_TRUE(first->isAnnounced());
  for (auto& device : devices) EXPECT_TRUE(device->isAnnounced());
  // After the last answer, the run finds nothing pending and arms no timer. The timer that fired
  // has already cleared the ticket.
  EXPECT_EQ(0, host->announceTicket);   // nothing left: idle
}

TEST_F(AnnouncingTest, UnansweredVdcHoldsTheSequenceThirtySecondsAndIsResentAfterFiveMinutes)
{
  TestVdcPtr first, second;
  twoVdcsInMapOrder(first, second);
  addTestDevice(*first, "a");
  host->startRunning();
  VkvmConnectionPtr vkvm = startSession();
  // The first vDC's announcing time is this start value, so it only falls outside the resend
  // window after start + 300 s.
  const MicroSeconds start = MainLoop::now();
  ASSERT_EQ(1u, vkvm->sent.size());
  EXPECT_EQ(first->getKvUid(), announcedKvUid(vkvm->sent[0]));
  // With no answer, the retry delay of 30 s runs out. The first vDC is still inside its window, so
  // the run announces the second vDC instead.
  loop.advanceTestClock(30 * Second - 1);
  EXPECT_EQ(1u, vkvm->sent.size());
  loop.advanceTestClock(1);
  ASSERT_EQ(2u, vkvm->sent.size());
  EXPECT_EQ(second->getKvUid(), announcedKvUid(vkvm->sent[1]));
  // At exactly start + 300 s the first vDC is not yet eligible, because the check uses a strict
  // "<". The device waits because its vDC is unacknowledged. Once the runs find nothing pending,
  // they arm no retry timer.
  loop.advanceTestClock(300 * Second - 30 * Second);
  EXPECT_EQ(2u, vkvm->sent.size());   // no device before its vDC, no repetition within five minutes
  // Only a later periodic run picks up the resend, and the test expects it within 5 s.
  loop.advanceTestClock(5 * Second);
  ASSERT_EQ(3u, vkvm->sent.size());
  EXPECT_EQ(first->getKvUid(), announcedKvUid(vkvm->sent[2]));
  EXPECT_GT(vkvm->sentAt[2], start + 300 * Second);
  EXPECT_LE(vkvm->sentAt[2], start + 305 * Second);
  EXPECT_EQ("announcevdc", vkvm->sent[2].method);
}

TEST_F(AnnouncingTest, ErrorAnswerKeepsTheEntityPendingAndTheSequenceGoesOn)
{
  TestVdcPtr first, second;
  twoVdcsInMapOrder(first, second);
  TestDevicePtr onFirst = addTestDevice(*first, "a");
  TestDevicePtr onSecond = addTestDevice(*second, "b");
  host->startRunning();
  VkvmConnectionPtr vkvm = startSession();
  // The error answer leaves "announced" at 0 and "announcing" unchanged. It still arms the 10 ms
  // timer, so the sequence moves on to the second vDC.
  vkvm->answer(0, VdcApiError::err(500, "busy"));
  EXPECT_FALSE(first->isAnnounced());
  EXPECT_NE(0, TestHost::announcingTime(*first));
  loop.advanceTestClock(10 * MilliSecond);
  ASSERT_EQ(2u, vkvm->sent.size());
  EXPECT_EQ(second->getKvUid(), announcedKvUid(vkvm->sent[1]));
  vkvm->answer(1);
  loop.advanceTestClock(10 * MilliSecond);
  // The device on the first vDC is skipped because that vDC is only pending, not acknowledged.
  ASSERT_EQ(3u, vkvm->sent.size());   // only the device whose vDC is acknowledged
  EXPECT_EQ(onSecond->getKvUid(), announcedKvUid(vkvm->sent[2]));
  vkvm->answer(2);
  loop.advanceTestClock(10 * MilliSecond);
  EXPECT_EQ(3u, vkvm->sent.size());
  // After 300 s plus the three 10 ms steps, the first vDC is past its window. Nothing re-runs
  // until the periodic run, though.
  loop.advanceTestClock(300 * Second);
  EXPECT_EQ(3u, vkvm->sent.size());
  loop.advanceTestClock(5 * Second);   // the next periodic run after five minutes resends it
  ASSERT_EQ(4u, vkvm->sent.size());
  EXPECT_EQ(first->getKvUid(), announcedKvUid(vkvm->sent[3]));
  vkvm->answer(3);
  loop.advanceTestClock(10 * MilliSecond);
  ASSERT_EQ(5u, vkvm->sent.size());
  EXPECT_EQ(onFirst->getKvUid(), announcedKvUid(vkvm->sent[4]));
}

TEST_F(AnnouncingTest, EmptyInvisibleVdcWaitsForItsFirstDevice)
{
  TestVdcPtr vdc = addTestVdc(1);
  vdc->invisible = true;
  host->startRunning();
  VkvmConnectionPtr vkvm = startSession();
  // For a whole minute the invisible vDC with no devices is skipped, so nothing is sent.
  loop.advanceTestClock(Minute);
  EXPECT_TRUE(vkvm->sent.empty());
  // Adding a device does not trigger an announcement by itself. The vDC is picked up by the next
  // run that sees it holding a device.
  TestDevicePtr device = addTestDevice(*vdc, "late");
  loop.advanceTestClock(5 * Second);   // the next run finds the vDC holding a device
  ASSERT_EQ(1u, vkvm->sent.size());
  EXPECT_EQ("announcevdc", vkvm->sent[0].method);
  vkvm->answer(0);
  loop.advanceTestClock(10 * MilliSecond);
  ASSERT_EQ(2u, vkvm->sent.size());
  EXPECT_EQ(device->getKvUid(), announcedKvUid(vkvm->sent[1]));
}

TEST_F(AnnouncingTest, EntitiesThatAreNotPublicAreNeverAnnounced)
{
  TestVdcPtr hidden = addTestVdc(1);
  // A non-public vDC fails needsAnnouncement, so it is skipped in every run.
  hidden->isPublicVdc = false;
  TestVdcPtr shown = addTestVdc(2);
  TestDevicePtr hiddenDevice = addTestDevice(*shown, "hidden");
  hiddenDevice->isPublicDevice = false;
  TestDevicePtr shownDevice = addTestDevice(*shown, "shown");
  host->startRunning();
  VkvmConnectionPtr vkvm = startSession();
  ASSERT_EQ(1u, vkvm->sent.size());
  EXPECT_EQ(shown->getKvUid(), announcedKvUid(vkvm->sent[0]));
  vkvm->answer(0);
  loop.advanceTestClock(10 * MilliSecond);
  ASSERT_EQ(2u, vkvm->sent.size());
  EXPECT_EQ(shownDevice->getKvUid(), announcedKvUid(vkvm->sent[1]));
  vkvm->answer(1);
  // Ten minutes pass without a further send, because non-public entities never become pending.
  loop.advanceTestClock(10 * Minute);
  EXPECT_EQ(2u, vkvm->sent.size());
}

TEST_F(AnnouncingTest, NothingMovesDuringACollection)
{
  TestVdcPtr vdc = addTestVdc(1);
  VkvmConnectionPtr vkvm = startSession();
  ASSERT_EQ(1u, vkvm->sent.size());
  vdc->holdScan = true;
  // holdScan keeps the collection open, so announceNext returns at once while it runs.
  host->collectDevices(nullptr, rescanIncremental);
  const MicroSeconds sentAt = TestHost::announcingTime(*vdc);
  // When the pending retry timer fires, it clears the ticket and then stops at the collection
  // check.
  loop.advanceTestClock(10 * Minute);   // the pending timer fires and does nothing
  host->announceNext();
  EXPECT_EQ(1u, vkvm->sent.size());
  EXPECT_EQ(sentAt, TestHost::announcingTime(*vdc));
  vdc->completeScan();
  // This works only because the fired timer cleared the ticket. The vDC's announcing time is now
  // ten minutes old, which is beyond the resend window.
  host->startAnnouncing();   // as the periodic task does; the resend window has passed meanwhile
  EXPECT_EQ(2u, vkvm->sent.size());
}

TEST_F(AnnouncingTest, WithoutSessionTheAnnouncementCountsAsNotSent)
{
  TestVdcPtr vdc = addTestVdc(1);
  LogCapture log;
  // Without a session, announceVdc fails. It logs the error and resets announcing to 0. Because
  // there was no session before the send, the 30 s retry is still armed.
  host->announceNext();
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, "Could not send vdc announcement message for vDC " + vdc->shortDesc()));
  EXPECT_EQ(0, TestHost::announcingTime(*vdc));
  EXPECT_NE(0, host->announceTicket);   // tried again in 30 s
  // startAnnouncing needs a session and no armed ticket. Both conditions fail here, so no second
  // error is logged.
  host->startAnnouncing();              // no session: nothing happens
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, "Could not send vdc announcement message"));
}

/// A vkVM that takes no data: the first announcement fills its connection, which closes.
class StalledVkvmConnection : public VkvmConnection
{
public:
  explicit StalledVkvmConnection(TestHost& host) : host(host) {}

  ErrorPtr sendRequest(const std::string& method, ApiValuePtr params,
    VdcApiResponseCallback responseHandler) override
  {
    // The base class records the request first, so "sent" shows it even though the send fails.
    VkvmConnection::sendRequest(method, params, responseHandler);
    if (method != "announcevdc") return ErrorPtr();
    // The connection is closed from inside the send. This ends the session and resets announcing
    // before announceVdc learns that the send failed.
    host.connectionClosed(VdcApiConnectionPtr(this), SocketCommError::err(SocketCommError::Closed, "buffer full"));
    return SocketCommError::err(SocketCommError::Closed, "buffer full");
  }

private:
  // A reference to the host, which the test fixture keeps alive.
  TestHost& host;   // not owned; outlives the connection's use
};

TEST_F(AnnouncingTest, SendThatEndsTheSessionLeavesNoRetryBehind)
{
  TestVdcPtr vdc = addTestVdc(1);
  boost::intrusive_ptr<StalledVkvmConnection> stalled(new StalledVkvmConnection(*host));
  host->connectionOpened(stalled);
  // The hello starts the session, and helloHandler calls startAnnouncing right away.
  stalled->call("hello", jsonParams("{\"api_version\":3,\"kVUID\":\"AA000000000000000000000000000000BB\"}"));
  ASSERT_EQ(1u, stalled->sent.size());
  EXPECT_EQ("announcevdc", stalled->sent[0].method);
  EXPECT_FALSE(host->hasSession());
  EXPECT_EQ(0, host->announceTicket);
  LogCapture log;
  // Sixty seconds is past the 30 s retry delay. No error log shows that no retry timer was left
  // behind.
  loop.advanceTestClock(60 * Second);
  EXPECT_EQ(0, log.count(LOG_ERR_LVL, "Could not send vdc announcement message"));

  VkvmConnectionPtr vkvm = startSession();   // the next session announces at once
  ASSERT_EQ(1u, vkvm->sent.size());
  EXPECT_EQ(vdc->getKvUid(), announcedKvUid(vkvm->sent[0]));
}

TEST_F(AnnouncingTest, SessionEndForgetsEveryAnnouncement)
{
  TestVdcPtr vdc = addTestVdc(1);
  TestDevicePtr device = addTestDevice(*vdc, "a");
  VkvmConnectionPtr vkvm = startSession();
  vkvm->answer(0);
  loop.advanceTestClock(10 * MilliSecond);
  vkvm->answer(1);
  EXPECT_TRUE(device->isAnnounced());
  // Ending the session clears every announced and announcing time. It also cancels the timer armed
  // by the last answer.
  host->connectionClosed(vkvm, SocketCommError::err(SocketCommError::HungUp, "gone"));
  EXPECT_FALSE(vdc->isAnnounced());
  EXPECT_FALSE(device->isAnnounced());
  EXPECT_EQ(0, host->announceTicket);

  VkvmConnectionPtr again = startSession();
  ASSERT_EQ(1u, again->sent.size());
  EXPECT_EQ(vdc->getKvUid(), announcedKvUid(again->sent[0]));
}

TEST_F(AnnouncingTest, AnswerFromAConnectionThatLostTheSessionIsIgnored)
{
  TestVdcPtr vdc = addTestVdc(1);
  VkvmConnectionPtr old = startSession();
  ASSERT_EQ(1u, old->sent.size());
  // The same vkVM says hello again on a new connection. The session moves there and announcing is
  // reset, so the vDC is sent again.
  VkvmConnectionPtr moved = startSession();   // the same vkVM on a new connection
  ASSERT_EQ(1u, moved->sent.size());
  // The old connection's request is no longer the session's, so its answer is ignored.
  old->answer(0);
  EXPECT_FALSE(vdc->isAnnounced());
  moved->answer(0);
  EXPECT_TRUE(vdc->isAnnounced());
}

} // namespace
} // namespace ruk
