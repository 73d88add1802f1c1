// Time: the 32-bit millisecond tick count, timed pauses and time-outs.
//
// Every time-out and pause in the server is measured by a Clock. The process has one current
// clock (ProcessClock), the real one unless a test installs a ManualClock with SetProcessClock;
// waits (platform/waitable.h), pauses and one-shot timers use it, so a test can step through
// seconds of server time without sleeping. That pointer is the platform library's only
// process-wide value.
//
// Threads: every function and every Clock method may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/lock.h"
#include "platform/thread_annotations.h"

namespace vidane::platform {

// A time-out that never expires.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// Milliseconds from `earlier` to `later`; right across the 2^32 wrap of the tick count as long as
// the two are less than about 49.7 days apart.
constexpr std::uint32_t TicksBetween(std::uint32_t earlier, std::uint32_t later) {
  return later - earlier;
}

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since some fixed start, wrapping at 2^32.
  virtual std::uint32_t TickCount() = 0;

  // Returns after `ms` milliseconds of this clock; nothing cuts it short.
  virtual void Pause(std::uint32_t ms) = 0;

  // Waits on `cv` until `ready()` returns true or `timeout_ms` of this clock have passed
  // (kInfinite: no limit) and returns whether ready() did. `lock` is held on entry and on return,
  // and ready() runs with it held; whoever makes ready() true notifies `cv` after taking `lock`.
  // ready() may act once it returns true (a wait consumes what it found): it is never called
  // again after that.
  virtual bool WaitFor(std::condition_variable& cv, Lock& lock, std::uint32_t timeout_ms,
                       const std::function<bool()>& ready) REQUIRES(lock) = 0;
};

// The machine's clock: the tick count is the system's uptime (suspended time included), so it is
// the same in every process and does not restart with the server.
class RealClock final : public Clock {
 public:
  std::uint32_t TickCount() override;
  void Pause(std::uint32_t ms) override;
  bool WaitFor(std::condition_variable& cv, Lock& lock, std::uint32_t timeout_ms,
               const std::function<bool()>& ready) override REQUIRES(lock);
};

// A clock for tests that moves only when told to. Waits with a time-out end once Advance has
// moved the clock past it. Pause either waits the same way (kWaitForAdvance: the test decides
// when the paused thread goes on) or moves the clock itself and returns (kAdvance: pauses cost
// nothing and everyone sees the time go by).
//
// Advance returns only after every thread waiting on the clock has looked at the new time: those
// whose time-out has passed have left their wait, the others wait again. So after
// WaitForSleepers(1) and Advance(999) a 1000 ms wait is certainly still waiting, and after
// Advance(1) it has certainly ended. Sleepers are every thread inside a wait on this clock,
// untimed ones included (a OneShotTimers thread, for one). Advance must not be called while
// holding a lock that a sleeper waits with.
class ManualClock final : public Clock {
 public:
  enum class PauseMode { kWaitForAdvance, kAdvance };

  explicit ManualClock(std::uint32_t start_tick = 0,
                       PauseMode pause_mode = PauseMode::kWaitForAdvance);
  ~ManualClock() override;

  std::uint32_t TickCount() override;
  void Pause(std::uint32_t ms) override EXCLUDES(sleepers_lock_);
  bool WaitFor(std::condition_variable& cv, Lock& lock, std::uint32_t timeout_ms,
               const std::function<bool()>& ready) override REQUIRES(lock) EXCLUDES(sleepers_lock_);

  // Moves the clock on by `ms`, wakes every thread waiting on it and returns once each has
  // looked at the new time.
  void Advance(std::uint32_t ms) EXCLUDES(sleepers_lock_);

  // Threads now inside a wait or pause of this clock.
  int SleeperCount() EXCLUDES(sleepers_lock_);
  // Blocks (in real time) until at least `count` threads wait on this clock, so that a test
  // advances only once the thread it drives has started its wait.
  void WaitForSleepers(int count) EXCLUDES(sleepers_lock_);

 private:
  struct Sleeper {
    std::condition_variable* cv;
    Lock* lock;
    std::atomic<std::uint64_t> seen;  // the last advance this sleeper has checked its time against
  };
  void AddSleeper(Sleeper* sleeper) EXCLUDES(sleepers_lock_);
  void RemoveSleeper(Sleeper* sleeper) EXCLUDES(sleepers_lock_);

  const PauseMode pause_mode_;
  std::atomic<std::uint32_t> now_;
  std::atomic<std::uint64_t> advances_{0};  // raised after now_ by every Advance
  Lock sleepers_lock_;                      // taken before any sleeper's lock
  std::vector<Sleeper*> sleepers_ GUARDED_BY(sleepers_lock_);
  std::condition_variable sleepers_changed_;  // a sleeper came, went or checked the time
};

// The clock that "now" and every time-out of this process are measured with.
Clock& ProcessClock();
// Installs `clock` as the process clock (nullptr: the real clock again). The caller keeps `clock`
// alive until it has been replaced and no thread waits on it any more.
void SetProcessClock(Clock* clock);

// Installs a clock for the life of a scope (a test) and puts the previous one back after.
class ScopedProcessClock {
 public:
  explicit ScopedProcessClock(Clock& clock);
  ~ScopedProcessClock();
  ScopedProcessClock(const ScopedProcessClock&) = delete;
  ScopedProcessClock& operator=(const ScopedProcessClock&) = delete;

 private:
  Clock* previous_;
};

// Shorthands for the process clock.
inline std::uint32_t TickCount() { return ProcessClock().TickCount(); }
inline void Pause(std::uint32_t ms) { ProcessClock().Pause(ms); }

}  // namespace vidane::platform
