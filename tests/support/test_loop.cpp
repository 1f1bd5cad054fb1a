#include "test_loop.hpp"

#include <algorithm>
#include <ctime>

namespace ruk {

namespace {

// Real time even while the test clock is on.
MicroSeconds realNow()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<MicroSeconds>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

constexpr MicroSeconds slice = 10 * MilliSecond;
constexpr MicroSeconds timerBudget = 100 * MilliSecond;

} // namespace

bool runLoopUntil(MainLoop& loop, std::function<bool()> done, MicroSeconds realTimeout)
{
  const MicroSeconds deadline = realNow() + realTimeout;
  while (true) {
    if (done()) return true;
    const MicroSeconds left = deadline - realNow();
    if (left <= 0) return false;
    const MicroSeconds next = loop.runDueTimers(timerBudget);
    loop.checkWait();
    if (done()) return true;
    MicroSeconds wait = std::min(left, slice);
    // on the real clock, wake for the next timer; virtual timers cannot come due while we wait
    if (next != 0 && !MainLoop::testClockActive()) wait = std::max<MicroSeconds>(0, std::min(wait, next - realNow()));
    loop.pollFileDescriptors(wait);
  }
}

bool runLoopAndTestClockUntil(MainLoop& loop, const std::function<bool()>& done)
{
  for (int i = 0; i < 400; i++) {
    if (runLoopUntil(loop, done, 50 * MilliSecond)) return true;
    loop.advanceTestClock(30 * MilliSecond);
  }
  return done();
}

} // namespace ruk
