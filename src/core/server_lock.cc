#include "core/server_lock.h"

namespace vidane::core {

namespace {
// One wait. An abandoned mutex hands its ownership to the waiter; that wait still counts as
// failed, so the ownership is given back at once rather than kept unbalanced by this thread.
bool WaitOnce(LockMutex* m, std::uint32_t timeout_ms) {
  switch (m->Wait(timeout_ms)) {
    case LockMutex::WaitOutcome::kAcquired:
      return true;
    case LockMutex::WaitOutcome::kAbandoned:
      m->Release();
      return false;
    default:
      return false;
  }
}
}  // namespace

bool ServerLock::AcquireTimed() {
  LockMutex* m = Mutex();
  if (!m) return false;
  if (WaitOnce(m, kFirstWaitMs)) return true;
  for (int i = 0; i < kRetries; ++i) {
    // Shut-down may have closed the lock while we waited.
    m = Mutex();
    if (!m) return false;
    if (WaitOnce(m, kRetryWaitMs)) return true;
  }
  return false;
}

bool ServerLock::TryAcquireOnce() {
  LockMutex* m = Mutex();
  return m && WaitOnce(m, kTryWaitMs);
}

void ServerLock::ReleaseOnce() {
  if (LockMutex* m = Mutex()) m->Release();
}

}  // namespace vidane::core
