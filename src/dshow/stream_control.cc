/*
 * Decides for each sample of one pin whether it flows or is discarded, by comparing its stream
 * time with a start and a stop that can be set or cancelled at any moment. StartAt and StopAt only
 * record settings and re-arm their event; CheckStreamState later applies them and sends each event
 * once per setting. The filter must keep the run start, clock and sink current, since samples
 * without times are judged by them.
 */
#include "dshow/stream_control.h"

namespace vidane::dshow {

HRESULT BaseStreamControl::QueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (owner_) return owner_->QueryInterface(iid, out);
  *out = nullptr;
  return com::E_NOINTERFACE;
}

HRESULT BaseStreamControl::StartAt(const ReferenceTime* start, std::uint32_t cookie) {
  platform::LockHolder h(lock_);
  // Cancelling clears only the flag. The old time and cookie stay, so readers of GetInfo must look
  // at the DEFINED flags first.
  if (start && *start == kMaxTime) {
    start_defined_ = false;
    return com::S_OK;
  }
  start_defined_ = true;
  // INT64_MIN makes "at once" an ordinary comparison: every time is at or after it. In StopAt the
  // same value means that no time lies before the stop.
  start_time_ = start ? *start : INT64_MIN;
  start_cookie_ = cookie;
  started_sent_ = false;
  return com::S_OK;
}

HRESULT BaseStreamControl::StopAt(const ReferenceTime* stop, bool send_extra,
                                  std::uint32_t cookie) {
  platform::LockHolder h(lock_);
  if (stop && *stop == kMaxTime) {
    stop_defined_ = false;
    return com::S_OK;
  }
  stop_defined_ = true;
  stop_time_ = stop ? *stop : INT64_MIN;
  stop_cookie_ = cookie;
  send_extra_ = send_extra;
  stopped_sent_ = false;
  return com::S_OK;
}

HRESULT BaseStreamControl::GetInfo(StreamInfo* info) {
  if (!info) return com::E_POINTER;
  platform::LockHolder h(lock_);
  info->tStart = start_time_;
  info->tStop = stop_time_;
  info->dwStartCookie = start_cookie_;
  info->dwStopCookie = stop_cookie_;
  info->dwFlags = (start_defined_ ? AM_STREAM_INFO_START_DEFINED : 0) |
                  (stop_defined_ ? AM_STREAM_INFO_STOP_DEFINED : 0) |
                  (discarding_ ? AM_STREAM_INFO_DISCARDING : 0) |
                  (send_extra_ ? AM_STREAM_INFO_STOP_SEND_EXTRA : 0);
  return com::S_OK;
}

void BaseStreamControl::NotifyFilterState(FilterState state, ReferenceTime start) {
  platform::LockHolder h(lock_);
  state_ = state;
  // Other states leave run_start_ alone, so the default start of 0 passed with a pause does not
  // overwrite it.
  if (state == State_Running) run_start_ = start;
}

void BaseStreamControl::SetSyncSource(IReferenceClock* clock) {
  platform::LockHolder h(lock_);
  clock_ = ComPtr<IReferenceClock>(clock);
}

void BaseStreamControl::SetFilterGraph(IMediaEventSink* sink) {
  platform::LockHolder h(lock_);
  sink_ = sink;
}

void BaseStreamControl::SetPin(IPin* pin) {
  platform::LockHolder h(lock_);
  pin_ = pin;
}

BaseStreamControl::StreamState BaseStreamControl::CheckStreamState(IMediaSample* sample) {
  // These locals carry the event out of the locked block; event 0 means there is nothing to send.
  IMediaEventSink* sink = nullptr;
  std::int32_t event = 0;
  std::uint32_t cookie = 0;
  IPin* pin = nullptr;
  StreamState result;
  {
    platform::LockHolder h(lock_);
    if (!start_defined_ && !stop_defined_) {
      discarding_ = false;
      return kFlowing;
    }
    ReferenceTime t = 0;
    ReferenceTime stop = 0;
    if (!sample || com::Failed(sample->GetTime(&t, &stop))) {
      ReferenceTime now = 0;
      if (clock_ && com::Succeeded(clock_->GetTime(&now))) {
        // With now at 50,000,000 and a run start of 30,000,000, the stream time is 20,000,000,
        // which is 2 s. Outside the running state it counts as 0.
        t = state_ == State_Running ? now - run_start_ : 0;
      }
    }
    const bool after_start = !start_defined_ || t >= start_time_;
    const bool before_stop = !stop_defined_ || t < stop_time_;
    if (after_start && before_stop) {
      result = kFlowing;
      if (start_defined_ && !started_sent_) {
        started_sent_ = true;
        event = EC_STREAM_CONTROL_STARTED;
        cookie = start_cookie_;
      }
    } else if (!before_stop && !stopped_sent_) {
      // With a stop at 100 and send_extra, samples at 90, 100 and 110 flow, flow with the event,
      // and are discarded.
      stopped_sent_ = true;
      event = EC_STREAM_CONTROL_STOPPED;
      cookie = stop_cookie_;
      result = send_extra_ ? kFlowing : kDiscarding;
    } else {
      result = kDiscarding;
    }
    discarding_ = result == kDiscarding;
    sink = sink_;
    pin = pin_;
  }
  // Sent without the lock: the graph's event sink may take locks of its own.
  if (event && sink) {
    sink->Notify(event, reinterpret_cast<std::intptr_t>(pin), static_cast<std::intptr_t>(cookie));
  }
  return result;
}

}  // namespace vidane::dshow
