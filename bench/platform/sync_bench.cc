// Costs of the synchronisation objects: waking a waiter on another thread, and taking and
// releasing a mutex without contention (the path every server lock takes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/mutex.h"

namespace vidane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Time from Set on this thread to the return of the waiter's WaitOne on another. Reported per
// iteration (manual time), with the median and 99th percentile as counters.
void BM_EventSetWakesWaiter(benchmark::State& state) {
  Event ping(EventReset::kAuto, false);
  Event pong(EventReset::kAuto, false);
  std::atomic<bool> stop{false};
  std::atomic<Clock::rep> woke_at{0};
  std::thread waiter([&] {
    for (;;) {
      WaitOne(ping, kInfinite);
      woke_at.store(Clock::now().time_since_epoch().count());
      if (stop) return;
      pong.Set();
    }
  });
  std::vector<double> latencies;
  for (auto _ : state) {
    const Clock::rep set_at = Clock::now().time_since_epoch().count();
    ping.Set();
    WaitOne(pong, kInfinite);
    double seconds =
        std::chrono::duration<double>(Clock::duration(woke_at.load() - set_at)).count();
    latencies.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  stop = true;
  ping.Set();
  waiter.join();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["median_us"] = latencies[latencies.size() / 2] * 1e6;
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100] * 1e6;
  }
}
BENCHMARK(BM_EventSetWakesWaiter)->UseManualTime();

void BM_RecursiveMutexAcquireRelease(benchmark::State& state) {
  RecursiveMutex m;
  for (auto _ : state) {
    m.Acquire();
    benchmark::DoNotOptimize(m.Release());
  }
}
BENCHMARK(BM_RecursiveMutexAcquireRelease);

void BM_RecursiveMutexTimedAcquireRelease(benchmark::State& state) {
  RecursiveMutex m;
  for (auto _ : state) {
    if (m.TryAcquire(500)) benchmark::DoNotOptimize(m.Release());
  }
}
BENCHMARK(BM_RecursiveMutexTimedAcquireRelease);

// Taking it again while held: the nested acquisitions of the server lock.
void BM_RecursiveMutexReentry(benchmark::State& state) NO_THREAD_SAFETY_ANALYSIS {
  RecursiveMutex m;
  m.Acquire();
  for (auto _ : state) {
    m.Acquire();
    benchmark::DoNotOptimize(m.Release());
  }
  (void)m.Release();
}
BENCHMARK(BM_RecursiveMutexReentry);

void BM_CriticalSectionEnterLeave(benchmark::State& state) {
  CriticalSection section;
  for (auto _ : state) {
    CriticalSectionHolder holder(section);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CriticalSectionEnterLeave);

// Set with nobody waiting, then a zero time-out wait that takes it.
void BM_EventSetThenTake(benchmark::State& state) {
  Event event(EventReset::kAuto, false);
  for (auto _ : state) {
    event.Set();
    benchmark::DoNotOptimize(WaitOne(event, 0));
  }
}
BENCHMARK(BM_EventSetThenTake);

}  // namespace
}  // namespace vidane::platform
