#include "rukvdc/vdc_common/dnssd/main_loop_avahi_poll.hpp"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "discovery_manager_test.hpp"
#include "test_loop.hpp"

namespace ruk {

namespace {

// ---- the adapter on its own: a socket pair and the test clock

/// What the adapter handed to one watch's or timeout's callback.
struct Calls
{
  std::vector<int> events;   // one entry per call
  std::function<void()> then;   // runs inside the callback, after recording
};

void recordWatch(AvahiWatch*, int, AvahiWatchEvent event, void* userdata)
{
  Calls* calls = static_cast<Calls*>(userdata);
  calls->events.push_back(event);
  if (calls->then) calls->then();
}

void recordTimeout(AvahiTimeout*, void* userdata)
{
  Calls* calls = static_cast<Calls*>(userdata);
  calls->events.push_back(0);
  if (calls->then) calls->then();
}

/// The wall-clock time `delay` from now, as Avahi gives deadlines.
struct timeval wallClockIn(MicroSeconds delay)
{
  struct timeval now;
  gettimeofday(&now, nullptr);
  const MicroSeconds at = static_cast<MicroSeconds>(now.tv_sec) * Second + now.tv_usec + delay;
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(at / Second);
  tv.tv_usec = static_cast<suseconds_t>(at % Second);
  return tv;
}

class MainLoopAvahiPollTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sockets)) << "no socket pair";
  }

  void TearDown() override
  {
    adapter.reset();
    close(sockets[0]);
    close(sockets[1]);
  }

  void send(const char* text) { ASSERT_GT(write(sockets[1], text, strlen(text)), 0); }

  void drain()
  {
    char buffer[64];
    while (read(sockets[0], buffer, sizeof(buffer)) > 0) {}
  }

  ScopedTestClock testClock;
  MainLoopPtr loop{new MainLoop};
  MainLoopAvahiPollPtr adapter{new MainLoopAvahiPoll(*loop)};
  const AvahiPoll* api = adapter->api();
  int sockets[2] = {-1, -1};
};

TEST_F(MainLoopAvahiPollTest, WatchFiresWhenItsDescriptorIsReadyAndFollowsUpdates)
{
  Calls calls;
  calls.then = [this] { drain(); };
  AvahiWatch* watch = api->watch_new(api, sockets[0], AVAHI_WATCH_IN, recordWatch, &calls);
  ASSERT_TRUE(watch);
  loop->advanceTestClock(0);
  EXPECT_TRUE(calls.events.empty());

  send("a");
  loop->advanceTestClock(0);
  ASSERT_EQ(1u, calls.events.size());
  EXPECT_EQ(AVAHI_WATCH_IN, calls.events[0]);
  EXPECT_EQ(AVAHI_WATCH_IN, api->watch_get_events(watch));

  // switched off, the descriptor is not served; switched on again, what waits is delivered
  api->watch_update(watch, static_cast<AvahiWatchEvent>(0));
  send("b");
  loop->advanceTestClock(0);
  EXPECT_EQ(1u, calls.events.size());
  api->watch_update(watch, AVAHI_WATCH_IN);
  loop->advanceTestClock(0);
  EXPECT_EQ(2u, calls.events.size());

  api->watch_free(watch);
  EXPECT_EQ(0u, adapter->watchCount());
  EXPECT_NE(std::string::npos, loop->description().find("installed I/O poll handlers   : 0\n"));
  send("c");
  loop->advanceTestClock(0);
  EXPECT_EQ(2u, calls.events.size());
}

// D-Bus keeps one watch for reading and one for writing on the same socket.
TEST_F(MainLoopAvahiPollTest, TwoWatchesOnOneDescriptorGetOnlyTheirOwnEvents)
{
  Calls reading;
  reading.then = [this] { drain(); };
  Calls writing;
  AvahiWatch* readWatch = api->watch_new(api, sockets[0], AVAHI_WATCH_IN, recordWatch, &reading);
  AvahiWatch* writeWatch = api->watch_new(api, sockets[0], AVAHI_WATCH_OUT, recordWatch, &writing);
  writing.then = [&] { api->watch_update(writeWatch, static_cast<AvahiWatchEvent>(0)); };
  loop->advanceTestClock(0);
  EXPECT_TRUE(reading.events.empty());
  ASSERT_EQ(1u, writing.events.size());
  EXPECT_EQ(AVAHI_WATCH_OUT, writing.events[0]);

  send("x");
  loop->advanceTestClock(0);
  ASSERT_EQ(1u, reading.events.size());
  EXPECT_EQ(AVAHI_WATCH_IN, reading.events[0]);
  EXPECT_EQ(1u, writing.events.size());

  // a watch freed by the callback of the other, in the same round, is not called any more
  reading.then = [&] {
    drain();
    api->watch_free(writeWatch);
  };
  api->watch_update(writeWatch, AVAHI_WATCH_OUT);
  send("y");
  loop->advanceTestClock(0);
  EXPECT_EQ(2u, reading.events.size());
  EXPECT_EQ(1u, writing.events.size());
  EXPECT_EQ(1u, adapter->watchCount());
  api->watch_free(readWatch);
}

TEST_F(MainLoopAvahiPollTest, TimeoutFiresAtItsWallClockTimeOnceAndCanBeRearmed)
{
  Calls calls;
  const struct timeval inTwoSeconds = wallClockIn(2 * Second);
  AvahiTimeout* timeout = api->timeout_new(api, &inTwoSeconds, recordTimeout, &calls);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(1u, loop->pendingTimerCount());
  loop->advanceTestClock(1900 * MilliSecond);
  EXPECT_TRUE(calls.events.empty());
  loop->advanceTestClock(200 * MilliSecond);
  EXPECT_EQ(1u, calls.events.size());
  loop->advanceTestClock(10 * Second);
  EXPECT_EQ(1u, calls.events.size()) << "fired once, then disarmed";
  EXPECT_EQ(0u, loop->pendingTimerCount());

  // a time in the past fires on the next cycle; disarmed, it does not fire
  const struct timeval past = wallClockIn(-5 * Second);
  api->timeout_update(timeout, &past);
  loop->advanceTestClock(0);
  EXPECT_EQ(2u, calls.events.size());
  const struct timeval inOneSecond = wallClockIn(1 * Second);
  api->timeout_update(timeout, &inOneSecond);
  api->timeout_update(timeout, nullptr);
  EXPECT_EQ(0u, loop->pendingTimerCount());
  loop->advanceTestClock(2 * Second);
  EXPECT_EQ(2u, calls.events.size());

  // freed from inside its own callback
  calls.then = [&] { api->timeout_free(timeout); };
  api->timeout_update(timeout, &past);
  loop->advanceTestClock(0);
  EXPECT_EQ(3u, calls.events.size());
  EXPECT_EQ(0u, adapter->timeoutCount());
}

TEST_F(MainLoopAvahiPollTest, WhatAvahiLeavesIsDroppedWithTheAdapterWithoutCallbacks)
{
  Calls calls;
  api->watch_new(api, sockets[0], AVAHI_WATCH_IN, recordWatch, &calls);
  const struct timeval soon = wallClockIn(1 * Second);
  api->timeout_new(api, &soon, recordTimeout, &calls);
  adapter.reset();
  EXPECT_EQ(0u, loop->pendingTimerCount());
  EXPECT_NE(std::string::npos, loop->description().find("installed I/O poll handlers   : 0\n"));
  send("z");
  loop->advanceTestClock(2 * Second);
  EXPECT_TRUE(calls.events.empty());
}

// ---- the real client on the adapter

class AvahiClientOnTheLoopTest : public DiscoveryTest {};

// Nothing iterates Avahi any more: with the virtual clock standing still, the client's traffic with
// the daemon runs on its socket alone, and an idle client leaves the loop without timers.
TEST_F(AvahiClientOnTheLoopTest, PublishesAndBrowsesWithTheClockStandingStill)
{
  ASSERT_TRUE(Error::succeeded(manager().start("testhost")));
  loop.advanceTestClock(8 * Second);
  ASSERT_TRUE(runLoopUntil(loop, [] { return manager().serviceRunning(); }, 10 * Second)) << logText();

  VdcHostPtr host(new VdcHost);
  host->setNetworkInterfaceForConnectivity("lo");
  host->setDescriptionTemplate("still clock");
  manager().advertise(host, false, 8080, 0);
  ASSERT_TRUE(runLoopUntil(loop, [] { return manager().publishState() == DiscoveryManager::established; },
    10 * Second)) << logText();

  std::vector<ServiceInfoPtr> found;
  ServiceBrowserPtr browser = manager().newServiceBrowser("_http._tcp", [&](ServiceInfoPtr info) {
    if (!info->disappeared) found.push_back(info);
  });
  ASSERT_TRUE(browser);
  ASSERT_TRUE(runLoopUntil(loop, [&] { return !found.empty(); }, 10 * Second)) << logText();
  EXPECT_EQ("still clock", found[0]->name);
  EXPECT_EQ(8080, found[0]->port);

  // once the answers are in, nothing is scheduled
  EXPECT_TRUE(runLoopUntil(loop, [&] { return loop.pendingTimerCount() == 0; }, 5 * Second))
    << loop.description();
}

} // namespace

} // namespace ruk
