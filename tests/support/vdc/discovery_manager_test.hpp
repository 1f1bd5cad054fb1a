#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avahi_env.hpp"
#include "log_capture.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/main_loop.hpp"
#include "rukvdc/vdc_common/dnssd/discovery_manager.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"
#include "test_loop.hpp"

namespace ruk {

/// Base of the DNS-SD tests: the test clock, captured log lines, and the shared manager stopped (and
/// the environment's daemon started afresh) after each test. Runs only under tests/support/avahi_env.sh.
class DiscoveryTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(inAvahiEnv()) << "DNS-SD tests need a private avahi-daemon: run them under "
                                 "tests/support/avahi_env.sh -- <test program>";
  }

  void TearDown() override
  {
    // forget the publication, so that the next test in this process starts clean
    manager().advertise(VdcHostPtr(), false, 0, 0);
    manager().stop();
    if (inAvahiEnv()) {
      // A fresh daemon: the services that this test published linger in the old one's cache for a
      // while after their withdrawal, and would be reported to the next test in this process.
      EXPECT_TRUE(avahiDaemonControl("daemon-restart"));
    }
  }

  static DiscoveryManager& manager() { return DiscoveryManager::sharedDiscoveryManager(); }

  /// Runs the loop in real time, moving the test clock along in small steps so that Avahi's timeouts
  /// come due as well, until `done` holds or `realTimeout` has passed.
  bool pumpUntil(const std::function<bool()>& done, MicroSeconds realTimeout = 10 * Second)
  {
    return runLoopUntil(loop, [&] {
      loop.advanceTestClock(10 * MilliSecond);
      return done();
    }, realTimeout);
  }

  /// Starts the manager and lets the 8 s start delay pass until the client runs.
  void startClient()
  {
    ASSERT_TRUE(Error::succeeded(manager().start("testhost")));
    loop.advanceTestClock(8 * Second);
    ASSERT_TRUE(pumpUntil([] { return manager().serviceRunning(); })) << logText();
  }

  size_t countLines(int level, const std::string& text) const
  {
    return static_cast<size_t>(log.count(level, text));
  }

  std::string logText() const { return "log:\n" + log.text(); }

  LogCapture log;
  MainLoop& loop = MainLoop::forCurrentThread();
  ScopedTestClock testClock;
};

} // namespace ruk
