/*
 * Handles the receiving end of a sample connection: it settles on an allocator with the upstream
 * pin, then screens each incoming sample. Receive relies on CheckStreaming, and ReceiveMultiple
 * goes through the virtual Receive, so a derived filter's override sees batched samples too. The
 * allocator chosen during connection lasts across stops, which only decommit it, and is dropped
 * when the connection breaks.
 */
#include "dshow/input_pin.h"

#include "dshow/mem_allocator.h"

namespace vidane::dshow {

HRESULT BaseInputPin::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == IMemInputPin::kIid) {
    *out = static_cast<IMemInputPin*>(this);
    NonDelegatingAddRef();
    return com::S_OK;
  }
  return BasePin::NonDelegatingQueryInterface(iid, out);
}

HRESULT BaseInputPin::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return com::E_POINTER;
  RecursiveLockHolder h(PinLock());
  // Created on first request; if NotifyAllocator has already stored one, that one is offered
  // instead. The caller gets its own reference, and the pin keeps another.
  if (!allocator_) allocator_ = MemAllocator::Create();
  *allocator = ComPtr<IMemAllocator>(allocator_).Detach();
  return com::S_OK;
}

HRESULT BaseInputPin::NotifyAllocator(IMemAllocator* allocator, bool read_only) {
  if (!allocator) return com::E_POINTER;
  RecursiveLockHolder h(PinLock());
  allocator_ = ComPtr<IMemAllocator>(allocator);
  read_only_ = read_only;
  return com::S_OK;
}

HRESULT BaseInputPin::GetAllocatorRequirements(AllocatorProperties*) { return com::E_NOTIMPL; }

HRESULT BaseInputPin::CheckStreaming() {
  // The order decides the answer when several states hold: an unconnected pin on a stopped filter
  // reports the missing connection.
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  if (IsStopped()) return com::VFW_E_WRONG_STATE;
  if (IsFlushing()) return com::S_FALSE;
  return com::S_OK;
}

HRESULT BaseInputPin::Receive(IMediaSample* sample) {
  if (!sample) return com::E_POINTER;
  HRESULT hr = CheckStreaming();
  if (hr != com::S_OK) return hr;
  MediaType changed;
  // A sample without an attached type answers S_FALSE here and skips the check.
  if (sample->GetMediaType(&changed) == com::S_OK && CheckMediaType(changed) != com::S_OK) {
    EndOfStream();
    Filter()->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
    return com::VFW_E_INVALIDMEDIATYPE;
  }
  return com::S_OK;
}

HRESULT BaseInputPin::ReceiveMultiple(IMediaSample** samples, std::int32_t count,
                                      std::int32_t* processed) {
  if (!samples || !processed) return com::E_POINTER;
  *processed = 0;
  HRESULT hr = com::S_OK;
  // `processed` leaves out the sample that ended the loop: if the third of five gets S_FALSE, it
  // is 2 and S_FALSE is returned. A count of zero or less gives S_OK.
  while (*processed < count) {
    hr = Receive(samples[*processed]);
    if (hr != com::S_OK) break;
    ++*processed;
  }
  return hr;
}

HRESULT BaseInputPin::ReceiveCanBlock() {
  // A pin whose filter has no connected output (a renderer) may block; otherwise it blocks when
  // any downstream input pin does.
  BaseFilter* filter = Filter();
  int outputs = 0;
  const int count = filter->GetPinCount();
  for (int i = 0; i < count; ++i) {
    BasePin* pin = filter->GetPin(i);
    if (!pin || pin->Direction() != PINDIR_OUTPUT) continue;
    ++outputs;
    IPin* peer = pin->GetConnected();
    // An unconnected output still counts in `outputs`, so a filter with only such outputs answers
    // S_FALSE, not S_OK.
    if (!peer) continue;
    ComPtr<IMemInputPin> input;
    if (com::Failed(peer->QueryInterface(IMemInputPin::kIid, input.ReleaseAndGetVoidAddressOf())))
      return com::S_OK;
    // A failure counts as "may block", the cautious answer.
    if (input->ReceiveCanBlock() != com::S_FALSE) return com::S_OK;
  }
  return outputs == 0 ? com::S_OK : com::S_FALSE;
}

HRESULT BaseInputPin::BeginFlush() {
  flushing_.store(true, std::memory_order_release);
  return com::S_OK;
}

HRESULT BaseInputPin::EndFlush() {
  flushing_.store(false, std::memory_order_release);
  return com::S_OK;
}

HRESULT BaseInputPin::BreakConnect() {
  RecursiveLockHolder h(PinLock());
  if (allocator_) {
    allocator_->Decommit();
    allocator_ = nullptr;
  }
  return com::S_OK;
}

HRESULT BaseInputPin::Inactive() {
  // Ends a flush still open at the stop, which would otherwise make CheckStreaming refuse samples
  // after the next start.
  flushing_.store(false, std::memory_order_release);
  if (allocator_) return allocator_->Decommit();
  return com::S_OK;
}

}  // namespace vidane::dshow
