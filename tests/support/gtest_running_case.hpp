#pragma once

// What the harness that names a hung or crashed case (gtest_running_case.cpp, linked into every test
// program) tells the program it is linked into.

#include <chrono>

namespace ruk {

/// When this process started, as ctest counts a test program's time: the harness's RUNNING lines come
/// at fractions of RUK_TEST_TIMEOUT from then.
std::chrono::steady_clock::time_point testProgramStart();

} // namespace ruk
