#include "dshow/event.h"

#include <algorithm>
#include <cstdint>

namespace vidane::dshow {

struct Event::Waiter {
  platform::Lock lock;
  std::condition_variable cv;
  std::uint64_t generation GUARDED_BY(lock) = 0;
};

void Event::Set() {
  platform::LockHolder h(lock_);
  signalled_ = true;
  if (mode_ == ResetMode::kAuto) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
  for (Waiter* w : waiters_) {
    platform::LockHolder wh(w->lock);
    ++w->generation;
    w->cv.notify_all();
  }
}

void Event::Reset() {
  platform::LockHolder h(lock_);
  signalled_ = false;
}

bool Event::IsSet() {
  platform::LockHolder h(lock_);
  return signalled_;
}

bool Event::TryTake() {
  if (!signalled_) return false;
  if (mode_ == ResetMode::kAuto) signalled_ = false;
  return true;
}

bool Event::Wait(std::chrono::milliseconds timeout) {
  platform::LockHolder h(lock_);
  auto ready = [this]() REQUIRES(lock_) { return signalled_; };
  if (timeout == kWaitForever) {
    platform::Wait(cv_, lock_, ready);
  } else if (!platform::WaitUntil(cv_, lock_, std::chrono::steady_clock::now() + timeout, ready)) {
    return false;
  }
  return TryTake();
}

int WaitForAny(std::span<Event* const> events, std::chrono::milliseconds timeout) {
  const bool forever = timeout == kWaitForever;
  const auto deadline = forever ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now() + timeout;
  Event::Waiter waiter;
  for (Event* e : events) {
    platform::LockHolder h(e->lock_);
    e->waiters_.push_back(&waiter);
  }
  int found = -1;
  for (;;) {
    std::uint64_t seen;
    {
      platform::LockHolder wh(waiter.lock);
      seen = waiter.generation;
    }
    for (std::size_t i = 0; i < events.size() && found < 0; ++i) {
      platform::LockHolder h(events[i]->lock_);
      if (events[i]->TryTake()) found = static_cast<int>(i);
    }
    if (found >= 0) break;
    platform::LockHolder wh(waiter.lock);
    auto changed = [&]() REQUIRES(waiter.lock) { return waiter.generation != seen; };
    if (forever) {
      platform::Wait(waiter.cv, waiter.lock, changed);
    } else if (!platform::WaitUntil(waiter.cv, waiter.lock, deadline, changed)) {
      break;
    }
  }
  for (Event* e : events) {
    platform::LockHolder h(e->lock_);
    auto& ws = e->waiters_;
    ws.erase(std::remove(ws.begin(), ws.end(), &waiter), ws.end());
  }
  return found;
}

}  // namespace vidane::dshow
