#include "platform/one_shot_timer.h"

#include <algorithm>
#include <utility>

namespace vidane::platform {

OneShotTimers::OneShotTimers(Key, Clock& clock) : clock_(clock) {}

Result<std::unique_ptr<OneShotTimers>> OneShotTimers::Create() {
  auto timers = std::make_unique<OneShotTimers>(Key(), ProcessClock());
  auto thread = Thread::Create([t = timers.get()] { t->RunThread(); }, "timers");
  if (!thread) return Error{thread.error().code, "start timer thread: " + thread.error().message};
  timers->thread_ = std::move(thread.value());
  timers->thread_->Resume();
  return timers;
}

OneShotTimers::~OneShotTimers() {
  if (thread_ == nullptr) return;
  {
    LockHolder holder(lock_);
    stopping_ = true;
    changed_flag_ = true;
    timers_.clear();
  }
  changed_.notify_all();
  thread_.reset();  // joins
}

TimerId OneShotTimers::Start(std::uint32_t delay_ms, std::function<void()> callback) {
  const std::uint32_t now = clock_.TickCount();
  TimerId id;
  {
    LockHolder holder(lock_);
    id = next_id_++;
    timers_.emplace(id, Timer{now, delay_ms, std::move(callback)});
    changed_flag_ = true;
  }
  changed_.notify_all();
  return id;
}

bool OneShotTimers::Cancel(TimerId id) {
  LockHolder holder(lock_);
  // No need to wake the thread: it finds the timer gone when it next looks.
  return timers_.erase(id) == 1;
}

std::size_t OneShotTimers::PendingCount() {
  LockHolder holder(lock_);
  return timers_.size();
}

OneShotTimers::TimerMap::iterator OneShotTimers::NextTimer(std::uint32_t now,
                                                           std::uint32_t* wait_ms) {
  // Earliest due time first, even among timers that are all overdue; the lowest id among
  // equals, since the map is ordered by id.
  auto next = timers_.end();
  std::int64_t next_left = 0;  // negative: overdue by that much
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    std::int64_t left =
        static_cast<std::int64_t>(it->second.delay_ms) - TicksBetween(it->second.start_tick, now);
    if (next == timers_.end() || left < next_left) {
      next = it;
      next_left = left;
    }
  }
  *wait_ms = next == timers_.end()
                 ? kInfinite
                 : static_cast<std::uint32_t>(std::max<std::int64_t>(next_left, 0));
  return next;
}

void OneShotTimers::RunThread() {
  LockHolder holder(lock_);
  while (!stopping_) {
    std::uint32_t wait_ms;
    auto next = NextTimer(clock_.TickCount(), &wait_ms);
    if (next != timers_.end() && wait_ms == 0) {
      std::function<void()> callback = std::move(next->second.callback);
      timers_.erase(next);
      lock_.unlock();
      callback();
      lock_.lock();
      continue;
    }
    changed_flag_ = false;
    // Also due-checked at every wake-up: the clock may have moved between the look above and the
    // start of the wait.
    clock_.WaitFor(changed_, lock_, wait_ms, [this]() REQUIRES(lock_) {
      std::uint32_t left;
      return changed_flag_ || (NextTimer(clock_.TickCount(), &left) != timers_.end() && left == 0);
    });
  }
}

}  // namespace vidane::platform
