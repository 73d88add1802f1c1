/*
 * Serves the time and the advise requests of a graph from the steady clock. Requests go into a map
 * keyed by cookie; one thread sets the events that are due, then sleeps until the nearest
 * remaining one. The map, the quit flag and the thread handle share one lock, and the condition
 * variable wakes the thread when a request is added or the clock goes.
 */
#include "dshow/system_clock.h"

#include <chrono>

namespace vidane::dshow {

ReferenceTime SteadyNow() {
  using Units = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Units>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
// The inverse of SteadyNow, for waiting on a due time: 5 units become 500 ns on a nanosecond
// clock.
std::chrono::steady_clock::time_point ToSteady(ReferenceTime t) {
  using Units = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(Units(t)));
}
}  // namespace

ComPtr<IReferenceClock> SystemClock::Create() {
  return ComPtr<IReferenceClock>::Adopt(com::MakeObject<SystemClock>());
}

SystemClock::~SystemClock() {
  std::thread thread;
  {
    platform::LockHolder h(lock_);
    quit_ = true;
    // The handle is moved out so that the join happens without the lock, which AdviseLoop needs in
    // order to see quit_ and return.
    thread = std::move(thread_);
  }
  changed_.notify_all();
  if (thread.joinable()) thread.join();
}

HRESULT SystemClock::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == IReferenceClock::kIid) return GetInterface(static_cast<IReferenceClock*>(this), out);
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

HRESULT SystemClock::GetTime(ReferenceTime* time) {
  if (!time) return com::E_POINTER;
  *time = SteadyNow();
  return com::S_OK;
}

HRESULT SystemClock::AdviseTime(ReferenceTime base, ReferenceTime stream, Event* event,
                                std::uintptr_t* cookie) {
  if (!event || !cookie) return com::E_POINTER;
  // The sum is tested by subtraction so that it can't overflow: with stream at kMaxTime - 5, a
  // base of 10 exceeds the remaining 5 and is refused.
  if (base < 0 || stream < 0 || base > kMaxTime - stream) return com::E_INVALIDARG;
  return AddAdvise(Advise{base + stream, 0, event}, cookie);
}

HRESULT SystemClock::AdvisePeriodic(ReferenceTime start, ReferenceTime period, Event* event,
                                    std::uintptr_t* cookie) {
  if (!event || !cookie) return com::E_POINTER;
  // A period of 0 would mark a single advise, and the loop divides by the period.
  if (start < 0 || period <= 0) return com::E_INVALIDARG;
  return AddAdvise(Advise{start, period, event}, cookie);
}

HRESULT SystemClock::AddAdvise(Advise advise, std::uintptr_t* cookie) {
  {
    platform::LockHolder h(lock_);
    *cookie = next_cookie_++;
    advises_.emplace(*cookie, advise);
    if (!thread_.joinable()) thread_ = std::thread([this] { AdviseLoop(); });
  }
  // A sleeping loop must work out its deadline again, as the new advise may be due sooner.
  changed_.notify_all();
  return com::S_OK;
}

HRESULT SystemClock::Unadvise(std::uintptr_t cookie) {
  platform::LockHolder h(lock_);
  // S_FALSE also covers a single advise that has already fired. Events are set under this lock, so
  // a removed advise can't signal after the return; until then the event must stay alive.
  return advises_.erase(cookie) ? com::S_OK : com::S_FALSE;
}

void SystemClock::AdviseLoop() {
  platform::LockHolder h(lock_);
  while (!quit_) {
    ReferenceTime now = SteadyNow();
    ReferenceTime next = kMaxTime;
    for (auto it = advises_.begin(); it != advises_.end();) {
      Advise& a = it->second;
      // With due 100, period 30 and now 175, the event is set once and due moves by (75 / 30 + 1)
      // * 30 = 90 to 190.
      if (a.due <= now) {
        a.event->Set();
        if (a.period == 0) {
          it = advises_.erase(it);
          continue;
        }
        // A periodic advise that fell behind skips the periods it missed.
        a.due += ((now - a.due) / a.period + 1) * a.period;
      }
      if (a.due < next) next = a.due;
      ++it;
    }
    // The condition variable needs a unique_lock, so this one adopts the mutex already held;
    // release() below hands it back to the LockHolder, which would otherwise unlock it a second
    // time.
    std::unique_lock<std::mutex> ul(lock_.native(), std::adopt_lock);
    if (next == kMaxTime) {
      changed_.wait(ul);
    } else {
      changed_.wait_until(ul, ToSteady(next));
    }
    ul.release();
  }
}

}  // namespace vidane::dshow
