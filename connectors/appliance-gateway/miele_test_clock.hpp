#pragma once

// Waiting for the fake gateway on the test clock.

#include <ctime>
#include <functional>

#include "rukutils/main_loop.hpp"
#include "test_loop.hpp"

namespace ruk {

/// Runs the loop until `done` holds (true) or `realLimit` of real time has passed (false), with the
/// test clock running `speed` times as fast as real time. The connector's deadlines count on the test
/// clock while the fake gateway delays its answers in real time: tied to real time rather than to the
/// number of loop cycles, the two relate as they would in the field, only sooner.
inline bool runLoopOnFastClock(MainLoop& loop, std::function<bool()> done, int speed, MicroSeconds realLimit)
{
  auto realNow = [] {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<MicroSeconds>(ts.tv_sec) * Second + ts.tv_nsec / 1000;
  };
  const MicroSeconds realStart = realNow();
  const MicroSeconds clockStart = MainLoop::now();
  return runLoopUntil(loop, [&] {
    if (done()) return true;
    const MicroSeconds behind = clockStart + speed * (realNow() - realStart) - MainLoop::now();
    if (behind > 0) loop.advanceTestClock(behind);
    return done();
  }, realLimit);
}

} // namespace ruk
