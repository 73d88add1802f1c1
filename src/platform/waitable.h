// Waitable objects and the waits on them.
//
// A Waitable is signalled or not: an event when set, a mutex when no other thread owns it, a
// thread once it has ended. WaitOne and WaitAny block until an object they name is signalled or
// the time-out (measured by the process clock, platform/clock.h) runs out; a wait that returns
// an object has also taken it: it resets an auto-reset event and owns a mutex. Several ready
// objects: WaitAny takes the lowest index only and leaves the others as they are.
//
// Threads: any thread may wait on or signal any object. An object must outlive every wait on it,
// but it may be destroyed as soon as a wait has returned it, even while the thread that signalled
// it is still inside Set or Release: destruction waits for the signalling to finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/thread_annotations.h"
#include "platform/thread_id.h"

namespace vidane::platform {

struct WaitResult {
  enum class Kind {
    kSignalled,  // the object at `index` was signalled and is now taken
    kAbandoned,  // the mutex at `index` is now owned, but its last owner ended without releasing it
    kTimedOut,
    kFailed,  // nothing to wait on (no objects, or a null one)
  };
  Kind kind = Kind::kFailed;
  std::size_t index = 0;

  static WaitResult Signalled(std::size_t i) { return {Kind::kSignalled, i}; }
  static WaitResult Abandoned(std::size_t i) { return {Kind::kAbandoned, i}; }
  static WaitResult TimedOut() { return {Kind::kTimedOut, 0}; }
  static WaitResult Failed() { return {Kind::kFailed, 0}; }

  bool signalled() const { return kind == Kind::kSignalled; }
  bool abandoned() const { return kind == Kind::kAbandoned; }
  bool timed_out() const { return kind == Kind::kTimedOut; }
  bool failed() const { return kind == Kind::kFailed; }
  bool operator==(const WaitResult&) const = default;
};

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

 protected:
  // Waits for a signalling in progress (Signal) to finish. No wait may be in progress.
  ~Waitable();

  enum class Take { kNone, kTaken, kTakenAbandoned };
  // Takes the object for thread `me` if it is signalled now. Lock-free and without blocking: the
  // waits call it with their own lock held.
  virtual Take TryTake(ThreadId me) = 0;

  // Called with the waiters' lock held when the first wait registers (true) and when the last
  // one leaves (false), for objects that want to know cheaply whether anyone waits.
  virtual void WaitersChanged(bool /*any*/) {}

  // Runs `change`, a state change that may signal the object, then wakes every blocked wait so
  // that it tries to take the object again. All under the waiters' lock, which the destructor
  // takes too: a waiter that sees the change may destroy the object at once.
  template <class Change>
  void Signal(Change change) EXCLUDES(waiters_lock_) {
    LockHolder holder(waiters_lock_);
    change();
    WakeWaitersLocked();
  }

 private:
  struct Waiter;
  friend WaitResult WaitAny(std::span<Waitable* const> objects, std::uint32_t timeout_ms,
                            Clock& clock);
  void WakeWaitersLocked() REQUIRES(waiters_lock_);
  void AddWaiter(Waiter* waiter) EXCLUDES(waiters_lock_);
  void RemoveWaiter(Waiter* waiter) EXCLUDES(waiters_lock_);

  Lock waiters_lock_;  // taken before a waiter's own lock
  std::vector<Waiter*> waiters_ GUARDED_BY(waiters_lock_);
};

// Waits until one of `objects` is signalled, takes the lowest-indexed one that is, and says which.
// `timeout_ms` 0 only tests; kInfinite waits for ever. Fails on an empty list or a null entry.
WaitResult WaitAny(std::span<Waitable* const> objects, std::uint32_t timeout_ms, Clock& clock);
WaitResult WaitAny(std::span<Waitable* const> objects, std::uint32_t timeout_ms);
WaitResult WaitAny(std::initializer_list<Waitable*> objects, std::uint32_t timeout_ms);

// WaitAny with one object.
WaitResult WaitOne(Waitable& object, std::uint32_t timeout_ms);

}  // namespace vidane::platform
