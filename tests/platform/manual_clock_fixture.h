// Test helpers for time: a fixture with a ManualClock installed as the process clock for the
// length of each test, so that time-outs, pauses and timers move only when the test advances it,
// and a check that a wait lasts exactly its time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/clock.h"

namespace vidane::platform {

class ManualTimeTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  ScopedProcessClock installed_{clock_};
};

// Runs `wait` on a thread of its own and checks that it lasts `ms` of `clock`: it is still
// waiting after ms - 1, and over after ms.
inline void ExpectLastsExactly(ManualClock& clock, std::uint32_t ms,
                               const std::function<void()>& wait) {
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    wait();
    done = true;
  });
  clock.WaitForSleepers(1);
  clock.Advance(ms - 1);
  EXPECT_FALSE(done) << "ended before its time";
  clock.Advance(1);
  waiter.join();
}

}  // namespace vidane::platform
