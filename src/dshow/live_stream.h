// Base of live sources' output pins (cameras, sound inputs): a pin that delivers on its own
// schedule while its filter runs and nothing while it is paused or stopped.
//
// The streaming thread loops on Step, which delivers whatever is due and says how long to wait;
// between steps it sleeps until that time passes, a command arrives, or Wake is called (the
// filter starting to run wakes it too). Paced streams take their time slots from TakeDueSlot:
// slot n covers stream time n × interval to (n + 1) × interval and is due once the stream time
// reaches its start; a stream that falls a whole interval behind skips to the present slot, and
// the next sample is then marked as a discontinuity. Slots count from 0 at each start of the
// stream.
// The pin answers its category through IKsPropertySet.
// Threads: as dshow::SourceStream; Wake from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "dshow/event.h"
#include "dshow/ks_interfaces.h"
#include "dshow/source_stream.h"

namespace vidane::dshow {

// A live source's answer to GetState: VFW_S_CANT_CUE while paused, since it delivers nothing
// until it runs. `base` and `state` are what the base filter's GetState gave.
inline com::HRESULT LiveSourceState(com::HRESULT base, const dshow::FilterState* state) {
  return base == com::S_OK && state && *state == dshow::State_Paused ? dshow::VFW_S_CANT_CUE : base;
}

class LiveStream : public dshow::SourceStream, public dshow::IKsPropertySet {
 public:
  LiveStream(dshow::SourceFilter* filter, std::string_view name) : SourceStream(filter, name) {}

  VIDANE_DSHOW_PIN_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override;

  // IKsPropertySet: the pin category (AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY), read-only.
  com::HRESULT Set(const dshow::Guid& set, std::uint32_t id, const void* instance,
                   std::uint32_t instance_size, const void* data, std::uint32_t data_size) override;
  com::HRESULT Get(const dshow::Guid& set, std::uint32_t id, const void* instance,
                   std::uint32_t instance_size, void* data, std::uint32_t data_size,
                   std::uint32_t* returned) override;
  com::HRESULT QuerySupported(const dshow::Guid& set, std::uint32_t id,
                              std::uint32_t* support) override;
  virtual const dshow::Guid& Category() const = 0;

  com::HRESULT Active() override;
  com::HRESULT Run(dshow::ReferenceTime start) override;
  com::HRESULT DoBufferProcessingLoop() override;

 protected:
  // Streaming thread: delivers what is due; returns how long to wait before the next look.
  virtual std::chrono::milliseconds Step() = 0;

  void Wake() { wake_.Set(); }
  bool IsRunning() const { return Filter()->State() == dshow::State_Running; }
  // Not running yet, but about to: the filter tells its pins before it changes its state, so
  // the thread looks again shortly instead of sleeping through the start of the stream.
  bool IsStarting() const { return starting_.load(std::memory_order_acquire); }
  // The wait for a step that has nothing to deliver; a command, Wake or the start of running
  // cuts it short.
  static constexpr std::chrono::milliseconds kIdleWait{200};
  // How long Step waits when it has nothing to deliver because the filter is not running.
  std::chrono::milliseconds NotRunningWait() const;
  // The graph's stream time now.
  dshow::ReferenceTime StreamNow();
  // The due slot (and the stream moves past it), or nothing and how long until the next one.
  std::optional<std::int64_t> TakeDueSlot(dshow::ReferenceTime interval,
                                          std::chrono::milliseconds* wait);
  // True once after a start or a skip: the next sample follows a gap.
  bool TakeDiscontinuity() { return std::exchange(discontinuity_, false); }
  // Gets a buffer, lets `fill` fill it (S_OK to deliver) and delivers it. False when no buffer
  // was to be had (the allocator is being decommitted: a stop is on its way).
  bool DeliverSample(const std::function<com::HRESULT(dshow::IMediaSample*)>& fill);

 private:
  dshow::Event wake_;
  std::atomic<bool> starting_{false};
  // Streaming thread only (reset by Active before the thread starts).
  std::int64_t next_slot_ = 0;
  bool discontinuity_ = true;
};

}  // namespace vidane::dshow
