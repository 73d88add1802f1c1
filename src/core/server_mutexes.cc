#include "core/server_mutexes.h"

#include "core/process_state.h"
#include "platform/clock.h"

namespace vidane::core {

// Ownership passes between this adapter and ServerLockGuard, whose own annotations are checked;
// the analysis cannot follow it through the LockMutex interface.
LockMutex::WaitOutcome ServerLockMutex::Wait(std::uint32_t timeout_ms) NO_THREAD_SAFETY_ANALYSIS {
  bool abandoned = false;
  if (!mutex_.TryAcquire(timeout_ms, &abandoned)) return WaitOutcome::kTimedOut;
  return abandoned ? WaitOutcome::kAbandoned : WaitOutcome::kAcquired;
}

void ServerLockMutex::Release() NO_THREAD_SAFETY_ANALYSIS { (void)mutex_.Release(); }

void PauseMutex::Pause(std::uint32_t ms) NO_THREAD_SAFETY_ANALYSIS {
  // Only the owner ever obtains it, and at once; give that extra hold straight back.
  if (mutex_.TryAcquire(ms)) (void)mutex_.Release();
}

ServerMutexes::ServerMutexes() {
  ProcessState& p = Process();
  p.server_lock.SetMutex(&server_lock_);
  p.pause_mutex.store(&pause_, std::memory_order_release);
}

ServerMutexes::~ServerMutexes() {
  ProcessState& p = Process();
  p.pause_mutex.store(nullptr, std::memory_order_release);
  p.server_lock.SetMutex(nullptr);
}

void PauseMs(std::uint32_t ms) {
  if (PauseMutex* m = Process().pause_mutex.load(std::memory_order_acquire)) {
    m->Pause(ms);
  } else {
    platform::Pause(ms);
  }
}

}  // namespace vidane::core
