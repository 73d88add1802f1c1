/*
 * Checks that OneShotTimers runs each callback once, in due order, and not at all after a cancel
 * or destruction. Time moves only when a test advances the manual clock, but callbacks may run on
 * another thread, so tests wait for the recorded names before comparing them. One last test uses
 * real time.
 */
#include "platform/one_shot_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/event.h"
#include "platform/manual_clock_fixture.h"

namespace vidane::platform {
namespace {

class OneShotTimersTest : public ManualTimeTest {
 protected:
  void SetUp() override {
    auto created = OneShotTimers::Create();
    ASSERT_TRUE(created.ok()) << created.error().message;
    timers_ = std::move(created.value());
  }

  // A callback that records its name and sets `fired_`.
  std::function<void()> Record(char name) {
    return [this, name] {
      {
        LockHolder holder(lock_);
        // Recorded before the event is set, so a woken waiter finds the name already there.
        order_.push_back(name);
      }
      fired_.Set();
    };
  }
  std::string Order() {
    LockHolder holder(lock_);
    return order_;
  }
  // Waits until `count` callbacks have run (sets of `fired_` may merge, the record does not).
  void WaitForFired(std::size_t count) {
    while (Order().size() < count) ASSERT_TRUE(WaitOne(fired_, kInfinite).signalled());
  }

  Lock lock_;
  std::string order_ GUARDED_BY(lock_);
  Event fired_{EventReset::kAuto, false};
  // Declared last and so destroyed first, while the lock, record and event that callbacks use
  // still exist.
  std::unique_ptr<OneShotTimers> timers_;
};

TEST_F(OneShotTimersTest, FiresOnceWhenItsDelayHasPassed) {
  TimerId id = timers_->Start(1000, Record('a'));
  EXPECT_NE(id, 0u);
  clock_.Advance(999);
  EXPECT_EQ(Order(), "");
  clock_.Advance(1);
  WaitForFired(1);
  // Goes far past the due time to show that the timer does not repeat.
  clock_.Advance(5000);
  EXPECT_EQ(Order(), "a");
  EXPECT_EQ(timers_->PendingCount(), 0u);
  EXPECT_FALSE(timers_->Cancel(id)) << "already fired";
}

TEST_F(OneShotTimersTest, FireInOrderOfDueTimeThenOfStart) {
  // Started first but due last, so start order alone would give "cab". The two timers due at 1000
  // are told apart by their start.
  timers_->Start(1500, Record('c'));
  timers_->Start(1000, Record('a'));
  timers_->Start(1000, Record('b'));
  clock_.Advance(1500);
  WaitForFired(3);
  EXPECT_EQ(Order(), "abc");
}

TEST_F(OneShotTimersTest, CancelledTimerNeverFires) {
  TimerId cancelled = timers_->Start(1000, Record('x'));
  timers_->Start(1500, Record('k'));
  EXPECT_TRUE(timers_->Cancel(cancelled));
  EXPECT_FALSE(timers_->Cancel(cancelled));
  EXPECT_FALSE(timers_->Cancel(cancelled + 100)) << "unknown id";
  clock_.Advance(2000);
  // 'k' is due after 'x', so once it has run, a timer 'x' that was still alive would have run
  // before it.
  WaitForFired(1);
  clock_.Advance(1000);
  EXPECT_EQ(Order(), "k");
}

TEST_F(OneShotTimersTest, DestructionDropsPendingTimers) {
  timers_->Start(1000, Record('x'));
  EXPECT_EQ(timers_->PendingCount(), 1u);
  timers_.reset();
  clock_.Advance(2000);
  EXPECT_EQ(Order(), "");
}

// Uses no manual clock, so this also covers the wake-up by real time.
TEST(OneShotTimersRealTimeTest, ShortTimerFires) {
  auto timers = OneShotTimers::Create();
  ASSERT_TRUE(timers.ok());
  Event fired(EventReset::kManual, false);
  (*timers)->Start(10, [&] { fired.Set(); });
  EXPECT_TRUE(WaitOne(fired, kInfinite).signalled());
}

}  // namespace
}  // namespace vidane::platform
