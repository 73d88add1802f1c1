#include "platform/waitable.h"

#include <algorithm>
#include <condition_variable>

namespace vidane::platform {

// One blocked wait. It is registered with every object it waits on before it first looks at
// them; an object that may have become signalled takes the waiter's lock (so the waiter is either
// before its check or inside its condition wait) and notifies it.
struct Waitable::Waiter {
  Lock lock;
  std::condition_variable cv;

  void Wake() {
    { LockHolder holder(lock); }
    cv.notify_one();
  }
};

Waitable::~Waitable() {
  // A signaller may still be waking waiters after one of them saw the change.
  LockHolder holder(waiters_lock_);
}

void Waitable::WakeWaitersLocked() {
  // Holding waiters_lock_ keeps every registered waiter alive while it is woken.
  for (Waiter* waiter : waiters_) waiter->Wake();
}

void Waitable::AddWaiter(Waiter* waiter) {
  LockHolder holder(waiters_lock_);
  waiters_.push_back(waiter);
  if (waiters_.size() == 1) WaitersChanged(true);
}

void Waitable::RemoveWaiter(Waiter* waiter) {
  LockHolder holder(waiters_lock_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
  if (waiters_.empty()) WaitersChanged(false);
}

WaitResult WaitAny(std::span<Waitable* const> objects, std::uint32_t timeout_ms, Clock& clock) {
  if (objects.empty() ||
      std::any_of(objects.begin(), objects.end(), [](Waitable* o) { return o == nullptr; })) {
    return WaitResult::Failed();
  }
  const ThreadId me = CurrentThreadId();
  WaitResult result = WaitResult::TimedOut();
  auto take_first_ready = [&] {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      switch (objects[i]->TryTake(me)) {
        case Waitable::Take::kNone:
          continue;
        case Waitable::Take::kTaken:
          result = WaitResult::Signalled(i);
          return true;
        case Waitable::Take::kTakenAbandoned:
          result = WaitResult::Abandoned(i);
          return true;
      }
    }
    return false;
  };
  // Uncontended case: no registration, no lock.
  if (take_first_ready() || timeout_ms == 0) return result;

  Waitable::Waiter waiter;
  for (Waitable* object : objects) object->AddWaiter(&waiter);
  {
    LockHolder holder(waiter.lock);
    clock.WaitFor(waiter.cv, waiter.lock, timeout_ms, take_first_ready);
  }
  for (Waitable* object : objects) object->RemoveWaiter(&waiter);
  return result;
}

WaitResult WaitAny(std::span<Waitable* const> objects, std::uint32_t timeout_ms) {
  return WaitAny(objects, timeout_ms, ProcessClock());
}

WaitResult WaitAny(std::initializer_list<Waitable*> objects, std::uint32_t timeout_ms) {
  return WaitAny(std::span<Waitable* const>(objects.begin(), objects.size()), timeout_ms);
}

WaitResult WaitOne(Waitable& object, std::uint32_t timeout_ms) {
  Waitable* one = &object;
  return WaitAny(std::span<Waitable* const>(&one, 1), timeout_ms);
}

}  // namespace vidane::platform
