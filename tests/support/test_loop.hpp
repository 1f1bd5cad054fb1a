#pragma once

#include <functional>

#include "rukutils/main_loop.hpp"

namespace ruk {

/// Runs the loop's cycle (due timers, child waits, descriptors) until `done` returns true or
/// `realTimeout` of real time has passed; true when `done` held. Never blocks longer than about 10 ms at
/// once, so it cannot hang. For tests with real sockets, pipes, child processes and threads; with the
/// test clock on, only timers already due on the virtual clock run (advance it with advanceTestClock).
bool runLoopUntil(MainLoop& loop, std::function<bool()> done, MicroSeconds realTimeout);

/// Runs the loop for real (answers of peers) and moves the test clock on by 30 ms whenever 50 ms of real
/// time pass without `done` holding, for at most 400 such steps (20 s of real time, 12 s of test clock);
/// true when `done` held. For cases whose timers run on the test clock while a peer answers for real.
bool runLoopAndTestClockUntil(MainLoop& loop, const std::function<bool()>& done);

/// Switches the process to the test clock for its lifetime, then back to the real clock.
class ScopedTestClock
{
public:
  explicit ScopedTestClock(MicroSeconds start = 1000 * Second) { MainLoop::useTestClock(start); }
  ~ScopedTestClock() { MainLoop::useRealClock(); }

  ScopedTestClock(const ScopedTestClock&) = delete;
  ScopedTestClock& operator=(const ScopedTestClock&) = delete;
};

} // namespace ruk
