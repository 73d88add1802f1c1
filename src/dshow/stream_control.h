// Timed start and stop of one pin's stream (IAMStreamControl), as a member of the pin that
// offers it. The filter feeds it its state changes, its clock and its graph's event sink; the pin
// asks CheckStreamState for each sample whether it flows or is discarded.
//
// StartAt(null) starts at once, StartAt(kMaxTime) cancels a start; StopAt(null) stops at once,
// StopAt(kMaxTime) cancels a stop. A sample flows when its start time (stream time) lies at or
// after the start time and before the stop time; a sample without times is judged by the stream
// time now. The first sample that flows after a start sends EC_STREAM_CONTROL_STARTED with the
// start cookie; the first that is discarded after a stop sends EC_STREAM_CONTROL_STOPPED with the
// stop cookie (with send_extra, that sample still flows). Param1 of both events is the pin.
// It can be a base of the pin (the pin's IUnknown then answers for it) or a member: given an
// owner, its IUnknown methods go to the owner, whose QueryInterface hands out the member.
// Threads: any thread; one lock guards the settings.
#pragma once

#include <cstdint>

#include "dshow/capture_interfaces.h"
#include "dshow/filter_interfaces.h"
#include "platform/lock.h"

namespace vidane::dshow {

class BaseStreamControl : public IAMStreamControl {
 public:
  enum StreamState { kFlowing, kDiscarding };

  explicit BaseStreamControl(IUnknown* owner = nullptr) : owner_(owner) {}
  BaseStreamControl(const BaseStreamControl&) = delete;
  BaseStreamControl& operator=(const BaseStreamControl&) = delete;
  virtual ~BaseStreamControl() = default;

  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override { return owner_ ? owner_->AddRef() : 1; }
  ULONG Release() override { return owner_ ? owner_->Release() : 1; }

  HRESULT StartAt(const ReferenceTime* start, std::uint32_t cookie) override EXCLUDES(lock_);
  HRESULT StopAt(const ReferenceTime* stop, bool send_extra, std::uint32_t cookie) override
      EXCLUDES(lock_);
  HRESULT GetInfo(StreamInfo* info) override EXCLUDES(lock_);

  // Fed by the filter.
  void NotifyFilterState(FilterState state, ReferenceTime start = 0) EXCLUDES(lock_);
  void SetSyncSource(IReferenceClock* clock) EXCLUDES(lock_);
  void SetFilterGraph(IMediaEventSink* sink) EXCLUDES(lock_);
  // The pin named in the events (no reference).
  void SetPin(IPin* pin) EXCLUDES(lock_);

  // Whether `sample` flows, and the events that go with it.
  StreamState CheckStreamState(IMediaSample* sample) EXCLUDES(lock_);

 private:
  IUnknown* const owner_;
  platform::Lock lock_;
  bool start_defined_ GUARDED_BY(lock_) = false;
  bool stop_defined_ GUARDED_BY(lock_) = false;
  ReferenceTime start_time_ GUARDED_BY(lock_) = 0;
  ReferenceTime stop_time_ GUARDED_BY(lock_) = 0;
  std::uint32_t start_cookie_ GUARDED_BY(lock_) = 0;
  std::uint32_t stop_cookie_ GUARDED_BY(lock_) = 0;
  bool send_extra_ GUARDED_BY(lock_) = false;
  bool started_sent_ GUARDED_BY(lock_) = false;
  bool stopped_sent_ GUARDED_BY(lock_) = false;
  bool discarding_ GUARDED_BY(lock_) = false;
  FilterState state_ GUARDED_BY(lock_) = State_Stopped;
  ReferenceTime run_start_ GUARDED_BY(lock_) = 0;
  ComPtr<IReferenceClock> clock_ GUARDED_BY(lock_);
  IMediaEventSink* sink_ GUARDED_BY(lock_) = nullptr;  // the graph holds the filter
  IPin* pin_ GUARDED_BY(lock_) = nullptr;
};

}  // namespace vidane::dshow
