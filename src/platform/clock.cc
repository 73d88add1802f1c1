#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace vidane::platform {
namespace {

std::atomic<Clock*> process_clock{nullptr};  // nullptr: the real clock

RealClock& TheRealClock() {
  static RealClock clock;  // stateless
  return clock;
}

}  // namespace

std::uint32_t RealClock::TickCount() {
  // CLOCK_BOOTTIME counts from system start and keeps counting while suspended.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                     static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void RealClock::Pause(std::uint32_t ms) {
  // An absolute deadline, so that a signal that interrupts the sleep does not shorten it.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

bool RealClock::WaitFor(std::condition_variable& cv, Lock& lock, std::uint32_t timeout_ms,
                        const std::function<bool()>& ready) {
  if (timeout_ms == kInfinite) {
    Wait(cv, lock, ready);
    return true;
  }
  return WaitUntil(cv, lock,
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms), ready);
}

ManualClock::ManualClock(std::uint32_t start_tick, PauseMode pause_mode)
    : pause_mode_(pause_mode), now_(start_tick) {}

ManualClock::~ManualClock() = default;

std::uint32_t ManualClock::TickCount() { return now_.load(); }

void ManualClock::Pause(std::uint32_t ms) {
  if (pause_mode_ == PauseMode::kAdvance) {
    Advance(ms);
    return;
  }
  Lock lock;
  std::condition_variable cv;
  LockHolder holder(lock);
  WaitFor(cv, lock, ms, [] { return false; });
}

bool ManualClock::WaitFor(std::condition_variable& cv, Lock& lock, std::uint32_t timeout_ms,
                          const std::function<bool()>& ready) {
  if (ready()) return true;
  if (timeout_ms == 0) return false;
  const std::uint32_t start = now_.load();
  // Registering takes sleepers_lock_, which comes before `lock`; ready() is asked again after,
  // so a notification while `lock` was let go is not lost.
  Sleeper sleeper{&cv, &lock, {0}};
  lock.unlock();
  AddSleeper(&sleeper);
  lock.lock();
  bool ok = false;
  for (;;) {
    // advances_ is raised after now_: having read it first, the time read below includes it.
    const std::uint64_t advances = advances_.load();
    ok = ready();
    if (ok || (timeout_ms != kInfinite && TicksBetween(start, now_.load()) >= timeout_ms)) break;
    sleeper.seen.store(advances);
    sleepers_changed_.notify_all();
    std::unique_lock<std::mutex> ul(lock.native(), std::adopt_lock);
    cv.wait(ul);
    ul.release();
  }
  lock.unlock();
  RemoveSleeper(&sleeper);
  lock.lock();
  return ok || ready();
}

void ManualClock::Advance(std::uint32_t ms) {
  LockHolder holder(sleepers_lock_);
  now_.fetch_add(ms);
  const std::uint64_t advance = advances_.fetch_add(1) + 1;
  // Taking each sleeper's lock orders this against its time check: it is either still to look at
  // the clock or already inside cv.wait.
  for (Sleeper* sleeper : sleepers_) {
    { LockHolder sleeper_holder(*sleeper->lock); }
    sleeper->cv->notify_all();
  }
  // A sleeper reports without sleepers_lock_ (it holds its own lock, which comes after), so a
  // report can slip in between a check and the wait: the short time-out picks it up.
  auto all_looked = [&]() REQUIRES(sleepers_lock_) {
    return std::all_of(sleepers_.begin(), sleepers_.end(),
                       [&](Sleeper* s) { return s->seen.load() >= advance; });
  };
  while (!all_looked()) {
    WaitUntil(sleepers_changed_, sleepers_lock_,
              std::chrono::steady_clock::now() + std::chrono::milliseconds(1), all_looked);
  }
}

int ManualClock::SleeperCount() {
  LockHolder holder(sleepers_lock_);
  return static_cast<int>(sleepers_.size());
}

void ManualClock::WaitForSleepers(int count) {
  LockHolder holder(sleepers_lock_);
  Wait(sleepers_changed_, sleepers_lock_,
       [&]() REQUIRES(sleepers_lock_) { return static_cast<int>(sleepers_.size()) >= count; });
}

void ManualClock::AddSleeper(Sleeper* sleeper) {
  LockHolder holder(sleepers_lock_);
  sleeper->seen.store(advances_.load());
  sleepers_.push_back(sleeper);
  sleepers_changed_.notify_all();
}

void ManualClock::RemoveSleeper(Sleeper* sleeper) {
  LockHolder holder(sleepers_lock_);
  sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), sleeper));
  sleepers_changed_.notify_all();
}

Clock& ProcessClock() {
  Clock* clock = process_clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : TheRealClock();
}

void SetProcessClock(Clock* clock) { process_clock.store(clock, std::memory_order_release); }

ScopedProcessClock::ScopedProcessClock(Clock& clock)
    : previous_(process_clock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedProcessClock::~ScopedProcessClock() {
  process_clock.store(previous_, std::memory_order_release);
}

}  // namespace vidane::platform
