// One-shot timers: run a callback once, a given number of milliseconds from now, on a timer
// thread of their own. One OneShotTimers object owns one thread, which runs the callbacks of all
// its timers one after another (due first; equal due times in the order they were started), so
// callbacks should be short: post a message and return. Time is measured by the process clock
// (platform/clock.h) as it was at creation, so a test with a ManualClock fires timers by
// advancing it.
//
// Threads: any thread may start and cancel timers, a callback included. Destruction waits for a
// callback that is running, so it must not happen on the timer thread itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/result.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"

namespace vidane::platform {

using TimerId = std::uint64_t;  // never 0

class OneShotTimers {
 public:
  class Key {  // lets only Create construct
    friend class OneShotTimers;
    Key() = default;
  };

  // Starts the timer thread.
  static Result<std::unique_ptr<OneShotTimers>> Create();
  OneShotTimers(Key, Clock& clock);
  // Stops the thread; timers still pending never fire.
  ~OneShotTimers() EXCLUDES(lock_);
  OneShotTimers(const OneShotTimers&) = delete;
  OneShotTimers& operator=(const OneShotTimers&) = delete;

  // Runs `callback` once, `delay_ms` from now.
  TimerId Start(std::uint32_t delay_ms, std::function<void()> callback) EXCLUDES(lock_);
  // Stops a pending timer. False when it is unknown, has fired or is firing right now.
  bool Cancel(TimerId id) EXCLUDES(lock_);
  // Timers started and neither fired nor cancelled.
  std::size_t PendingCount() EXCLUDES(lock_);

 private:
  struct Timer {
    std::uint32_t start_tick;
    std::uint32_t delay_ms;
    std::function<void()> callback;
  };

  using TimerMap = std::map<TimerId, Timer>;

  // The timer due first at `now` and how long until it is due (0: due; kInfinite: no timer).
  TimerMap::iterator NextTimer(std::uint32_t now, std::uint32_t* wait_ms) REQUIRES(lock_);
  void RunThread() EXCLUDES(lock_);

  Clock& clock_;
  Lock lock_;
  std::condition_variable changed_;  // a timer was started or cancelled, or stop was asked
  TimerMap timers_ GUARDED_BY(lock_);
  TimerId next_id_ GUARDED_BY(lock_) = 1;
  bool changed_flag_ GUARDED_BY(lock_) = false;
  bool stopping_ GUARDED_BY(lock_) = false;
  std::unique_ptr<Thread> thread_;
};

}  // namespace vidane::platform
