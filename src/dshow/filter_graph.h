// The filter graph: holds filters, connects their pins (directly, or through one registered
// converter), runs, pauses and stops them together on one reference clock, and queues the events
// they send.
//
// State changes go to every filter downstream first (the filters with no connected output, the
// renderers and sinks, before the filters that feed them), so that a source never delivers into a
// stopped filter. Run from Stopped pauses first. The stream start time is the clock's time when
// the graph starts running; after a pause, running again continues the same stream time. Without a
// clock set with SetSyncSource, the first Pause chooses one: a filter's own IReferenceClock if one
// offers it, else a new SystemClock.
//
// Threads: any thread may call; calls are serialised by the graph lock, which may be taken again on
// the same thread (a filter reconnecting a pin during a connection). The graph lock is taken before
// any filter's lock; filters send events (Notify) on their streaming threads without the graph
// lock, so stopping a graph never waits on an event queue.
// Lifetime: the graph holds a reference to each of its filters; filters hold none back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "com/object.h"
#include "dshow/converter_registry.h"
#include "dshow/filter_interfaces.h"
#include "dshow/graph_interfaces.h"
#include "dshow/recursive_lock.h"
#include "platform/lock.h"

namespace vidane::dshow {

class FilterGraph final : public IFilterGraph2,
                          public IMediaControl,
                          public IMediaFilter,
                          public IMediaEventSink,
                          public IMediaEvent,
                          public com::ObjectBase {
 public:
  // A new graph that inserts converters from `converters` (the process-wide table by default).
  static ComPtr<IGraphBuilder> Create(ConverterRegistry* converters = &ConverterRegistry::Global());
  explicit FilterGraph(ConverterRegistry* converters) : converters_(converters) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;

  // IFilterGraph, IGraphBuilder, IFilterGraph2
  HRESULT AddFilter(IBaseFilter* filter, std::string_view name) override;
  HRESULT RemoveFilter(IBaseFilter* filter) override;
  HRESULT EnumFilters(IEnumFilters** out) override;
  HRESULT FindFilterByName(std::string_view name, IBaseFilter** filter) override;
  HRESULT ConnectDirect(IPin* output, IPin* input, const MediaType* type) override;
  HRESULT Reconnect(IPin* pin) override;
  HRESULT Disconnect(IPin* pin) override;
  HRESULT SetDefaultSyncSource() override;
  HRESULT Connect(IPin* output, IPin* input) override;
  HRESULT ReconnectEx(IPin* pin, const MediaType* type) override;

  // IMediaControl (and the IMediaFilter methods of the same name)
  HRESULT Run() override;
  HRESULT Pause() override;
  HRESULT Stop() override;
  HRESULT GetState(std::int32_t timeout_ms, FilterState* state) override;

  // IMediaFilter
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT Run(ReferenceTime start) override;
  HRESULT GetState(std::uint32_t timeout_ms, FilterState* state) override;
  HRESULT SetSyncSource(IReferenceClock* clock) override;
  HRESULT GetSyncSource(IReferenceClock** clock) override;

  // IMediaEventSink, IMediaEvent
  HRESULT Notify(std::int32_t code, std::intptr_t param1, std::intptr_t param2) override;
  HRESULT GetEvent(std::int32_t* code, std::intptr_t* param1, std::intptr_t* param2,
                   std::int32_t timeout_ms) override;

 private:
  struct Entry {
    ComPtr<IBaseFilter> filter;
    std::string name;
  };
  struct QueuedEvent {
    std::int32_t code;
    std::intptr_t param1;
    std::intptr_t param2;
  };

  ~FilterGraph() override;
  bool Contains(IBaseFilter* filter) REQUIRES(lock_);
  std::string UniqueName(std::string_view name) REQUIRES(lock_);
  HRESULT RemoveLocked(IBaseFilter* filter) REQUIRES(lock_);
  // Filters in state-change order: every filter after all the filters it feeds.
  std::vector<IBaseFilter*> DownstreamFirst() REQUIRES(lock_);
  HRESULT PauseLocked() REQUIRES(lock_);
  HRESULT RunLocked(const ReferenceTime* start) REQUIRES(lock_);
  HRESULT StopLocked() REQUIRES(lock_);
  HRESULT ChooseClockLocked() REQUIRES(lock_);
  void DistributeClockLocked() REQUIRES(lock_);
  ReferenceTime NowLocked() REQUIRES(lock_);
  HRESULT TryConverter(const ConverterRegistry::Entry& entry, IPin* output, IPin* input)
      REQUIRES(lock_);

  ConverterRegistry* const converters_;
  RecursiveLock lock_;
  std::vector<Entry> filters_ GUARDED_BY(lock_);
  FilterState state_ GUARDED_BY(lock_) = State_Stopped;
  ComPtr<IReferenceClock> clock_ GUARDED_BY(lock_);
  bool clock_chosen_ GUARDED_BY(lock_) = false;  // SetSyncSource or the default was applied
  ReferenceTime start_ GUARDED_BY(lock_) = 0;
  ReferenceTime paused_at_ GUARDED_BY(lock_) = 0;
  bool resume_ GUARDED_BY(lock_) = false;  // paused from running: Run continues the stream time

  platform::Lock events_lock_;
  std::condition_variable events_cv_;
  std::deque<QueuedEvent> events_ GUARDED_BY(events_lock_);
};

}  // namespace vidane::dshow
