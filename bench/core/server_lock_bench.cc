#include <benchmark/benchmark.h>

#include "core/process_state.h"
#include "core/server_mutexes.h"

namespace vidane::core {
namespace {

// Uncontended Acquire and release: the path every command takes.
void BM_ServerLockAcquireRelease(benchmark::State& state) {
  ServerMutexes mutexes;
  ServerLock& lock = Process().server_lock;
  for (auto _ : state) {
    ServerLockGuard guard(lock);
    guard.Acquire();
    benchmark::DoNotOptimize(guard.owned());
  }
}
BENCHMARK(BM_ServerLockAcquireRelease);

// TryAcquire, as the frame callback and the periodic work take it.
void BM_ServerLockTryAcquireRelease(benchmark::State& state) {
  ServerMutexes mutexes;
  ServerLock& lock = Process().server_lock;
  for (auto _ : state) {
    ServerLockGuard guard(lock);
    benchmark::DoNotOptimize(guard.TryAcquire());
  }
}
BENCHMARK(BM_ServerLockTryAcquireRelease);

}  // namespace
}  // namespace vidane::core
