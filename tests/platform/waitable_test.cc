/*
 * Checks waits on events: which object a wait reports, what it consumes and when it times out. The
 * table of ready cases polls with a zero time-out, the clock fixture drives a blocked and a timed
 * wait through clock_, and one last test measures against real time. A WaitResult is either
 * signalled with an index, timed out or failed.
 */
#include "platform/waitable.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/event.h"
#include "platform/manual_clock_fixture.h"

namespace vidane::platform {
namespace {

TEST(WaitAnyTest, FailsWithNothingToWaitOn) {
  Event event(EventReset::kManual, true);
  // A wait on nothing could never be signalled, so with kInfinite it has to fail rather than
  // block.
  EXPECT_TRUE(WaitAny(std::span<Waitable* const>(), kInfinite).failed());
  EXPECT_TRUE(WaitAny({&event, nullptr}, kInfinite).failed());
  EXPECT_TRUE(event.IsSet());
}

// Several ready auto-reset events: the lowest index is returned and only that one is consumed.
TEST(WaitAnyTest, LowestReadyIndexWinsAndOnlyItIsTaken) {
  struct Case {
    std::array<bool, 3> set;
    WaitResult expected;
  };
  for (const Case& c : {Case{{false, true, true}, WaitResult::Signalled(1)},
                        Case{{true, true, true}, WaitResult::Signalled(0)},
                        Case{{false, false, true}, WaitResult::Signalled(2)},
                        Case{{false, false, false}, WaitResult::TimedOut()}}) {
    SCOPED_TRACE(testing::Message() << "set: " << c.set[0] << c.set[1] << c.set[2]);
    Event e0(EventReset::kAuto, c.set[0]);
    Event e1(EventReset::kAuto, c.set[1]);
    Event e2(EventReset::kAuto, c.set[2]);
    std::array<Waitable*, 3> objects{&e0, &e1, &e2};
    EXPECT_EQ(WaitAny(objects, 0), c.expected);
    std::array<bool, 3> left = c.set;
    // With 0, 1, 1 set the result is index 1, so only e1 is cleared and 0, 0, 1 is left; a
    // time-out changes nothing.
    if (c.expected.signalled()) left[c.expected.index] = false;
    EXPECT_EQ((std::array<bool, 3>{e0.IsSet(), e1.IsSet(), e2.IsSet()}), left);
  }
}

using WaitAnyClockTest = ManualTimeTest;

TEST_F(WaitAnyClockTest, BlockedWaitWakesForTheObjectThatIsSet) {
  Event e0(EventReset::kAuto, false);
  Event e1(EventReset::kAuto, false);
  WaitResult result;
  std::thread waiter([&] { result = WaitAny({&e0, &e1}, 1000); });
  // Set has to come after the waiter sleeps on the clock, or the wait would find e1 ready and
  // never block.
  clock_.WaitForSleepers(1);
  e1.Set();
  waiter.join();
  EXPECT_EQ(result, WaitResult::Signalled(1));
  EXPECT_FALSE(e1.IsSet());
}

TEST_F(WaitAnyClockTest, TimedWaitEndsExactlyWhenItsTimeHasPassed) {
  Event never(EventReset::kManual, false);
  WaitResult result;
  ExpectLastsExactly(clock_, 500, [&] { result = WaitOne(never, 500); });
  EXPECT_EQ(result, WaitResult::TimedOut());
}

TEST(WaitAnyRealTimeTest, TimedWaitLastsItsTimeOut) {
  Event never(EventReset::kManual, false);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitOne(never, 30).timed_out());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace vidane::platform
