// Base of output pins that deliver samples to an IMemInputPin: allocator negotiation at
// connection and the Deliver* calls.
//
// DecideAllocator: the requirements of the input pin (or none), then the input pin's own
// allocator with DecideBufferSize and NotifyAllocator; when that fails, a new MemAllocator of ours
// with the same two steps. Active commits the allocator, Inactive decommits it (which wakes a
// thread waiting in GetDeliveryBuffer with VFW_E_NOT_COMMITTED).
// Threads: GetDeliveryBuffer and Deliver* on the filter's streaming thread; the rest as BasePin.
#pragma once

#include "dshow/base_pin.h"

namespace vidane::dshow {

class BaseOutputPin : public BasePin {
 public:
  BaseOutputPin(BaseFilter* filter, RecursiveLock& lock, std::string_view name)
      : BasePin(filter, lock, name, PINDIR_OUTPUT) {}

  // Output pins receive no stream calls.
  HRESULT EndOfStream() override { return com::E_UNEXPECTED; }
  HRESULT BeginFlush() override { return com::E_UNEXPECTED; }
  HRESULT EndFlush() override { return com::E_UNEXPECTED; }

  HRESULT CheckConnect(IPin* pin) override;
  HRESULT CompleteConnect(IPin* receive_pin) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;
  HRESULT Inactive() override;

  // Sets the buffer count and size on `allocator` for this pin's type; `request` holds the input
  // pin's requirements.
  virtual HRESULT DecideBufferSize(IMemAllocator* allocator, AllocatorProperties* request) = 0;
  virtual HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator);
  // The allocator used when the input pin offers none that works: a MemAllocator.
  virtual HRESULT InitAllocator(IMemAllocator** allocator);

  HRESULT GetDeliveryBuffer(IMediaSample** sample, ReferenceTime* start, ReferenceTime* stop,
                            std::uint32_t flags);
  HRESULT Deliver(IMediaSample* sample);
  HRESULT DeliverEndOfStream();
  HRESULT DeliverBeginFlush();
  HRESULT DeliverEndFlush();
  HRESULT DeliverNewSegment(ReferenceTime start, ReferenceTime stop, double rate);

  // The negotiated allocator (no reference), or null.
  IMemAllocator* Allocator() const { return allocator_.Get(); }
  // The peer's IMemInputPin (no reference), or null.
  IMemInputPin* InputPin() const { return input_pin_.Get(); }

 private:
  // Set while stopped, under the filter lock; read by the streaming thread while active.
  ComPtr<IMemAllocator> allocator_;
  ComPtr<IMemInputPin> input_pin_;
};

}  // namespace vidane::dshow
