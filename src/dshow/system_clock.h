// The system reference clock: the monotonic steady clock in 100 ns units. One clock is shared by
// every filter of a graph; its advise requests are served by one thread that the clock starts on
// the first request and ends when the clock goes. Any thread may call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <thread>

#include "com/object.h"
#include "dshow/filter_interfaces.h"
#include "platform/lock.h"

namespace vidane::dshow {

// Now on the steady clock, in 100 ns units.
ReferenceTime SteadyNow();

class SystemClock final : public IReferenceClock, public com::ObjectBase {
 public:
  static ComPtr<IReferenceClock> Create();
  SystemClock() = default;

  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;

  HRESULT GetTime(ReferenceTime* time) override;
  HRESULT AdviseTime(ReferenceTime base, ReferenceTime stream, Event* event,
                     std::uintptr_t* cookie) override EXCLUDES(lock_);
  HRESULT AdvisePeriodic(ReferenceTime start, ReferenceTime period, Event* event,
                         std::uintptr_t* cookie) override EXCLUDES(lock_);
  HRESULT Unadvise(std::uintptr_t cookie) override EXCLUDES(lock_);

 private:
  ~SystemClock() override;

  struct Advise {
    ReferenceTime due;
    ReferenceTime period;  // 0: once
    Event* event;
  };
  HRESULT AddAdvise(Advise advise, std::uintptr_t* cookie) EXCLUDES(lock_);
  void AdviseLoop() EXCLUDES(lock_);

  platform::Lock lock_;
  std::condition_variable changed_;
  std::map<std::uintptr_t, Advise> advises_ GUARDED_BY(lock_);
  std::uintptr_t next_cookie_ GUARDED_BY(lock_) = 1;
  bool quit_ GUARDED_BY(lock_) = false;
  std::thread thread_ GUARDED_BY(lock_);
};

}  // namespace vidane::dshow
