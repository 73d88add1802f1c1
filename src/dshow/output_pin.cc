/*
 * Connects an output pin to its peer's IMemInputPin and sends samples and stream events across.
 * CheckConnect obtains that interface, CompleteConnect uses it to agree on an allocator, and
 * BreakConnect drops both. While active, GetDeliveryBuffer draws on the agreed allocator and
 * Deliver passes samples to the interface, whereas end of stream, flushes and segments go to the
 * connected pin itself.
 */
#include "dshow/output_pin.h"

#include "dshow/mem_allocator.h"

namespace vidane::dshow {

HRESULT BaseOutputPin::CheckConnect(IPin* pin) {
  HRESULT hr = BasePin::CheckConnect(pin);
  if (com::Failed(hr)) return hr;
  hr = pin->QueryInterface(IMemInputPin::kIid, input_pin_.ReleaseAndGetVoidAddressOf());
  return com::Failed(hr) ? com::E_NOINTERFACE : com::S_OK;
}

HRESULT BaseOutputPin::CompleteConnect(IPin*) {
  if (!input_pin_) return com::E_UNEXPECTED;
  return DecideAllocator(input_pin_.Get(), allocator_.ReleaseAndGetAddressOf());
}

// On success the caller receives one reference to the allocator; on failure the result stays null.
HRESULT BaseOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator) {
  *allocator = nullptr;
  AllocatorProperties request;
  // A failure here does not stop the negotiation, since an input pin may have no requirements.
  pin->GetAllocatorRequirements(&request);
  if (request.cbAlign == 0) request.cbAlign = 1;

  ComPtr<IMemAllocator> candidate;
  HRESULT hr = pin->GetAllocator(candidate.ReleaseAndGetAddressOf());
  if (com::Succeeded(hr) && candidate) {
    // A copy, because DecideBufferSize may change it and the second attempt must start from the
    // same requirements.
    AllocatorProperties props = request;
    hr = DecideBufferSize(candidate.Get(), &props);
    if (com::Succeeded(hr)) {
      // false tells the input pin that the samples are not read-only.
      hr = pin->NotifyAllocator(candidate.Get(), false);
      if (com::Succeeded(hr)) {
        *allocator = candidate.Detach();
        return com::S_OK;
      }
    }
  }
  // Reached when the input pin offers no allocator or its allocator fails either step. The
  // rejected one is released here.
  hr = InitAllocator(candidate.ReleaseAndGetAddressOf());
  if (com::Failed(hr)) return hr;
  AllocatorProperties props = request;
  hr = DecideBufferSize(candidate.Get(), &props);
  if (com::Failed(hr)) return hr;
  hr = pin->NotifyAllocator(candidate.Get(), false);
  if (com::Failed(hr)) return hr;
  *allocator = candidate.Detach();
  return com::S_OK;
}

HRESULT BaseOutputPin::InitAllocator(IMemAllocator** allocator) {
  *allocator = MemAllocator::Create().Detach();
  return com::S_OK;
}

HRESULT BaseOutputPin::BreakConnect() {
  if (allocator_) {
    // The input pin may hold the allocator too, so dropping our reference alone might not wake a
    // thread waiting for a buffer.
    allocator_->Decommit();
    allocator_ = nullptr;
  }
  input_pin_ = nullptr;
  return com::S_OK;
}

HRESULT BaseOutputPin::Active() {
  if (!allocator_) return com::VFW_E_NO_ALLOCATOR;
  return allocator_->Commit();
}

HRESULT BaseOutputPin::Inactive() {
  if (!allocator_) return com::VFW_E_NO_ALLOCATOR;
  return allocator_->Decommit();
}

HRESULT BaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, ReferenceTime* start,
                                         ReferenceTime* stop, std::uint32_t flags) {
  if (!allocator_) return com::VFW_E_NO_ALLOCATOR;
  return allocator_->GetBuffer(sample, start, stop, flags);
}

// The sample is not released here; the caller still owns its reference.
HRESULT BaseOutputPin::Deliver(IMediaSample* sample) {
  if (!input_pin_) return VFW_E_NOT_CONNECTED;
  return input_pin_->Receive(sample);
}

HRESULT BaseOutputPin::DeliverEndOfStream() {
  IPin* peer = GetConnected();
  return peer ? peer->EndOfStream() : VFW_E_NOT_CONNECTED;
}

HRESULT BaseOutputPin::DeliverBeginFlush() {
  IPin* peer = GetConnected();
  return peer ? peer->BeginFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT BaseOutputPin::DeliverEndFlush() {
  IPin* peer = GetConnected();
  return peer ? peer->EndFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT BaseOutputPin::DeliverNewSegment(ReferenceTime start, ReferenceTime stop, double rate) {
  IPin* peer = GetConnected();
  return peer ? peer->NewSegment(start, stop, rate) : VFW_E_NOT_CONNECTED;
}

}  // namespace vidane::dshow
