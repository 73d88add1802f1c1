// ServerLock: the one process-wide lock that serialises work on the clients, the open camera and
// the process-wide lists. It is re-entrant for its owner thread and is always taken with a
// time-out:
//   Acquire    500 ms, then up to ten waits of 1000 ms (10.5 s at most); the caller goes on either
//              way and checks owned();
//   TryAcquire one wait of 1 ms, for work that may simply be skipped (frame and periodic work).
// A mutex that was abandoned by a thread that ended while holding it counts as not obtained (the
// ownership such a wait hands over is given back at once).
// While no mutex is installed (before start-up, after shut-down) acquisition returns at once
// without owning anything.
//
// Any thread may use ServerLock and its guards; a guard belongs to the thread that made it.
// Re-entry is by calls: an operation that holds the lock calls another that takes it again. The
// clang analysis refuses a second guard of the same lock inside one function.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/thread_annotations.h"

namespace vidane::core {

// The mutex ServerLock waits on: a recursive, owner-tracked mutex (see ServerLockMutex), or a
// fake in tests.
class LockMutex {
 public:
  enum class WaitOutcome { kAcquired, kTimedOut, kAbandoned, kFailed };
  virtual ~LockMutex() = default;
  virtual WaitOutcome Wait(std::uint32_t timeout_ms) = 0;
  virtual void Release() = 0;
};

class CAPABILITY("ServerLock") ServerLock {
 public:
  static constexpr std::uint32_t kFirstWaitMs = 500;
  static constexpr std::uint32_t kRetryWaitMs = 1000;
  static constexpr int kRetries = 10;
  static constexpr std::uint32_t kTryWaitMs = 1;

  ServerLock() = default;
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;

  // Start-up installs the mutex; shut-down sets it back to null. The mutex is owned elsewhere.
  void SetMutex(LockMutex* mutex) { mutex_.store(mutex, std::memory_order_release); }
  LockMutex* Mutex() const { return mutex_.load(std::memory_order_acquire); }

 private:
  friend class ServerLockGuard;
  bool AcquireTimed();  // true when the mutex became the caller's
  bool TryAcquireOnce();
  void ReleaseOnce();

  std::atomic<LockMutex*> mutex_{nullptr};
};

// The guard on the caller's stack: holds `owned`, releases at scope end if still owned.
//   ServerLockGuard guard(lock);
//   guard.Acquire();            // goes on whether or not it obtained the lock
//   if (!guard.owned()) ...     // the caller decides what to do without it
class SCOPED_CAPABILITY ServerLockGuard {
 public:
  explicit ServerLockGuard(ServerLock& lock) EXCLUDES(lock) : lock_(lock) {}
  ~ServerLockGuard() RELEASE() {
    if (owned_) lock_.ReleaseOnce();
  }
  ServerLockGuard(const ServerLockGuard&) = delete;
  ServerLockGuard& operator=(const ServerLockGuard&) = delete;

  // Blocking acquisition with time-outs. For the analysis the lock counts as held afterwards;
  // at run time check owned().
  void Acquire() ACQUIRE() { owned_ = lock_.AcquireTimed(); }
  // Acquisition that waits as long as it takes, for the few places where going on without the
  // lock is never right. Without a lock installed (no server) it returns at once, not owned.
  void AcquireUntilOwned() ACQUIRE() {
    owned_ = lock_.AcquireTimed();
    while (!owned_ && lock_.Mutex() != nullptr) owned_ = lock_.AcquireTimed();
  }
  // One 1 ms attempt; true when obtained.
  bool TryAcquire() TRY_ACQUIRE(true) {
    owned_ = lock_.TryAcquireOnce();
    return owned_;
  }
  // Early release; the guard then does nothing more.
  void Release() RELEASE() {
    if (owned_) lock_.ReleaseOnce();
    owned_ = false;
  }

  bool owned() const { return owned_; }

 private:
  ServerLock& lock_;
  bool owned_ = false;
};

}  // namespace vidane::core
