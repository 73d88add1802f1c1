// Base of input pins that take samples through IMemInputPin: allocator bookkeeping, the
// streaming checks of Receive and the flushing state.
//
// Receive (base part): VFW_E_NOT_CONNECTED when unconnected, VFW_E_WRONG_STATE while the filter is
// stopped, S_FALSE while flushing, and VFW_E_INVALIDMEDIATYPE when the sample brings a media type
// that CheckMediaType refuses (after an end of stream and EC_ERRORABORT). A filter overrides
// Receive, calls this base first and goes on only on S_OK.
// Threads: Receive, EndOfStream and NewSegment on the upstream streaming thread; BeginFlush and
// EndFlush on the thread that flushes; the rest as BasePin.
#pragma once

#include <atomic>

#include "dshow/base_pin.h"

namespace vidane::dshow {

class BaseInputPin : public BasePin, public IMemInputPin {
 public:
  BaseInputPin(BaseFilter* filter, RecursiveLock& lock, std::string_view name)
      : BasePin(filter, lock, name, PINDIR_INPUT) {}

  VIDANE_DSHOW_PIN_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;

  // IMemInputPin
  HRESULT GetAllocator(IMemAllocator** allocator) override;
  HRESULT NotifyAllocator(IMemAllocator* allocator, bool read_only) override;
  HRESULT GetAllocatorRequirements(AllocatorProperties* props) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT ReceiveMultiple(IMediaSample** samples, std::int32_t count,
                          std::int32_t* processed) override;
  HRESULT ReceiveCanBlock() override;
  // IPin
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  HRESULT BreakConnect() override;
  HRESULT Inactive() override;

  // The streaming checks of Receive: S_OK, S_FALSE (flushing) or the failure.
  virtual HRESULT CheckStreaming();
  bool IsFlushing() const { return flushing_.load(std::memory_order_acquire); }
  bool IsReadOnly() const { return read_only_; }
  // The allocator the upstream pin chose (no reference), or null.
  IMemAllocator* Allocator() const { return allocator_.Get(); }

 private:
  ComPtr<IMemAllocator> allocator_;  // set while stopped, under the filter lock
  bool read_only_ = false;
  std::atomic<bool> flushing_{false};
};

}  // namespace vidane::dshow
