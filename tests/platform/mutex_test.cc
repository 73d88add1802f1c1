/*
 * Checks RecursiveMutex and CriticalSection: re-entry by the owner, refusal of others, time-outs,
 * and what happens when an owner ends while still holding the mutex. Ownership belongs to a
 * thread, so probes from outside run on a thread of their own and are joined before their result
 * is read. The tests with timed waits use a manual clock, so they do not depend on real delays.
 */
#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/event.h"
#include "platform/manual_clock_fixture.h"
#include "platform/thread.h"

namespace vidane::platform {
namespace {

// Runs `f` on a thread of its own and waits for it.
void OnOtherThread(const std::function<void()>& f) { std::thread(f).join(); }

// Asks from a fresh thread because the owner itself would always succeed. The zero time-out keeps
// it from blocking, and a mutex it does take is released again, so the caller finds it unchanged.
bool OtherThreadCanTake(RecursiveMutex& m) {
  bool taken = false;
  OnOtherThread([&]() NO_THREAD_SAFETY_ANALYSIS {
    taken = m.TryAcquire(0);
    if (taken) {
      EXPECT_TRUE(m.Release().ok());
    }
  });
  return taken;
}

// The analysis does not model re-entry, hence the opt-out for these bodies.
TEST(RecursiveMutexTest, OwnerTakesItAgainAndMustReleaseAsOften) {
  RecursiveMutex m;
  [&]() NO_THREAD_SAFETY_ANALYSIS {
    m.Acquire();
    ASSERT_TRUE(m.TryAcquire(0));
    ASSERT_TRUE(m.TryAcquire(100)) << "the owner never waits";
    EXPECT_EQ(m.Owner(), CurrentThreadId());
    EXPECT_EQ(m.RecursionCount(), 3u);
    EXPECT_FALSE(OtherThreadCanTake(m));

    // Three acquires need three releases: these two bring the count from 3 to 1, and the mutex
    // stays closed to others until the last one.
    EXPECT_TRUE(m.Release().ok());
    EXPECT_TRUE(m.Release().ok());
    EXPECT_FALSE(OtherThreadCanTake(m)) << "still held once";
    EXPECT_TRUE(m.Release().ok());
  }();
  EXPECT_EQ(m.Owner(), 0u);
  EXPECT_TRUE(OtherThreadCanTake(m));
}

TEST(RecursiveMutexTest, InitiallyOwnedBelongsToItsCreator) {
  RecursiveMutex m(/*initially_owned=*/true);
  EXPECT_EQ(m.Owner(), CurrentThreadId());
  EXPECT_EQ(m.RecursionCount(), 1u);
  EXPECT_FALSE(OtherThreadCanTake(m));
  [&]() NO_THREAD_SAFETY_ANALYSIS { EXPECT_TRUE(m.Release().ok()); }();
  EXPECT_TRUE(OtherThreadCanTake(m));
}

TEST(RecursiveMutexTest, ReleaseByNonOwnerIsRefusedAndChangesNothing) {
  RecursiveMutex m;
  [&]() NO_THREAD_SAFETY_ANALYSIS {
    Status free_release = m.Release();
    EXPECT_FALSE(free_release.ok()) << "nobody owns it";

    m.Acquire();
    Status foreign_release;
    OnOtherThread([&]() NO_THREAD_SAFETY_ANALYSIS { foreign_release = m.Release(); });
    ASSERT_FALSE(foreign_release.ok());
    // A foreign release fails with EPERM and must leave both owner and count alone, or another
    // thread could end the owner's hold.
    EXPECT_EQ(foreign_release.error().code, EPERM);
    EXPECT_EQ(m.Owner(), CurrentThreadId());
    EXPECT_EQ(m.RecursionCount(), 1u);
    EXPECT_TRUE(m.Release().ok());
  }();
}

// The owner ends without releasing, on a Thread or on any other thread: the next taker owns the
// mutex and hears that it was abandoned; after that it is an ordinary mutex again.
TEST(RecursiveMutexTest, OwnerEndingAbandonsItToTheNextTaker) {
  using Runner = std::function<void(std::function<void()>)>;
  // A Thread runs its body only after Resume. Waiting on the Thread object stands in for a join
  // here.
  const Runner platform_thread = [](std::function<void()> body) {
    auto thread = Thread::Create(std::move(body));
    ASSERT_TRUE(thread.ok());
    (*thread)->Resume();
    EXPECT_TRUE(WaitOne(**thread, kInfinite).signalled());
  };
  const Runner std_thread = [](std::function<void()> body) { std::thread(body).join(); };

  for (const Runner& run : {platform_thread, std_thread}) {
    RecursiveMutex m;
    // Acquired twice so that the test can tell whether ending drops the whole count: the next
    // taker must start at 1, not 3.
    run([&]() NO_THREAD_SAFETY_ANALYSIS {
      m.Acquire();
      m.Acquire();
    });
    // Read as soon as the run is over, so the ended thread must have given up its mutexes by the
    // time its end can be seen.
    EXPECT_EQ(m.Owner(), 0u);
    // The wait both takes the mutex and reports the abandonment. The 0 in the result is the index
    // of the object waited for.
    EXPECT_EQ(WaitOne(m, 0), WaitResult::Abandoned(0));
    EXPECT_EQ(m.Owner(), CurrentThreadId());
    EXPECT_EQ(m.RecursionCount(), 1u);
    [&]() NO_THREAD_SAFETY_ANALYSIS {
      EXPECT_TRUE(m.Release().ok());
      // Starts as true so that the check below passes only if TryAcquire writes false.
      bool abandoned = true;
      ASSERT_TRUE(m.TryAcquire(0, &abandoned));
      EXPECT_FALSE(abandoned) << "reported once only";
      EXPECT_TRUE(m.Release().ok());
    }();
  }
}

using RecursiveMutexWaitTest = ManualTimeTest;

TEST_F(RecursiveMutexWaitTest, BlockedWaiterWakesWithTheAbandonedMutex) {
  RecursiveMutex m;
  Event owned(EventReset::kManual, false);
  Event finish(EventReset::kManual, false);
  auto owner = Thread::Create([&]() NO_THREAD_SAFETY_ANALYSIS {
    m.Acquire();
    owned.Set();
    WaitOne(finish, kInfinite);
  });
  ASSERT_TRUE(owner.ok());
  (*owner)->Resume();
  // Makes sure the owner holds the mutex before the waiter starts. Otherwise the waiter could take
  // it free and never see it abandoned.
  ASSERT_TRUE(WaitOne(owned, kInfinite).signalled());

  Event unrelated(EventReset::kAuto, false);
  WaitResult result;
  std::thread waiter([&] {
    // The manual clock is not advanced in this test, so the 5000 ms cannot run out and only the
    // abandoned mutex can end the wait.
    result = WaitAny({&unrelated, &m}, 5000);
    if (result.abandoned()) {
      // Checked on the waiter's own thread, since that is the one that must now own the mutex.
      EXPECT_EQ(m.Owner(), CurrentThreadId());
    }
  });
  clock_.WaitForSleepers(2);  // the owner waits for `finish`, the waiter for the mutex
  finish.Set();
  waiter.join();
  // Index 1, because the mutex stands second in the list, after `unrelated`.
  EXPECT_EQ(result, WaitResult::Abandoned(1));
}

TEST_F(RecursiveMutexWaitTest, TimedAcquireGivesUpWhenItsTimeHasPassed) {
  // A mutex its owner never releases serves as a pause that nothing cuts short.
  RecursiveMutex never_released(/*initially_owned=*/true);
  bool taken = true;
  // The wait runs on another thread, so the owner's right to re-enter does not apply. It must
  // still be waiting at 499 ms and give up at 500.
  ExpectLastsExactly(clock_, 500,
                     [&]() NO_THREAD_SAFETY_ANALYSIS { taken = never_released.TryAcquire(500); });
  EXPECT_FALSE(taken);
  [&]() NO_THREAD_SAFETY_ANALYSIS { EXPECT_TRUE(never_released.Release().ok()); }();
}

TEST(CriticalSectionTest, HolderEntersAgainOthersWait) {
  CriticalSection section;
  auto other_can_enter = [&] {
    bool entered = false;
    OnOtherThread([&]() NO_THREAD_SAFETY_ANALYSIS {
      entered = section.TryEnter();
      if (entered) section.Leave();
    });
    return entered;
  };
  [&]() NO_THREAD_SAFETY_ANALYSIS {
    CriticalSectionHolder outer(section);
    {
      // Leaving this inner scope undoes one entry only, so the section stays held until `outer`
      // ends.
      CriticalSectionHolder inner(section);
      EXPECT_FALSE(other_can_enter());
    }
    EXPECT_FALSE(other_can_enter()) << "still held by the outer scope";
  }();
  EXPECT_TRUE(other_can_enter());
}

}  // namespace
}  // namespace vidane::platform
