/*
 * Checks the waiting primitives: events, waits on several events, clock advises that set events,
 * and a worker thread that answers requests. Long timeouts serve as upper bounds for things that
 * should happen, while zero timeouts probe the current state without blocking. The worker test
 * depends on each request being answered before its thread returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dshow/event.h"
#include "dshow/system_clock.h"
#include "dshow/worker_thread.h"

namespace vidane::dshow {
namespace {

using std::chrono::milliseconds;

TEST(EventTest, AutomaticEventIsTakenByOneWait) {
  Event e;
  e.Set();
  EXPECT_TRUE(e.Wait(milliseconds(0)));
  EXPECT_FALSE(e.Wait(milliseconds(0)));
}

TEST(EventTest, ManualEventStaysSetUntilReset) {
  Event e(Event::ResetMode::kManual);
  e.Set();
  EXPECT_TRUE(e.Wait(milliseconds(0)));
  EXPECT_TRUE(e.IsSet());
  e.Reset();
  EXPECT_FALSE(e.Wait(milliseconds(0)));
}

TEST(EventTest, WaitForAnyReportsTheSignalledEvent) {
  Event a, b;
  Event* both[] = {&a, &b};
  // Neither event is set, so the wait runs out after 5 ms and gives -1 instead of an index.
  EXPECT_EQ(WaitForAny(both, milliseconds(5)), -1);
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(10));
    b.Set();
  });
  EXPECT_EQ(WaitForAny(both, kWaitForever), 1);
  setter.join();
  EXPECT_FALSE(b.IsSet());  // automatic: taken by the wait
  a.Set();
  b.Set();
  // Both are set, but one wait takes just one event: a goes first and b stays set for the next
  // call.
  EXPECT_EQ(WaitForAny(both, milliseconds(0)), 0);  // lowest index first
  EXPECT_EQ(WaitForAny(both, milliseconds(0)), 1);
}

TEST(SystemClockTest, AdvisesSetTheirEvents) {
  auto clock = SystemClock::Create();
  ReferenceTime now = 0;
  ASSERT_EQ(clock->GetTime(&now), com::S_OK);
  Event once, periodic, cancelled;
  std::uintptr_t c1 = 0, c2 = 0, c3 = 0;
  ASSERT_EQ(clock->AdviseTime(now, 5 * kUnitsPerMillisecond, &once, &c1), com::S_OK);
  ASSERT_EQ(clock->AdvisePeriodic(now, 2 * kUnitsPerMillisecond, &periodic, &c2), com::S_OK);
  // Ten seconds ahead, so it cannot come due before the Unadvise that follows.
  ASSERT_EQ(clock->AdviseTime(now, 10 * kUnitsPerSecond, &cancelled, &c3), com::S_OK);
  EXPECT_EQ(clock->Unadvise(c3), com::S_OK);
  EXPECT_TRUE(once.Wait(milliseconds(2000)));
  EXPECT_TRUE(periodic.Wait(milliseconds(2000)));
  EXPECT_TRUE(periodic.Wait(milliseconds(2000)));  // again: it repeats
  EXPECT_EQ(clock->Unadvise(c2), com::S_OK);
  EXPECT_FALSE(cancelled.IsSet());
  EXPECT_EQ(clock->Unadvise(c1), com::S_FALSE);  // a one-shot advise is gone once it fired
  EXPECT_EQ(clock->AdvisePeriodic(now, 0, &periodic, &c2), com::E_INVALIDARG);
}

TEST(WorkerThreadTest, RequestsStayPendingUntilAnswered) {
  WorkerThread worker;
  ASSERT_TRUE(worker.Create([&] {
    for (;;) {
      std::uint32_t r = worker.GetRequest();
      std::uint32_t again = 0;
      EXPECT_TRUE(worker.CheckRequest(&again));  // still pending until Reply
      EXPECT_EQ(again, r);
      EXPECT_TRUE(worker.RequestEvent().IsSet());
      // Reply releases the caller blocked in CallWorker, so it comes before the exit test. Request
      // 21 gives 42; request 0 gives 0 and then ends the thread.
      worker.Reply(static_cast<HRESULT>(r * 2));
      if (r == 0) return;
    }
  }));
  EXPECT_EQ(worker.CallWorker(21), 42);
  EXPECT_FALSE(worker.RequestEvent().IsSet());
  EXPECT_EQ(worker.CallWorker(0), 0);
  // The loop has already returned on request 0, so Close has no endless thread to wait for.
  worker.Close();
  EXPECT_EQ(worker.CallWorker(1), com::E_FAIL);  // nobody answers any more
}

}  // namespace
}  // namespace vidane::dshow
