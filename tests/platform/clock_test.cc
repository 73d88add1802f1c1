/*
 * Checks 32-bit millisecond tick arithmetic, the real clock, the manual clock and the replacement
 * of the process-wide clock. The manual clock tests start just below the 32-bit limit, so that
 * waits run across the wrap.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "platform/manual_clock_fixture.h"

namespace vidane::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Unsigned subtraction is modulo 2^32, so 0x10 - 0xFFFFFFF0 gives 0x20: 16 ticks up to the wrap
// and 16 after it.
TEST(TicksBetweenTest, CountsAcrossTheWrap) {
  struct Case {
    std::uint32_t earlier, later, expected;
  };
  for (const Case& c : {Case{100, 250, 150}, Case{7, 7, 0}, Case{0xFFFFFFF0u, 0x10u, 0x20u},
                        Case{0xFFFFFFFFu, 0u, 1u}}) {
    EXPECT_EQ(TicksBetween(c.earlier, c.later), c.expected) << c.earlier << " -> " << c.later;
  }
}

TEST(RealClockTest, TickCountIsSystemUptimeNotProcessTime) {
  double uptime_s = 0;
  std::ifstream("/proc/uptime") >> uptime_s;
  ASSERT_GT(uptime_s, 0);
  // Going through 64 bits cuts a long uptime down modulo 2^32, as the tick count wraps; converting
  // an out-of-range double straight to 32 bits is undefined.
  const auto expected = static_cast<std::uint32_t>(static_cast<std::uint64_t>(uptime_s * 1000));
  const std::uint32_t tick = RealClock().TickCount();
  // Either reading may be the later one, and the difference taken the wrong way round is close to
  // 2^32, so the smaller of the two is the real distance.
  EXPECT_LT(std::min(TicksBetween(expected, tick), TicksBetween(tick, expected)), 2000u)
      << "uptime " << expected << " ms, tick count " << tick;
}

TEST(RealClockTest, PauseIsNotCutShortBySignals) {
  // SIGUSR1 would end the process by default. An empty handler without SA_RESTART lets it
  // interrupt a sleep instead.
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &previous), 0);
  std::atomic<bool> pausing{false};
  steady_clock::duration paused{};
  std::thread pauser([&] {
    pausing = true;
    auto begin = steady_clock::now();
    RealClock().Pause(100);
    paused = steady_clock::now() - begin;
  });
  while (!pausing) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) {
    pthread_kill(pauser.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(milliseconds(10));
  }
  pauser.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(paused, milliseconds(100));
}

TEST(ManualClockTest, PauseLastsUntilTheClockHasAdvancedByItsLength) {
  // The wrap comes after 64 ticks, so a pause of 100 ends at tick 36.
  ManualClock clock(0xFFFFFFC0u);  // the pause spans the wrap
  ExpectLastsExactly(clock, 100, [&] { clock.Pause(100); });
}

TEST(ManualClockTest, AdvancingPauseMovesTheClockAndReturns) {
  ManualClock clock(5, ManualClock::PauseMode::kAdvance);
  clock.Pause(250);
  EXPECT_EQ(clock.TickCount(), 255u);
}

TEST(ManualClockTest, WaitForTimesOutOnlyOnceItsTimeHasPassedAcrossTheWrap) {
  ManualClock clock(0xFFFFFF00u);
  Lock lock;
  std::condition_variable cv;
  bool result = true;
  ExpectLastsExactly(clock, 0x200, [&] {
    LockHolder holder(lock);
    result = clock.WaitFor(cv, lock, 0x200, [] { return false; });
  });
  EXPECT_FALSE(result);
  EXPECT_EQ(clock.SleeperCount(), 0);
}

TEST(ProcessClockTest, ScopedClockIsUsedThenPutBack) {
  Clock* real = &ProcessClock();
  {
    // Declared before the scoped installer, so the real clock is back in place before this one is
    // destroyed.
    ManualClock manual(1234);
    ScopedProcessClock installed(manual);
    EXPECT_EQ(TickCount(), 1234u);
  }
  EXPECT_EQ(&ProcessClock(), real);
}

}  // namespace
}  // namespace vidane::platform
