#include "platform/mutex.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

namespace vidane::platform {

// The mutexes the current thread owns. Its destructor runs when the thread ends, however it was
// started, and abandons what is still owned.
class RecursiveMutex::OwnedByThread {
 public:
  ~OwnedByThread() { AbandonAll(); }

  static OwnedByThread& Mine() {
    thread_local OwnedByThread owned;
    return owned;
  }

  void Add(RecursiveMutex* mutex) { mutexes_.push_back(mutex); }

  void Remove(RecursiveMutex* mutex) {
    // Usually the most recent one: locks are mostly released in reverse order.
    auto it = std::find(mutexes_.rbegin(), mutexes_.rend(), mutex);
    if (it != mutexes_.rend()) mutexes_.erase(std::next(it).base());
  }

  void AbandonAll() {
    while (!mutexes_.empty()) {
      RecursiveMutex* mutex = mutexes_.back();
      mutexes_.pop_back();
      mutex->Abandon();
    }
  }

 private:
  std::vector<RecursiveMutex*> mutexes_;  // this thread's only
};

RecursiveMutex::RecursiveMutex(bool initially_owned) {
  if (initially_owned) {
    state_.store(CurrentThreadId());
    recursion_.store(1);
    OwnedByThread::Mine().Add(this);
  }
}

RecursiveMutex::~RecursiveMutex() {
  if (Owner() == CurrentThreadId()) OwnedByThread::Mine().Remove(this);
}

Waitable::Take RecursiveMutex::TryTake(ThreadId me) {
  std::uint64_t state = state_.load(std::memory_order_relaxed);
  if (OwnerOf(state) == me) {
    std::uint32_t count = recursion_.load(std::memory_order_relaxed);
    if (count == std::numeric_limits<std::uint32_t>::max()) return Take::kNone;
    recursion_.store(count + 1, std::memory_order_relaxed);
    return Take::kTaken;
  }
  // Retried while the mutex is free: the waiters bit may change under us.
  for (;;) {
    if (OwnerOf(state) != 0) return Take::kNone;
    if (state_.compare_exchange_weak(state, state | me)) break;
  }
  recursion_.store(1, std::memory_order_relaxed);
  OwnedByThread::Mine().Add(this);
  // Only the owner clears it, and a new abandonment needs this owner to end first.
  if (abandoned_.load(std::memory_order_relaxed)) {
    abandoned_.store(false, std::memory_order_relaxed);
    return Take::kTakenAbandoned;
  }
  return Take::kTaken;
}

void RecursiveMutex::WaitersChanged(bool any) {
  if (any) {
    state_.fetch_or(kWaitersBit);
  } else {
    state_.fetch_and(~kWaitersBit);
  }
}

// The capability is taken inside TryTake, which the analysis cannot follow.
void RecursiveMutex::Acquire(bool* abandoned) NO_THREAD_SAFETY_ANALYSIS {
  (void)TryAcquire(kInfinite, abandoned);
}

bool RecursiveMutex::TryAcquire(std::uint32_t timeout_ms,
                                bool* abandoned) NO_THREAD_SAFETY_ANALYSIS {
  // Uncontended: straight to the compare-and-swap, without setting up a wait.
  Take take = TryTake(CurrentThreadId());
  if (take == Take::kNone) {
    WaitResult result = WaitOne(*this, timeout_ms);
    if (!result.signalled() && !result.abandoned()) return false;
    take = result.abandoned() ? Take::kTakenAbandoned : Take::kTaken;
  }
  if (abandoned != nullptr) *abandoned = take == Take::kTakenAbandoned;
  return true;
}

Status RecursiveMutex::Release() NO_THREAD_SAFETY_ANALYSIS {
  const ThreadId me = CurrentThreadId();
  if (Owner() != me) return Error{EPERM, "release mutex: the calling thread does not own it"};
  std::uint32_t count = recursion_.load(std::memory_order_relaxed) - 1;
  recursion_.store(count, std::memory_order_relaxed);
  if (count == 0) {
    OwnedByThread::Mine().Remove(this);
    Free();
  }
  return Status::Ok();
}

void RecursiveMutex::Free() {
  std::uint64_t mine = OwnerOf(state_.load(std::memory_order_relaxed));
  if (state_.compare_exchange_strong(mine, 0)) return;  // nobody waits
  // A wait is registered (AddWaiter sets the bit before the waiter first looks): free the mutex
  // and wake the waits in one step under their lock.
  Signal([this] { state_.fetch_and(kWaitersBit); });
}

void RecursiveMutex::Abandon() {
  abandoned_.store(true, std::memory_order_relaxed);
  recursion_.store(0, std::memory_order_relaxed);
  Free();  // publishes abandoned_ to the next owner
}

void AbandonMutexesOwnedByThisThread() { RecursiveMutex::OwnedByThread::Mine().AbandonAll(); }

}  // namespace vidane::platform
