/*
 * Checks how ServerLockGuard takes and gives back the mutex behind a ServerLock. ScriptedMutex
 * answers waits from a queue and records time-outs and releases, so a test can compare the whole
 * schedule without waiting. SetMutex takes a plain pointer, so the tests declare the mutex before
 * the lock.
 */
#include "core/server_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

namespace vidane::core {
namespace {

using Outcome = LockMutex::WaitOutcome;

// A mutex whose waits answer from a script and record their time-outs, so the 10.5 s schedule is
// checked without waiting for it.
class ScriptedMutex : public LockMutex {
 public:
  Outcome Wait(std::uint32_t timeout_ms) override {
    // Recorded before the hook runs, so the hook's argument counts the present wait and starts at
    // 1.
    waits.push_back(timeout_ms);
    if (on_wait) on_wait(waits.size());
    // An empty script means that waits keep timing out, so the give-up test needs none.
    if (script.empty()) return Outcome::kTimedOut;
    Outcome o = script.front();
    script.pop_front();
    return o;
  }
  void Release() override { ++releases; }

  std::deque<Outcome> script;
  std::vector<std::uint32_t> waits;
  int releases = 0;
  std::function<void(std::size_t)> on_wait;
};

TEST(ServerLock, WithoutMutexNothingIsOwned) {
  ServerLock lock;
  {
    ServerLockGuard g(lock);
    g.Acquire();
    EXPECT_FALSE(g.owned());
  }
  ServerLockGuard t(lock);
  EXPECT_FALSE(t.TryAcquire());
}

TEST(ServerLock, AcquireGivesUpAfterTenPointFiveSeconds) {
  ScriptedMutex m;
  ServerLock lock;
  lock.SetMutex(&m);
  {
    ServerLockGuard g(lock);
    g.Acquire();
    EXPECT_FALSE(g.owned());
  }
  // One wait of 500 ms and ten of 1000 ms make 10500 ms in eleven waits.
  std::vector<std::uint32_t> expected{500};
  expected.insert(expected.end(), 10, 1000);
  EXPECT_EQ(m.waits, expected);
  // A guard that never became owner must not release.
  EXPECT_EQ(m.releases, 0);
}

TEST(ServerLock, AcquireSucceedsOnALaterWaitAndReleasesOnce) {
  ScriptedMutex m;
  m.script = {Outcome::kTimedOut, Outcome::kTimedOut, Outcome::kAcquired};
  ServerLock lock;
  lock.SetMutex(&m);
  {
    ServerLockGuard g(lock);
    g.Acquire();
    EXPECT_TRUE(g.owned());
  }
  EXPECT_EQ(m.waits, (std::vector<std::uint32_t>{500, 1000, 1000}));
  EXPECT_EQ(m.releases, 1);
}

TEST(ServerLock, HandleClosedWhileWaitingEndsTheAcquire) {
  ScriptedMutex m;
  ServerLock lock;
  lock.SetMutex(&m);
  m.on_wait = [&](std::size_t n) {
    // Withdraws the mutex during the third wait. That wait times out, and Acquire then stops
    // instead of using its eight remaining waits.
    if (n == 3) lock.SetMutex(nullptr);
  };
  ServerLockGuard g(lock);
  g.Acquire();
  EXPECT_FALSE(g.owned());
  EXPECT_EQ(m.waits.size(), 3u);
}

TEST(ServerLock, AbandonedCountsAsFailedAndHandsOwnershipBack) {
  ScriptedMutex m;
  // An abandoned wait still makes the caller the owner, so that ownership must be released before
  // waiting again.
  m.script = {Outcome::kAbandoned, Outcome::kAcquired};
  ServerLock lock;
  lock.SetMutex(&m);
  {
    ServerLockGuard g(lock);
    g.Acquire();
    EXPECT_TRUE(g.owned());
    EXPECT_EQ(m.releases, 1);  // the abandoned ownership went back at once
  }
  EXPECT_EQ(m.releases, 2);
  EXPECT_EQ(m.waits, (std::vector<std::uint32_t>{500, 1000}));

  m.script = {Outcome::kAbandoned};
  {
    ServerLockGuard t(lock);
    EXPECT_FALSE(t.TryAcquire());
  }
  // Two releases came from the first guard, and the third is TryAcquire handing back the abandoned
  // ownership.
  EXPECT_EQ(m.releases, 3);
}

TEST(ServerLock, TryAcquireIsOneMillisecondWait) {
  ScriptedMutex m;
  m.script = {Outcome::kAcquired};
  ServerLock lock;
  lock.SetMutex(&m);
  {
    ServerLockGuard g(lock);
    EXPECT_TRUE(g.TryAcquire());
  }
  EXPECT_EQ(m.waits, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(m.releases, 1);
}

TEST(ServerLock, EarlyReleaseLeavesNothingForScopeEnd) {
  ScriptedMutex m;
  m.script = {Outcome::kAcquired};
  ServerLock lock;
  lock.SetMutex(&m);
  {
    ServerLockGuard g(lock);
    g.Acquire();
    // Ends ownership, so the guard's destructor does not release a second time.
    g.Release();
    EXPECT_FALSE(g.owned());
  }
  EXPECT_EQ(m.releases, 1);
}

}  // namespace
}  // namespace vidane::core
