// RecursiveMutex: a waitable mutex with an owner thread, and CriticalSection: the plain
// recursive in-process lock.
//
// RecursiveMutex is owned by at most one thread at a time; its owner may take it again and must
// release it as often as it took it. It is signalled (platform/waitable.h) while nobody owns it,
// and a wait that returns it makes the waiting thread its owner. Only the owner can release it.
// A thread that ends while owning it leaves it abandoned: the next thread that obtains it owns it
// and is told so (WaitResult::kAbandoned, or `abandoned` set). Taking and releasing it without
// contention costs one compare-and-swap each and no system call.
//
// Threads: any thread may call anything; a mutex must not be destroyed while a thread other than
// the caller owns it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/result.h"
#include "platform/thread_annotations.h"
#include "platform/waitable.h"

namespace vidane::platform {

class CAPABILITY("mutex") RecursiveMutex final : public Waitable {
 public:
  // `initially_owned`: the creating thread owns it once.
  explicit RecursiveMutex(bool initially_owned = false);
  ~RecursiveMutex();

  // Takes the mutex, waiting as long as it takes. `abandoned` (optional) tells whether its last
  // owner ended without releasing it.
  void Acquire(bool* abandoned = nullptr) ACQUIRE();
  // Takes the mutex if that is possible within `timeout_ms` (0: only if it is free now);
  // false when the time ran out.
  bool TryAcquire(std::uint32_t timeout_ms = 0, bool* abandoned = nullptr) TRY_ACQUIRE(true);
  // Releases one acquisition. Fails, changing nothing, when the caller is not the owner.
  Status Release() RELEASE();

  // The owning thread, 0 when free.
  ThreadId Owner() const { return OwnerOf(state_.load(std::memory_order_relaxed)); }
  // How many times the owner holds it; meaningful on the owning thread.
  std::uint32_t RecursionCount() const { return recursion_.load(std::memory_order_relaxed); }

 private:
  class OwnedByThread;

  // state_: the owner's id in the low half, kWaitersBit while a wait is registered. Keeping both
  // in one word lets an uncontended release be a single compare-and-swap that knows nobody needs
  // waking, and after which it touches the mutex no more.
  static constexpr std::uint64_t kWaitersBit = std::uint64_t{1} << 32;
  static ThreadId OwnerOf(std::uint64_t state) { return static_cast<ThreadId>(state); }

  Take TryTake(ThreadId me) override;
  void WaitersChanged(bool any) override;
  // Gives up ownership (the recursion count is already 0).
  void Free();
  // The owner ended: free the mutex and mark it abandoned. Runs on the owner thread.
  void Abandon();

  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::uint32_t> recursion_{0};  // written only by the owner
  std::atomic<bool> abandoned_{false};       // set before the owner is cleared on abandonment

  friend void AbandonMutexesOwnedByThisThread();
};

// Abandons every RecursiveMutex the calling thread owns. Runs by itself when any thread ends;
// Thread (platform/thread.h) calls it before it reports its end, so that whoever waited for the
// thread finds the mutexes already abandoned.
void AbandonMutexesOwnedByThisThread();

// Recursive lock for in-process state, with no time-outs and no owner bookkeeping beyond the
// system's. The holder may enter again and leaves as often as it entered. (The thread-safety
// analysis does not model re-entry: nested Enter calls need NO_THREAD_SAFETY_ANALYSIS.)
class CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() ACQUIRE() { m_.lock(); }
  bool TryEnter() TRY_ACQUIRE(true) { return m_.try_lock(); }
  void Leave() RELEASE() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

class SCOPED_CAPABILITY CriticalSectionHolder {
 public:
  explicit CriticalSectionHolder(CriticalSection& section) ACQUIRE(section) : section_(section) {
    section_.Enter();
  }
  ~CriticalSectionHolder() RELEASE() { section_.Leave(); }
  CriticalSectionHolder(const CriticalSectionHolder&) = delete;
  CriticalSectionHolder& operator=(const CriticalSectionHolder&) = delete;

 private:
  CriticalSection& section_;
};

}  // namespace vidane::platform
