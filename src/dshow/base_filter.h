// Base of every filter: the filter lock, the state machine (stopped, paused, running), the
// reference clock and run start time, membership of a graph, event notification and pin
// enumeration. A filter derives from it, owns its pins and answers GetPinCount and GetPin.
//
// Threads: Stop, Pause, Run, SetSyncSource, JoinFilterGraph and connections come from the
// application's (or graph's) thread and take the filter lock. The streaming thread reads the state
// without the lock (IsStopped, State) and sends events (NotifyEvent) at any time.
// Lifetime: a component object (com::ObjectBase); its pins count their references on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "com/object.h"
#include "dshow/filter_interfaces.h"
#include "dshow/graph_interfaces.h"
#include "dshow/recursive_lock.h"
#include "platform/lock.h"

namespace vidane::dshow {

class BasePin;

class BaseFilter : public IBaseFilter, public com::ObjectBase {
 public:
  BaseFilter(IUnknown* outer, const CLSID& clsid) : ObjectBase(outer), clsid_(clsid) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;

  // IPersist
  HRESULT GetClassID(CLSID* clsid) override;
  // IMediaFilter
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(ReferenceTime start) override;
  HRESULT GetState(std::uint32_t timeout_ms, FilterState* state) override;
  HRESULT SetSyncSource(IReferenceClock* clock) override;
  HRESULT GetSyncSource(IReferenceClock** clock) override;
  // IBaseFilter
  HRESULT EnumPins(IEnumPins** out) override;
  HRESULT FindPin(std::string_view id, IPin** pin) override;
  HRESULT QueryFilterInfo(FilterInfo* info) override;
  HRESULT JoinFilterGraph(IFilterGraph* graph, std::string_view name) override;

  // The filter's pins; GetPin gives no reference and null outside 0..GetPinCount()-1.
  virtual int GetPinCount() = 0;
  virtual BasePin* GetPin(int index) = 0;
  // Bumped whenever pins come or go, so that pin enumerators notice.
  int GetPinVersion() const { return pin_version_.load(std::memory_order_acquire); }
  void IncrementPinVersion() { pin_version_.fetch_add(1, std::memory_order_acq_rel); }

  RecursiveLock& FilterLock() RETURN_CAPABILITY(lock_) { return lock_; }
  FilterState State() const { return state_.load(std::memory_order_acquire); }
  bool IsStopped() const { return State() == State_Stopped; }
  bool IsActive() const { return State() != State_Stopped; }
  // The graph the filter belongs to (no reference), or null.
  IFilterGraph* Graph() const { return graph_.load(std::memory_order_acquire); }
  // Sends an event to the graph; E_NOTIMPL outside a graph.
  HRESULT NotifyEvent(std::int32_t code, std::intptr_t param1, std::intptr_t param2);
  // Breaks and remakes `pin`'s connection through the graph (with `type` when given).
  HRESULT ReconnectPin(IPin* pin, const MediaType* type);
  // Reference time of stream time 0 (the Run argument) and the clock. They sit under a lock of
  // their own so that a streaming thread can read them while the filter thread holds the filter
  // lock and waits for that streaming thread (a stop).
  ReferenceTime StartTime() EXCLUDES(time_lock_);
  ComPtr<IReferenceClock> Clock() EXCLUDES(time_lock_);
  // Stream time now: clock time minus start time. VFW_E_NO_CLOCK without a clock.
  HRESULT StreamTime(ReferenceTime* time) EXCLUDES(time_lock_);

 protected:
  ~BaseFilter() override = default;
  void SetState(FilterState s) { state_.store(s, std::memory_order_release); }

 private:
  const CLSID clsid_;
  RecursiveLock lock_;
  std::atomic<FilterState> state_{State_Stopped};
  std::atomic<int> pin_version_{1};
  // The graph and its event sink hold this filter; the filter holds them without a reference.
  std::atomic<IFilterGraph*> graph_{nullptr};
  std::atomic<IMediaEventSink*> sink_{nullptr};
  std::string name_ GUARDED_BY(lock_);
  platform::Lock time_lock_ ACQUIRED_AFTER(lock_);
  ComPtr<IReferenceClock> clock_ GUARDED_BY(time_lock_);
  ReferenceTime start_ GUARDED_BY(time_lock_) = 0;
};

}  // namespace vidane::dshow
