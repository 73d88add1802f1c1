// A signal one thread sets and others wait for, with automatic or manual reset, and a wait for the
// first of several. The streaming threads of the base classes use it for their commands; a filter
// can wait for its command event and an event of its own at the same time with WaitForAny.
// Any thread may call every method.
#pragma once

#include <chrono>
#include <condition_variable>
#include <span>
#include <vector>

#include "platform/lock.h"
#include "platform/thread_annotations.h"

namespace vidane::dshow {

inline constexpr std::chrono::milliseconds kWaitForever = std::chrono::milliseconds::max();

class Event {
 public:
  enum class ResetMode { kAuto, kManual };
  explicit Event(ResetMode mode = ResetMode::kAuto) : mode_(mode) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Signals. An automatic event wakes one waiter and clears itself; a manual one stays set.
  void Set() EXCLUDES(lock_);
  void Reset() EXCLUDES(lock_);
  bool IsSet() EXCLUDES(lock_);
  // True when the event was signalled within `timeout` (an automatic event is then cleared).
  bool Wait(std::chrono::milliseconds timeout = kWaitForever) EXCLUDES(lock_);

 private:
  struct Waiter;
  friend int WaitForAny(std::span<Event* const>, std::chrono::milliseconds);

  bool TryTake() REQUIRES(lock_);

  const ResetMode mode_;
  platform::Lock lock_;
  std::condition_variable cv_;
  bool signalled_ GUARDED_BY(lock_) = false;
  std::vector<Waiter*> waiters_ GUARDED_BY(lock_);
};

// Waits until one of `events` is signalled and returns its index (the lowest index when several
// are), or -1 when `timeout` passes first. An automatic event that is reported is cleared.
int WaitForAny(std::span<Event* const> events, std::chrono::milliseconds timeout = kWaitForever);

}  // namespace vidane::dshow
