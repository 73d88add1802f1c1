/*
 * Runs a live pin's streaming thread and paces its output against stream time. Active resets the
 * slot state before the base starts the thread; Run then flags the coming start and wakes the
 * loop, which clears the flag once the filter reports running. Each pass answers a pending
 * command, calls Step and sleeps for as long as Step asked. Steps can use TakeDueSlot to choose a
 * slot and DeliverSample to send it.
 */
#include "dshow/live_stream.h"

#include <cstring>

#include "dshow/media_guids.h"
#include "dshow/system_clock.h"

namespace vidane::dshow {

using com::HRESULT;
using dshow::ReferenceTime;

namespace {
constexpr std::chrono::milliseconds kStartingWait{1};
}  // namespace

HRESULT LiveStream::NonDelegatingQueryInterface(const dshow::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == dshow::IKsPropertySet::kIid) {
    *out = static_cast<dshow::IKsPropertySet*>(this);
    NonDelegatingAddRef();
    return com::S_OK;
  }
  return SourceStream::NonDelegatingQueryInterface(iid, out);
}

HRESULT LiveStream::Set(const dshow::Guid& set, std::uint32_t, const void*, std::uint32_t,
                        const void*, std::uint32_t) {
  // Nothing can be set; the two codes only tell a known set from an unknown one.
  return set == dshow::AMPROPSETID_Pin ? com::E_PROP_ID_UNSUPPORTED : com::E_PROP_SET_UNSUPPORTED;
}

HRESULT LiveStream::Get(const dshow::Guid& set, std::uint32_t id, const void*, std::uint32_t,
                        void* data, std::uint32_t data_size, std::uint32_t* returned) {
  if (!(set == dshow::AMPROPSETID_Pin)) return com::E_PROP_SET_UNSUPPORTED;
  if (id != dshow::AMPROPERTY_PIN_CATEGORY) return com::E_PROP_ID_UNSUPPORTED;
  if (!data) return com::E_POINTER;
  // A short buffer is refused before anything is copied, and `returned` is then left untouched.
  if (data_size < sizeof(dshow::Guid)) return com::E_UNEXPECTED;
  std::memcpy(data, &Category(), sizeof(dshow::Guid));
  if (returned) *returned = sizeof(dshow::Guid);
  return com::S_OK;
}

HRESULT LiveStream::QuerySupported(const dshow::Guid& set, std::uint32_t id,
                                   std::uint32_t* support) {
  if (!(set == dshow::AMPROPSETID_Pin)) return com::E_PROP_SET_UNSUPPORTED;
  if (id != dshow::AMPROPERTY_PIN_CATEGORY) return com::E_PROP_ID_UNSUPPORTED;
  if (support) *support = dshow::KSPROPERTY_SUPPORT_GET;
  return com::S_OK;
}

HRESULT LiveStream::Active() {
  starting_.store(false, std::memory_order_release);
  next_slot_ = 0;
  discontinuity_ = true;
  return SourceStream::Active();
}

HRESULT LiveStream::Run(ReferenceTime start) {
  // The flag is set before the wake, so the woken thread finds it and polls at the short interval
  // until the state changes.
  starting_.store(true, std::memory_order_release);
  wake_.Set();
  return SourceStream::Run(start);
}

std::chrono::milliseconds LiveStream::NotRunningWait() const {
  return IsStarting() ? kStartingWait : kIdleWait;
}

HRESULT LiveStream::DoBufferProcessingLoop() {
  OnThreadStartPlay();
  for (;;) {
    Command command;
    if (CheckRequest(&command)) {
      // Run and pause need no action here because Step looks at the filter state itself. Other
      // commands leave the loop without a reply.
      if (command != CMD_RUN && command != CMD_PAUSE) return com::S_FALSE;  // the body answers
      Reply(com::S_OK);
      continue;
    }
    if (IsRunning()) starting_.store(false, std::memory_order_release);
    const std::chrono::milliseconds wait = Step();
    // A zero wait goes straight to the next pass, so overdue slots follow without sleep while
    // commands are still checked between them.
    if (wait.count() > 0) {
      dshow::Event* events[] = {&RequestEvent(), &wake_};
      dshow::WaitForAny(events, wait);
    }
  }
}

ReferenceTime LiveStream::StreamNow() {
  ReferenceTime now = 0;
  if (com::Succeeded(Filter()->StreamTime(&now))) return now;
  // Without a clock: the steady clock, which the system clock reads as well.
  return dshow::SteadyNow() - Filter()->StartTime();
}

std::optional<std::int64_t> LiveStream::TakeDueSlot(ReferenceTime interval,
                                                    std::chrono::milliseconds* wait) {
  const ReferenceTime now = StreamNow();
  const ReferenceTime due = next_slot_ * interval;
  // The wait is rounded up to a whole millisecond: with 10,000 units each, 15,000 units left give
  // 2 ms. Rounding down could give 0 before the slot is due and make the loop spin.
  if (now < due) {
    *wait = std::chrono::milliseconds((due - now + dshow::kUnitsPerMillisecond - 1) /
                                      dshow::kUnitsPerMillisecond);
    return std::nullopt;
  }
  // With an interval of 333,333, next slot 1 and a time of 1,000,000, the lag is 666,667, so slot
  // 3 is returned and 4 comes next. A smaller lag keeps the slot, and no gap is marked.
  if (now - due >= interval) {
    next_slot_ = now / interval;
    discontinuity_ = true;
  }
  *wait = std::chrono::milliseconds(0);
  return next_slot_++;
}

bool LiveStream::DeliverSample(const std::function<HRESULT(dshow::IMediaSample*)>& fill) {
  com::ComPtr<dshow::IMediaSample> sample;
  HRESULT hr = GetDeliveryBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
  if (com::Failed(hr) || !sample) return false;
  // A device keeps streaming when one delivery is refused; the next sample tries again.
  if (fill(sample.Get()) == com::S_OK) Deliver(sample.Get());
  return true;
}

}  // namespace vidane::dshow
