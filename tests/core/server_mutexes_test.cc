#include "core/server_mutexes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/process_state.h"
#include "platform/clock.h"

namespace vidane::core {
namespace {

class ServerMutexesTest : public ::testing::Test {
 protected:
  ServerMutexes mutexes_;  // installed in the process state for the test's life
  ServerLock& lock_ = Process().server_lock;
};

TEST_F(ServerMutexesTest, OwnerTakesItAgainAndKeepsItAfterTheInnerScope) {
  ServerLockGuard outer(lock_);
  outer.Acquire();
  ASSERT_TRUE(outer.owned());
  std::thread([&] {
    ServerLockGuard other(lock_);
    EXPECT_FALSE(other.TryAcquire());
  }).join();
  // Re-entry happens through calls (the analysis does not follow the held lock into them).
  [&] {
    ServerLockGuard inner(lock_);
    EXPECT_TRUE(inner.TryAcquire());
  }();
  std::thread([&] {
    ServerLockGuard other(lock_);
    EXPECT_FALSE(other.TryAcquire());  // still the outer scope's
  }).join();
}

TEST_F(ServerMutexesTest, AbandonedLockIsUsableAfterwards) {
  std::thread([&] {
    // The thread ends while it holds the mutex.
    ASSERT_EQ(lock_.Mutex()->Wait(0), LockMutex::WaitOutcome::kAcquired);
  }).join();
  {
    ServerLockGuard g(lock_);
    g.Acquire();  // the abandoned wait counts as failed, the next one succeeds
    EXPECT_TRUE(g.owned());
  }
  std::thread([&] {
    ServerLockGuard g(lock_);
    EXPECT_TRUE(g.TryAcquire());  // nothing was left held by this thread
  }).join();
}

TEST_F(ServerMutexesTest, AcquireGivesUpAfterTenPointFiveSecondsOfClockTime) {
  platform::ManualClock clock;
  platform::ScopedProcessClock use(clock);
  ServerLockGuard holder(lock_);
  holder.Acquire();
  std::atomic<bool> done{false}, owned{true};
  std::thread waiter([&] {
    ServerLockGuard g(lock_);
    g.Acquire();
    owned = g.owned();
    done = true;
  });
  std::uint64_t advanced = 0;
  for (int i = 0; i < 100000 && !done; ++i) {
    if (clock.SleeperCount() == 0) {
      std::this_thread::yield();
      continue;
    }
    clock.Advance(100);
    advanced += 100;
  }
  waiter.join();
  EXPECT_FALSE(owned);
  EXPECT_GE(advanced, 10500u);
}

TEST_F(ServerMutexesTest, PauseLastsItsTimeExceptOnTheOwnerThread) {
  platform::ManualClock clock(0, platform::ManualClock::PauseMode::kWaitForAdvance);
  platform::ScopedProcessClock use(clock);
  PauseMs(1000);  // this thread created PauseMutex: no pause
  std::atomic<bool> done{false};
  std::thread other([&] {
    PauseMs(1000);
    done = true;
  });
  clock.WaitForSleepers(1);
  clock.Advance(999);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  clock.Advance(1);
  other.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace vidane::core
