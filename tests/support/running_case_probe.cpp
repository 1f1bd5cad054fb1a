// A GoogleTest program whose cases end their program in each of the ways that
// gtest_running_case.cpp names: it hangs, dies of a signal, of a sanitizer's report, or leaks; and
// one that passes only after the harness has named it, so that a hang after it must be told apart.
// Run only by gtest_running_case_test.py, which picks the cases with GTEST_FILTER; run whole, it
// hangs.

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "gtest_running_case.hpp"

namespace {

// Through a volatile pointer, so that no optimiser drops the allocation or the faulty read.
int* volatile heapBlock = nullptr;

[[gnu::noinline]] void allocateAndForget()
{
  heapBlock = new int[64];
  heapBlock = nullptr;
}

TEST(RunningCaseProbe, Passes)
{
  EXPECT_EQ(2, 1 + 1);
}

TEST(RunningCaseProbe, FailsAnExpectation)
{
  EXPECT_EQ(3, 1 + 1);
}

// Ends at five eighths of the time ctest allows the program, on the harness's own clock: midway
// between the harness's first RUNNING line (at a half) and its second (at three quarters). Before
// Hangs, which then runs past that line.
TEST(RunningCaseProbe, PassesLate)
{
  const char* timeout = getenv("RUK_TEST_TIMEOUT");
  ASSERT_NE(nullptr, timeout);
  std::this_thread::sleep_until(ruk::testProgramStart() + std::chrono::milliseconds(atoll(timeout) * 5000 / 8));
}

TEST(RunningCaseProbe, Hangs)
{
  // until ctest kills the program at its timeout
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(RunningCaseProbe, Aborts)
{
  std::abort();
}

TEST(RunningCaseProbe, ReadsFreedMemory)
{
  heapBlock = new int[64];
  delete[] heapBlock;
  EXPECT_NE(-1, heapBlock[3]);
}

TEST(RunningCaseProbe, Leaks)
{
  allocateAndForget();
}

// last, so that a harness which named the last case to run, not the one at fault, is caught
TEST(RunningCaseProbe, PassesAgain)
{
  EXPECT_EQ(4, 2 * 2);
}

// Its cases pass; what ends the program comes after them, where no case is to blame.
class RunningCaseProbeTeardown : public ::testing::Test
{
protected:
  static void TearDownTestSuite() { std::abort(); }
};

TEST_F(RunningCaseProbeTeardown, Passes) {}

} // namespace
