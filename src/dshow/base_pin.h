// Base of every pin: connection and media-type negotiation, the connection type, media-type
// enumeration, segment and flushing state. Input and output pins build on it
// (dshow/input_pin.h, dshow/output_pin.h).
//
// Connection (output side): Connect takes the filter lock, refuses when connected
// (VFW_E_ALREADY_CONNECTED) or when the filter is not stopped (VFW_E_NOT_STOPPED), then tries a
// fully specified type as given, or else every type the receiving pin enumerates and then every
// type this pin enumerates that matches the partial type. Each attempt runs CheckConnect,
// CheckMediaType (only S_OK accepts), SetMediaType, the peer's ReceiveConnection and
// CompleteConnect, and undoes itself with BreakConnect when a step fails.
//
// Threads: connection calls come from the application's thread under the filter lock. The
// connection (peer and type) changes only while the filter is stopped, so the streaming thread
// reads it without the lock while the filter is active.
// Lifetime: a pin counts its references on its filter (NonDelegatingAddRef and Release may be
// overridden by a pin that lives on its own); the filter owns the pin object.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "dshow/base_filter.h"
#include "dshow/filter_interfaces.h"
#include "dshow/media_type.h"

namespace vidane::dshow {

// The IUnknown methods of a pin class: lookup through NonDelegatingQueryInterface, counting
// through NonDelegatingAddRef / NonDelegatingRelease. Put it in every pin class that adds
// interfaces of its own.
#define VIDANE_DSHOW_PIN_UNKNOWN                                                              \
  ::vidane::com::HRESULT QueryInterface(const ::vidane::com::IID& iid, void** out) override { \
    return NonDelegatingQueryInterface(iid, out);                                             \
  }                                                                                           \
  ::vidane::com::ULONG AddRef() override { return NonDelegatingAddRef(); }                    \
  ::vidane::com::ULONG Release() override { return NonDelegatingRelease(); }

class BasePin : public IPin, public IQualityControl {
 public:
  BasePin(BaseFilter* filter, RecursiveLock& lock, std::string_view name, PinDirection dir)
      : filter_(filter), lock_(lock), name_(name), dir_(dir) {}
  BasePin(const BasePin&) = delete;
  BasePin& operator=(const BasePin&) = delete;
  virtual ~BasePin() = default;

  VIDANE_DSHOW_PIN_UNKNOWN
  virtual HRESULT NonDelegatingQueryInterface(const IID& iid, void** out);
  virtual ULONG NonDelegatingAddRef() { return filter_->AddRef(); }
  virtual ULONG NonDelegatingRelease() { return filter_->Release(); }

  // IPin
  HRESULT Connect(IPin* receive_pin, const MediaType* type) override;
  HRESULT ReceiveConnection(IPin* connector, const MediaType& type) override;
  HRESULT Disconnect() override;
  HRESULT ConnectedTo(IPin** pin) override;
  HRESULT ConnectionMediaType(MediaType* type) override;
  HRESULT QueryPinInfo(PinInfo* info) override;
  HRESULT QueryDirection(PinDirection* direction) override;
  HRESULT QueryId(std::string* id) override;
  HRESULT QueryAccept(const MediaType& type) override;
  HRESULT EnumMediaTypes(IEnumMediaTypes** out) override;
  HRESULT EndOfStream() override { return com::S_OK; }
  HRESULT NewSegment(ReferenceTime start, ReferenceTime stop, double rate) override;
  // IQualityControl: passed to the sink set with SetSink, else E_NOTIMPL.
  HRESULT Notify(IBaseFilter* sender, Quality quality) override;
  HRESULT SetSink(IQualityControl* sink) override;

  // Negotiation hooks, called with the filter lock held.
  // S_OK accepts `type`; anything else refuses it.
  virtual HRESULT CheckMediaType(const MediaType& type) = 0;
  // The type at `position` in this pin's preference order: S_OK, VFW_S_NO_MORE_ITEMS past the
  // end, E_INVALIDARG below 0. The base offers none.
  virtual HRESULT GetMediaType(int position, MediaType* type);
  // Stores the agreed type.
  virtual HRESULT SetMediaType(const MediaType& type);
  // Checks the peer before any type is tried (the directions must differ).
  virtual HRESULT CheckConnect(IPin* pin);
  virtual HRESULT CompleteConnect(IPin* receive_pin);
  // Undoes what CheckConnect, SetMediaType and CompleteConnect set up.
  virtual HRESULT BreakConnect() { return com::S_OK; }
  // State hooks, called by the filter (with its lock held) for connected pins: Active when
  // leaving Stopped, Inactive when entering it, Run with the start time when entering Running.
  virtual HRESULT Active() { return com::S_OK; }
  virtual HRESULT Inactive() { return com::S_OK; }
  virtual HRESULT Run(ReferenceTime start);

  bool IsConnected() const { return connected_ != nullptr; }
  // The peer (no reference), or null.
  IPin* GetConnected() const { return connected_.Get(); }
  const MediaType& CurrentMediaType() const { return mt_; }
  MediaType& CurrentMediaType() { return mt_; }
  const std::string& Name() const { return name_; }
  PinDirection Direction() const { return dir_; }
  BaseFilter* Filter() const { return filter_; }
  RecursiveLock& PinLock() RETURN_CAPABILITY(lock_) { return lock_; }
  bool IsStopped() const { return filter_->IsStopped(); }
  // Bumped when the types this pin offers change, so that type enumerators notice.
  int GetMediaTypeVersion() const { return type_version_.load(std::memory_order_acquire); }
  void IncrementTypeVersion() { type_version_.fetch_add(1, std::memory_order_acq_rel); }
  IQualityControl* QualitySink() const { return quality_sink_.load(std::memory_order_acquire); }
  ReferenceTime SegmentStart() const { return segment_start_; }
  ReferenceTime SegmentStop() const { return segment_stop_; }
  double SegmentRate() const { return segment_rate_; }

 protected:
  // One connection attempt with exactly `type`.
  HRESULT AttemptConnection(IPin* receive_pin, const MediaType& type);
  // Tries the types of `types` that match `partial` (when given) until one connects.
  HRESULT TryMediaTypes(IPin* receive_pin, const MediaType* partial, IEnumMediaTypes* types);
  HRESULT AgreeMediaType(IPin* receive_pin, const MediaType* type);
  // Drops the connection without the stopped check (for the filter's own teardown).
  HRESULT DisconnectInternal();

 private:
  BaseFilter* const filter_;
  RecursiveLock& lock_;
  const std::string name_;
  const PinDirection dir_;
  ComPtr<IPin> connected_;
  MediaType mt_;
  std::atomic<int> type_version_{1};
  std::atomic<IQualityControl*> quality_sink_{nullptr};
  ReferenceTime segment_start_ = 0;
  ReferenceTime segment_stop_ = kMaxTime;
  double segment_rate_ = 1.0;
};

}  // namespace vidane::dshow
