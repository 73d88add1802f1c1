/*
 * Drives a filter's connected pins through stopped, paused and running, and holds the clock, start
 * time and graph membership used along the way. State changes run under the recursive filter lock:
 * Pause activates pins when leaving Stopped, Run passes through Pause first, and Stop deactivates
 * them. Where the clock lock is needed as well, it is taken second. The derived class supplies the
 * pins through GetPinCount and GetPin; null or unconnected ones are passed over in state changes.
 */
#include "dshow/base_filter.h"

#include <utility>

#include "dshow/base_pin.h"
#include "dshow/enumerators.h"

namespace vidane::dshow {

HRESULT BaseFilter::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == IBaseFilter::kIid) return GetInterface(static_cast<IBaseFilter*>(this), out);
  if (iid == IMediaFilter::kIid) return GetInterface(static_cast<IMediaFilter*>(this), out);
  if (iid == IPersist::kIid) return GetInterface(static_cast<IPersist*>(this), out);
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

HRESULT BaseFilter::GetClassID(CLSID* clsid) {
  if (!clsid) return com::E_POINTER;
  *clsid = clsid_;
  return com::S_OK;
}

// The loop goes on after a failing pin and the state becomes Stopped in any case, so one failure
// does not leave the other pins active. The first failure is returned: pins answering S_OK, E_FAIL
// and E_OUTOFMEMORY give E_FAIL.
HRESULT BaseFilter::Stop() {
  RecursiveLockHolder h(lock_);
  HRESULT result = com::S_OK;
  if (State() != State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      BasePin* pin = GetPin(i);
      if (!pin || !pin->IsConnected()) continue;
      HRESULT hr = pin->Inactive();
      if (com::Failed(hr) && com::Succeeded(result)) result = hr;
    }
  }
  // Set after the loop, so a streaming thread that reads the state during Inactive still sees the
  // old one and cannot take it as its signal to end.
  SetState(State_Stopped);
  return result;
}

// Pins are activated only when coming from Stopped; from Running just the state changes. Active
// runs while State() still reads Stopped.
HRESULT BaseFilter::Pause() {
  RecursiveLockHolder h(lock_);
  if (State() == State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      BasePin* pin = GetPin(i);
      if (!pin || !pin->IsConnected()) continue;
      HRESULT hr = pin->Active();
      if (com::Failed(hr)) return hr;
    }
  }
  SetState(State_Paused);
  return com::S_OK;
}

HRESULT BaseFilter::Run(ReferenceTime start) {
  RecursiveLockHolder h(lock_);
  {
    // Stored before any pin is started, so a thread that Active or Run sets going already counts
    // stream time from the new start. A Run on a running filter changes nothing but this value.
    platform::LockHolder t(time_lock_);
    start_ = start;
  }
  if (State() == State_Stopped) {
    HRESULT hr = Pause();
    if (com::Failed(hr)) return hr;
  }
  if (State() != State_Running) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      BasePin* pin = GetPin(i);
      if (!pin || !pin->IsConnected()) continue;
      HRESULT hr = pin->Run(start);
      if (com::Failed(hr)) return hr;
    }
  }
  SetState(State_Running);
  return com::S_OK;
}

HRESULT BaseFilter::GetState(std::uint32_t, FilterState* state) {
  if (!state) return com::E_POINTER;
  *state = State();
  return com::S_OK;
}

HRESULT BaseFilter::SetSyncSource(IReferenceClock* clock) {
  // Declared before the lock holder, hence destroyed after it; the swap leaves the former clock
  // here.
  ComPtr<IReferenceClock> old(clock);
  RecursiveLockHolder h(lock_);
  {
    platform::LockHolder t(time_lock_);
    std::swap(clock_, old);
  }
  return com::S_OK;  // the old clock is released outside the locks
}

HRESULT BaseFilter::GetSyncSource(IReferenceClock** clock) {
  if (!clock) return com::E_POINTER;
  *clock = Clock().Detach();
  return com::S_OK;
}

HRESULT BaseFilter::EnumPins(IEnumPins** out) {
  if (!out) return com::E_POINTER;
  *out = EnumPins::Create(this).Detach();
  return com::S_OK;
}

HRESULT BaseFilter::FindPin(std::string_view id, IPin** pin) {
  if (!pin) return com::E_POINTER;
  *pin = nullptr;
  // The lock is recursive, so this also works for a caller that already holds it.
  RecursiveLockHolder h(lock_);
  const int count = GetPinCount();
  for (int i = 0; i < count; ++i) {
    BasePin* p = GetPin(i);
    if (p && p->Name() == id) {
      *pin = p;
      p->AddRef();
      return com::S_OK;
    }
  }
  return com::VFW_E_NOT_FOUND;
}

HRESULT BaseFilter::QueryFilterInfo(FilterInfo* info) {
  if (!info) return com::E_POINTER;
  RecursiveLockHolder h(lock_);
  info->name = name_;
  info->graph = ComPtr<IFilterGraph>(Graph());
  return com::S_OK;
}

HRESULT BaseFilter::JoinFilterGraph(IFilterGraph* graph, std::string_view name) {
  RecursiveLockHolder h(lock_);
  IMediaEventSink* sink = nullptr;
  if (graph) {
    // Kept without a reference: the graph holds the filter.
    ComPtr<IMediaEventSink> s;
    if (com::Succeeded(
            graph->QueryInterface(IMediaEventSink::kIid, s.ReleaseAndGetVoidAddressOf()))) {
      sink = s.Get();
    }
  }
  // A null graph means leaving: graph, sink and name are all cleared. A graph without
  // IMediaEventSink leaves the sink null, and NotifyEvent then answers E_NOTIMPL.
  graph_.store(graph, std::memory_order_release);
  sink_.store(sink, std::memory_order_release);
  name_ = graph ? std::string(name) : std::string();
  return com::S_OK;
}

HRESULT BaseFilter::NotifyEvent(std::int32_t code, std::intptr_t param1, std::intptr_t param2) {
  IMediaEventSink* sink = sink_.load(std::memory_order_acquire);
  if (!sink) return com::E_NOTIMPL;
  return sink->Notify(code, param1, param2);
}

HRESULT BaseFilter::ReconnectPin(IPin* pin, const MediaType* type) {
  IFilterGraph* graph = Graph();
  if (!graph) return com::E_NOINTERFACE;
  ComPtr<IFilterGraph2> graph2;
  if (com::Succeeded(
          graph->QueryInterface(IFilterGraph2::kIid, graph2.ReleaseAndGetVoidAddressOf()))) {
    return graph2->ReconnectEx(pin, type);
  }
  return graph->Reconnect(pin);
}

ReferenceTime BaseFilter::StartTime() {
  platform::LockHolder h(time_lock_);
  return start_;
}

ComPtr<IReferenceClock> BaseFilter::Clock() {
  platform::LockHolder h(time_lock_);
  return clock_;
}

HRESULT BaseFilter::StreamTime(ReferenceTime* time) {
  if (!time) return com::E_POINTER;
  ComPtr<IReferenceClock> clock;
  ReferenceTime start;
  {
    // Clock and start are copied in one locked step so that they belong together, and GetTime is
    // called with the lock free. A clock at 5000000 with a start of 3000000 gives 2000000; before
    // the start time the result is negative.
    platform::LockHolder h(time_lock_);
    clock = clock_;
    start = start_;
  }
  if (!clock) return VFW_E_NO_CLOCK;
  ReferenceTime now = 0;
  HRESULT hr = clock->GetTime(&now);
  if (com::Failed(hr)) return hr;
  *time = now - start;
  return com::S_OK;
}

}  // namespace vidane::dshow
