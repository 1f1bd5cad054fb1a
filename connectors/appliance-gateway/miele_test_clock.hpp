#pragma once

// Waiting for the fake gateway on the test clock.

#include <ctime>
#include <functional>

#include "fake_gateway.hpp"
#include "rukutils/main_loop.hpp"
#include "test_loop.hpp"

namespace ruk {

/// Whether the fake gateway holds a request back on purpose now: one hanging, or trickling its body.
/// Not one it merely delays, which answers by itself. Asking is a request to the fake.
inline bool gatewayStalls(FakeGateway& gateway)
{
  JsonObjectPtr stats = gateway.control("GET", "/stats");
  JsonObjectPtr stalled = stats ? stats->get("stalled") : JsonObjectPtr();
  return stalled && stalled->int32Value() > 0;
}

/// Runs the loop until `done` holds (true) or `realLimit` of real time has passed (false). The
/// connector's request deadlines count on the test clock while the fake gateway answers in real time:
/// the clock moves on by 100 ms at a time while `deadlinesMayPass` holds (no request is out, or the
/// gateway holds it back on purpose), and otherwise creeps by 1 ms, for the HTTP client's own short
/// waits. Either step comes once per 10 ms of real time at most: a creeping clock needs ten times a
/// deadline in real time to reach it, longer than any wait here, so no request's deadline passes while
/// the gateway answers, however slowly a busy machine lets it. `deadlinesMayPass` is asked as seldom,
/// so it may ask the fake gateway (gatewayStalls) without flooding it.
inline bool runLoopOnGatewayClock(MainLoop& loop, const std::function<bool()>& done,
  const std::function<bool()>& deadlinesMayPass, MicroSeconds realLimit)
{
  auto realNow = [] {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<MicroSeconds>(ts.tv_sec) * Second + ts.tv_nsec / 1000;
  };
  MicroSeconds steppedAt = 0;
  return runLoopUntil(loop, [&] {
    if (done()) return true;
    const MicroSeconds now = realNow();
    if (now - steppedAt < 10 * MilliSecond) return false;
    steppedAt = now;
    loop.advanceTestClock(deadlinesMayPass() ? 100 * MilliSecond : MilliSecond);
    return done();
  }, realLimit);
}

/// For `deadlinesMayPass`: the clock only creeps, and the case moves it on itself where a deadline is to
/// pass.
inline bool noDeadlineMayPass() { return false; }

} // namespace ruk
