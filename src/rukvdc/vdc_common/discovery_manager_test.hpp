#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avahi_env.hpp"
#include "discovery_manager.hpp"
#include "logger.hpp"
#include "main_loop.hpp"
#include "test_loop.hpp"

namespace ruk {

/// Base of the DNS-SD tests: the test clock, captured log lines, and the shared manager stopped (and
/// the environment's daemon running) again after each test. Runs only under tests/support/avahi_env.sh.
class DiscoveryTest : public ::testing::Test
{
protected:
  struct LogLine
  {
    int level;
    std::string text;
  };

  void SetUp() override
  {
    ASSERT_TRUE(inAvahiEnv()) << "DNS-SD tests need a private avahi-daemon: run them under "
                                 "tests/support/avahi_env.sh -- <test program>";
    theLogger.setLogLevel(LOG_DEBUG_LVL);
    theLogger.setLogHandler(&DiscoveryTest::captureLine, this);
  }

  void TearDown() override
  {
    // forget the publication, so that the next test in this process starts clean
    manager().advertise(VdcHostPtr(), false, 0, 0);
    manager().stop();
    theLogger.setLogHandler(nullptr, nullptr);
    if (inAvahiEnv()) {
      EXPECT_TRUE(avahiDaemonControl("daemon-start"));
    }
  }

  static DiscoveryManager& manager() { return DiscoveryManager::sharedDiscoveryManager(); }

  /// Runs the loop in real time, moving the test clock along in small steps so that the manager's
  /// poll timer keeps Avahi's I/O going, until `done` holds or `realTimeout` has passed.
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
    ASSERT_FALSE(manager().start("testhost"));
    loop.advanceTestClock(8 * Second);
    ASSERT_TRUE(pumpUntil([] { return manager().serviceRunning(); })) << logText();
  }

  size_t countLines(int level, const std::string& text) const
  {
    size_t count = 0;
    for (const LogLine& line : lines) {
      if (line.level == level && line.text.find(text) != std::string::npos) count++;
    }
    return count;
  }

  std::string logText() const
  {
    std::string text = "log:\n";
    for (const LogLine& line : lines) text += "  [" + std::to_string(line.level) + "] " + line.text + "\n";
    return text;
  }

  MainLoop& loop = MainLoop::forCurrentThread();
  ScopedTestClock testClock;
  std::vector<LogLine> lines;

private:
  static void captureLine(void* context, int level, const char*, const char* line)
  {
    static_cast<DiscoveryTest*>(context)->lines.push_back({ level, line });
  }
};

} // namespace ruk
