#include "dshow/filter_graph.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>

#include "dshow/enumerators.h"
#include "dshow/media_guids.h"
#include "dshow/pin_utils.h"
#include "dshow/system_clock.h"

namespace vidane::dshow {

ComPtr<IGraphBuilder> FilterGraph::Create(ConverterRegistry* converters) {
  return ComPtr<IGraphBuilder>::Adopt(com::MakeObject<FilterGraph>(converters));
}

FilterGraph::~FilterGraph() {
  RecursiveLockHolder h(lock_);
  StopLocked();
  while (!filters_.empty()) RemoveLocked(filters_.back().filter.Get());
}

HRESULT FilterGraph::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == IFilterGraph::kIid) return GetInterface(static_cast<IFilterGraph*>(this), out);
  if (iid == IGraphBuilder::kIid) return GetInterface(static_cast<IGraphBuilder*>(this), out);
  if (iid == IFilterGraph2::kIid) return GetInterface(static_cast<IFilterGraph2*>(this), out);
  if (iid == IMediaControl::kIid) return GetInterface(static_cast<IMediaControl*>(this), out);
  if (iid == IMediaFilter::kIid) return GetInterface(static_cast<IMediaFilter*>(this), out);
  if (iid == IPersist::kIid) return GetInterface(static_cast<IPersist*>(this), out);
  if (iid == IMediaEventSink::kIid) return GetInterface(static_cast<IMediaEventSink*>(this), out);
  if (iid == IMediaEvent::kIid) return GetInterface(static_cast<IMediaEvent*>(this), out);
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

// ---- membership ----

bool FilterGraph::Contains(IBaseFilter* filter) {
  return std::any_of(filters_.begin(), filters_.end(),
                     [filter](const Entry& e) { return e.filter.Get() == filter; });
}

std::string FilterGraph::UniqueName(std::string_view name) {
  std::string base = name.empty() ? std::string("Filter") : std::string(name);
  auto taken = [this](const std::string& n) REQUIRES(lock_) {
    return std::any_of(filters_.begin(), filters_.end(),
                       [&n](const Entry& e) { return e.name == n; });
  };
  if (!taken(base)) return base;
  for (int i = 1;; ++i) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, " %04d", i);
    std::string candidate = base + suffix;
    if (!taken(candidate)) return candidate;
  }
}

HRESULT FilterGraph::AddFilter(IBaseFilter* filter, std::string_view name) {
  if (!filter) return com::E_POINTER;
  RecursiveLockHolder h(lock_);
  if (Contains(filter)) return com::E_INVALIDARG;
  std::string unique = UniqueName(name);
  filters_.push_back(Entry{ComPtr<IBaseFilter>(filter), unique});
  HRESULT hr = filter->JoinFilterGraph(this, unique);
  if (com::Failed(hr)) {
    filters_.pop_back();
    return hr;
  }
  if (clock_chosen_) filter->SetSyncSource(clock_.Get());
  return com::S_OK;
}

HRESULT FilterGraph::RemoveFilter(IBaseFilter* filter) {
  if (!filter) return com::E_POINTER;
  RecursiveLockHolder h(lock_);
  return RemoveLocked(filter);
}

HRESULT FilterGraph::RemoveLocked(IBaseFilter* filter) {
  auto it = std::find_if(filters_.begin(), filters_.end(),
                         [filter](const Entry& e) { return e.filter.Get() == filter; });
  if (it == filters_.end()) return VFW_E_NOT_FOUND;
  ComPtr<IBaseFilter> keep = it->filter;
  FilterState state = State_Stopped;
  keep->GetState(0, &state);
  if (state != State_Stopped) keep->Stop();
  for (auto& pin : PinsOf(keep.Get())) DisconnectBoth(pin.Get());
  keep->JoinFilterGraph(nullptr, "");
  // The iterator may be stale if a filter changed the graph while leaving it.
  std::erase_if(filters_, [filter](const Entry& e) { return e.filter.Get() == filter; });
  return com::S_OK;
}

HRESULT FilterGraph::EnumFilters(IEnumFilters** out) {
  if (!out) return com::E_POINTER;
  std::vector<ComPtr<IBaseFilter>> list;
  {
    RecursiveLockHolder h(lock_);
    for (const Entry& e : filters_) list.push_back(e.filter);
  }
  *out = SnapshotEnumerator<IEnumFilters, IBaseFilter>::Create(std::move(list)).Detach();
  return com::S_OK;
}

HRESULT FilterGraph::FindFilterByName(std::string_view name, IBaseFilter** filter) {
  if (!filter) return com::E_POINTER;
  *filter = nullptr;
  RecursiveLockHolder h(lock_);
  for (const Entry& e : filters_) {
    if (e.name == name) {
      *filter = ComPtr<IBaseFilter>(e.filter).Detach();
      return com::S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

// ---- connection ----

HRESULT FilterGraph::ConnectDirect(IPin* output, IPin* input, const MediaType* type) {
  if (!output || !input) return com::E_POINTER;
  RecursiveLockHolder h(lock_);
  ComPtr<IBaseFilter> from = FilterOf(output);
  ComPtr<IBaseFilter> to = FilterOf(input);
  if (!from || !to || !Contains(from.Get()) || !Contains(to.Get())) return VFW_E_NOT_IN_GRAPH;
  if (DirectionOf(output) != PINDIR_OUTPUT || DirectionOf(input) != PINDIR_INPUT) {
    return VFW_E_INVALID_DIRECTION;
  }
  return output->Connect(input, type);
}

HRESULT FilterGraph::Connect(IPin* output, IPin* input) {
  if (!output || !input) return com::E_POINTER;
  RecursiveLockHolder h(lock_);
  const HRESULT direct = ConnectDirect(output, input, nullptr);
  if (com::Succeeded(direct)) return direct;
  if (direct == VFW_E_NOT_IN_GRAPH || direct == VFW_E_INVALID_DIRECTION ||
      direct == VFW_E_ALREADY_CONNECTED || direct == VFW_E_NOT_STOPPED ||
      direct == com::E_POINTER) {
    return direct;
  }
  for (const auto& entry : converters_->Candidates()) {
    if (com::Succeeded(TryConverter(entry, output, input))) return com::S_OK;
  }
  return VFW_E_CANNOT_CONNECT;
}

HRESULT FilterGraph::TryConverter(const ConverterRegistry::Entry& entry, IPin* output,
                                  IPin* input) {
  ComPtr<IBaseFilter> converter;
  HRESULT hr = entry.factory(&converter);
  if (com::Failed(hr) || !converter) return com::E_FAIL;
  hr = AddFilter(converter.Get(), entry.name);
  if (com::Failed(hr)) return hr;
  for (auto& in : PinsOf(converter.Get())) {
    if (DirectionOf(in.Get()) != PINDIR_INPUT || PeerOf(in.Get())) continue;
    if (com::Failed(ConnectDirect(output, in.Get(), nullptr))) continue;
    // The converter's outputs are listed afresh: connecting its input may have made them.
    for (auto& out : PinsOf(converter.Get())) {
      if (DirectionOf(out.Get()) != PINDIR_OUTPUT || PeerOf(out.Get())) continue;
      if (com::Succeeded(ConnectDirect(out.Get(), input, nullptr))) return com::S_OK;
    }
    DisconnectBoth(in.Get());
  }
  RemoveLocked(converter.Get());
  return VFW_E_CANNOT_CONNECT;
}

HRESULT FilterGraph::Disconnect(IPin* pin) {
  if (!pin) return com::E_POINTER;
  RecursiveLockHolder h(lock_);
  return pin->Disconnect();
}

HRESULT FilterGraph::Reconnect(IPin* pin) { return ReconnectEx(pin, nullptr); }

HRESULT FilterGraph::ReconnectEx(IPin* pin, const MediaType* type) {
  if (!pin) return com::E_POINTER;
  RecursiveLockHolder h(lock_);
  ComPtr<IPin> peer;
  if (com::Failed(pin->ConnectedTo(peer.ReleaseAndGetAddressOf())) || !peer) {
    return VFW_E_NOT_CONNECTED;
  }
  ComPtr<IPin> output(pin);
  ComPtr<IPin> input = peer;
  if (DirectionOf(pin) == PINDIR_INPUT) std::swap(output, input);
  HRESULT hr = output->Disconnect();
  if (com::Failed(hr)) return hr;
  hr = input->Disconnect();
  if (com::Failed(hr)) return hr;
  return output->Connect(input.Get(), type);
}

// ---- running ----

std::vector<IBaseFilter*> FilterGraph::DownstreamFirst() {
  std::map<IBaseFilter*, std::vector<IBaseFilter*>> feeds;
  for (const Entry& e : filters_) {
    auto& list = feeds[e.filter.Get()];
    for (auto& pin : PinsOf(e.filter.Get())) {
      if (DirectionOf(pin.Get()) != PINDIR_OUTPUT) continue;
      ComPtr<IPin> peer = PeerOf(pin.Get());
      if (!peer) continue;
      if (ComPtr<IBaseFilter> next = FilterOf(peer.Get())) list.push_back(next.Get());
    }
  }
  std::vector<IBaseFilter*> order;
  std::map<IBaseFilter*, bool> seen;
  std::function<void(IBaseFilter*)> visit = [&](IBaseFilter* f) {
    if (seen[f] || !feeds.count(f)) return;
    seen[f] = true;
    for (IBaseFilter* next : feeds[f]) visit(next);
    order.push_back(f);
  };
  for (const Entry& e : filters_) visit(e.filter.Get());
  return order;
}

ReferenceTime FilterGraph::NowLocked() {
  ReferenceTime now = 0;
  if (clock_ && com::Succeeded(clock_->GetTime(&now))) return now;
  return SteadyNow();
}

void FilterGraph::DistributeClockLocked() {
  for (const Entry& e : filters_) e.filter->SetSyncSource(clock_.Get());
}

HRESULT FilterGraph::ChooseClockLocked() {
  ComPtr<IReferenceClock> clock;
  for (const Entry& e : filters_) {
    if (com::Succeeded(
            e.filter->QueryInterface(IReferenceClock::kIid, clock.ReleaseAndGetVoidAddressOf()))) {
      break;
    }
  }
  if (!clock) clock = SystemClock::Create();
  clock_ = clock;
  clock_chosen_ = true;
  DistributeClockLocked();
  return com::S_OK;
}

HRESULT FilterGraph::SetDefaultSyncSource() {
  RecursiveLockHolder h(lock_);
  if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
  return ChooseClockLocked();
}

HRESULT FilterGraph::SetSyncSource(IReferenceClock* clock) {
  RecursiveLockHolder h(lock_);
  if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
  clock_ = ComPtr<IReferenceClock>(clock);
  clock_chosen_ = true;
  DistributeClockLocked();
  return com::S_OK;
}

HRESULT FilterGraph::GetSyncSource(IReferenceClock** clock) {
  if (!clock) return com::E_POINTER;
  RecursiveLockHolder h(lock_);
  *clock = ComPtr<IReferenceClock>(clock_).Detach();
  return com::S_OK;
}

HRESULT FilterGraph::PauseLocked() {
  if (state_ == State_Paused) return com::S_OK;
  if (state_ == State_Stopped && !clock_chosen_) ChooseClockLocked();
  for (IBaseFilter* f : DownstreamFirst()) {
    HRESULT hr = f->Pause();
    if (com::Failed(hr)) {
      StopLocked();
      return hr;
    }
  }
  if (state_ == State_Running) {
    paused_at_ = NowLocked();
    resume_ = true;
  }
  state_ = State_Paused;
  return com::S_OK;
}

HRESULT FilterGraph::RunLocked(const ReferenceTime* start) {
  if (state_ == State_Running) return com::S_OK;
  if (state_ == State_Stopped) {
    HRESULT hr = PauseLocked();
    if (com::Failed(hr)) return hr;
  }
  const ReferenceTime now = NowLocked();
  if (start) {
    start_ = *start;
  } else if (resume_) {
    start_ += now - paused_at_;
  } else {
    start_ = now;
  }
  for (IBaseFilter* f : DownstreamFirst()) {
    HRESULT hr = f->Run(start_);
    if (com::Failed(hr)) {
      StopLocked();
      return hr;
    }
  }
  resume_ = false;
  state_ = State_Running;
  return com::S_OK;
}

HRESULT FilterGraph::StopLocked() {
  HRESULT result = com::S_OK;
  for (IBaseFilter* f : DownstreamFirst()) {
    HRESULT hr = f->Stop();
    if (com::Failed(hr) && com::Succeeded(result)) result = hr;
  }
  state_ = State_Stopped;
  resume_ = false;
  return result;
}

HRESULT FilterGraph::Run() {
  RecursiveLockHolder h(lock_);
  return RunLocked(nullptr);
}

HRESULT FilterGraph::Run(ReferenceTime start) {
  RecursiveLockHolder h(lock_);
  return RunLocked(&start);
}

HRESULT FilterGraph::Pause() {
  RecursiveLockHolder h(lock_);
  return PauseLocked();
}

HRESULT FilterGraph::Stop() {
  RecursiveLockHolder h(lock_);
  return StopLocked();
}

HRESULT FilterGraph::GetState(std::int32_t timeout_ms, FilterState* state) {
  return GetState(static_cast<std::uint32_t>(timeout_ms < 0 ? UINT32_MAX : timeout_ms), state);
}

HRESULT FilterGraph::GetState(std::uint32_t timeout_ms, FilterState* state) {
  if (!state) return com::E_POINTER;
  RecursiveLockHolder h(lock_);
  *state = state_;
  HRESULT result = com::S_OK;
  for (const Entry& e : filters_) {
    FilterState s;
    HRESULT hr = e.filter->GetState(timeout_ms, &s);
    if (com::Failed(hr)) return hr;
    if (hr == VFW_S_STATE_INTERMEDIATE) result = hr;
    if (hr == VFW_S_CANT_CUE && result == com::S_OK) result = hr;
  }
  return result;
}

HRESULT FilterGraph::GetClassID(CLSID* clsid) {
  if (!clsid) return com::E_POINTER;
  *clsid = CLSID_FilterGraph;
  return com::S_OK;
}

// ---- events ----

HRESULT FilterGraph::Notify(std::int32_t code, std::intptr_t param1, std::intptr_t param2) {
  {
    platform::LockHolder h(events_lock_);
    events_.push_back(QueuedEvent{code, param1, param2});
  }
  events_cv_.notify_all();
  return com::S_OK;
}

HRESULT FilterGraph::GetEvent(std::int32_t* code, std::intptr_t* param1, std::intptr_t* param2,
                              std::int32_t timeout_ms) {
  if (!code || !param1 || !param2) return com::E_POINTER;
  platform::LockHolder h(events_lock_);
  auto ready = [this]() REQUIRES(events_lock_) { return !events_.empty(); };
  if (timeout_ms < 0) {
    platform::Wait(events_cv_, events_lock_, ready);
  } else if (!platform::WaitUntil(
                 events_cv_, events_lock_,
                 std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms), ready)) {
    return com::E_ABORT;
  }
  const QueuedEvent e = events_.front();
  events_.pop_front();
  *code = e.code;
  *param1 = e.param1;
  *param2 = e.param2;
  return com::S_OK;
}

}  // namespace vidane::dshow
