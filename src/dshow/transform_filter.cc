/*
 * Carries samples from the input pin through a derived filter's Transform to the output pin. The
 * pins hold little logic of their own: they combine the base pin's checks with the filter's hooks,
 * and the filter sends data, end of stream, flushes and segments on through the output. The input
 * has to be connected before the output, because output types are judged against the input's
 * current type. The receive lock keeps streaming apart from starting and stopping, and a
 * skipped-sample flag links a dropped sample to the next buffer.
 */
#include "dshow/transform_filter.h"

#include "dshow/pos_pass_thru.h"

namespace vidane::dshow {

// ---- input pin ----

TransformInputPin::TransformInputPin(TransformFilter* filter, std::string_view name)
    : BaseInputPin(filter, filter->FilterLock(), name), transform_(filter) {}

HRESULT TransformInputPin::CheckConnect(IPin* pin) {
  // The filter's hook can refuse the peer before the base pin makes its own checks.
  HRESULT hr = transform_->CheckConnect(PINDIR_INPUT, pin);
  if (com::Failed(hr)) return hr;
  return BaseInputPin::CheckConnect(pin);
}

HRESULT TransformInputPin::BreakConnect() {
  transform_->BreakConnect(PINDIR_INPUT);
  return BaseInputPin::BreakConnect();
}

HRESULT TransformInputPin::CompleteConnect(IPin* receive_pin) {
  HRESULT hr = transform_->CompleteConnect(PINDIR_INPUT, receive_pin);
  if (com::Failed(hr)) return hr;
  return BaseInputPin::CompleteConnect(receive_pin);
}

HRESULT TransformInputPin::CheckMediaType(const MediaType& type) {
  HRESULT hr = transform_->CheckInputType(type);
  // Compared with S_OK and not with Failed, so that S_FALSE from the filter also counts as a
  // refusal.
  if (hr != com::S_OK) return hr;
  TransformOutputPin* out = transform_->Output();
  // With the output already connected, a new input type must also work with the output type in
  // use, or the two connections would no longer fit together.
  if (out->IsConnected()) return transform_->CheckTransform(type, out->CurrentMediaType());
  return com::S_OK;
}

HRESULT TransformInputPin::SetMediaType(const MediaType& type) {
  // The base pin goes first, so the filter hears only of types that the base accepted.
  HRESULT hr = BaseInputPin::SetMediaType(type);
  if (com::Failed(hr)) return hr;
  return transform_->SetMediaType(PINDIR_INPUT, type);
}

HRESULT TransformInputPin::CheckStreaming() {
  if (!transform_->Output()->IsConnected()) return VFW_E_NOT_CONNECTED;
  return BaseInputPin::CheckStreaming();
}

HRESULT TransformInputPin::Receive(IMediaSample* sample) {
  // Held through Transform and delivery, so Stop, which takes the same lock, waits until this
  // sample is finished.
  platform::LockHolder h(transform_->ReceiveLock());
  HRESULT hr = BaseInputPin::Receive(sample);
  // S_FALSE from the base also ends here and goes back upstream unchanged; the sample is not
  // transformed.
  if (hr != com::S_OK) return hr;
  return transform_->Receive(sample);
}

HRESULT TransformInputPin::EndOfStream() {
  platform::LockHolder h(transform_->ReceiveLock());
  HRESULT hr = CheckStreaming();
  if (hr != com::S_OK) return hr;
  return transform_->EndOfStream();
}

HRESULT TransformInputPin::BeginFlush() {
  // The receive lock is not taken here: a Receive in progress may hold it while blocked
  // downstream, and the flush has to get past it.
  RecursiveLockHolder h(PinLock());
  if (!IsConnected() || !transform_->Output()->IsConnected()) return VFW_E_NOT_CONNECTED;
  HRESULT hr = BaseInputPin::BeginFlush();
  if (com::Failed(hr)) return hr;
  return transform_->BeginFlush();
}

HRESULT TransformInputPin::EndFlush() {
  RecursiveLockHolder h(PinLock());
  if (!IsConnected() || !transform_->Output()->IsConnected()) return VFW_E_NOT_CONNECTED;
  // The reverse of BeginFlush: downstream leaves its flush before this pin does, so new samples
  // can't reach an output side that is still flushing.
  HRESULT hr = transform_->EndFlush();
  if (com::Failed(hr)) return hr;
  return BaseInputPin::EndFlush();
}

HRESULT TransformInputPin::NewSegment(ReferenceTime start, ReferenceTime stop, double rate) {
  BaseInputPin::NewSegment(start, stop, rate);
  return transform_->NewSegment(start, stop, rate);
}

// ---- output pin ----

TransformOutputPin::TransformOutputPin(TransformFilter* filter, std::string_view name)
    : BaseOutputPin(filter, filter->FilterLock(), name), transform_(filter) {}

TransformOutputPin::~TransformOutputPin() = default;

HRESULT TransformOutputPin::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == IMediaSeeking::kIid) {
    // The lock keeps two simultaneous requests from each making a pass-through. The one made first
    // is kept and answers later requests too.
    RecursiveLockHolder h(PinLock());
    if (!position_) {
      HRESULT hr =
          CreatePosPassThru(static_cast<IPin*>(this), false, transform_->Input(), &position_);
      if (com::Failed(hr)) return hr;
    }
    return position_->QueryInterface(iid, out);
  }
  return BaseOutputPin::NonDelegatingQueryInterface(iid, out);
}

HRESULT TransformOutputPin::CheckConnect(IPin* pin) {
  // Without an input type there is nothing to derive or check an output type from.
  if (!transform_->Input()->IsConnected()) return com::E_UNEXPECTED;
  HRESULT hr = transform_->CheckConnect(PINDIR_OUTPUT, pin);
  if (com::Failed(hr)) return hr;
  return BaseOutputPin::CheckConnect(pin);
}

HRESULT TransformOutputPin::BreakConnect() {
  transform_->BreakConnect(PINDIR_OUTPUT);
  return BaseOutputPin::BreakConnect();
}

HRESULT TransformOutputPin::CompleteConnect(IPin* receive_pin) {
  HRESULT hr = transform_->CompleteConnect(PINDIR_OUTPUT, receive_pin);
  if (com::Failed(hr)) return hr;
  return BaseOutputPin::CompleteConnect(receive_pin);
}

HRESULT TransformOutputPin::CheckMediaType(const MediaType& type) {
  TransformInputPin* in = transform_->Input();
  if (!in->IsConnected()) return com::E_INVALIDARG;
  return transform_->CheckTransform(in->CurrentMediaType(), type);
}

HRESULT TransformOutputPin::SetMediaType(const MediaType& type) {
  HRESULT hr = BaseOutputPin::SetMediaType(type);
  if (com::Failed(hr)) return hr;
  return transform_->SetMediaType(PINDIR_OUTPUT, type);
}

HRESULT TransformOutputPin::GetMediaType(int position, MediaType* type) {
  // An unconnected input gives an empty list of types, not an error, so enumeration simply ends.
  if (!transform_->Input()->IsConnected()) return VFW_S_NO_MORE_ITEMS;
  return transform_->GetMediaType(position, type);
}

HRESULT TransformOutputPin::DecideBufferSize(IMemAllocator* allocator,
                                             AllocatorProperties* request) {
  return transform_->DecideBufferSize(allocator, request);
}

// A quality message is offered first to the filter, then to a sink set on the input pin, and last
// to the connected upstream pin. Just one of them handles it.
HRESULT TransformOutputPin::Notify(IBaseFilter*, Quality quality) {
  if (transform_->AlterQuality(quality) != com::S_FALSE) return com::S_OK;
  TransformInputPin* in = transform_->Input();
  if (IQualityControl* sink = in->QualitySink()) {
    // The sender is replaced by this filter, since to the receiver the message comes from here and
    // not from the filter downstream.
    return sink->Notify(static_cast<IBaseFilter*>(transform_), quality);
  }
  IPin* upstream = in->GetConnected();
  if (!upstream) return VFW_E_NOT_CONNECTED;
  ComPtr<IQualityControl> qc;
  if (com::Failed(
          upstream->QueryInterface(IQualityControl::kIid, qc.ReleaseAndGetVoidAddressOf()))) {
    return VFW_E_NOT_FOUND;
  }
  return qc->Notify(static_cast<IBaseFilter*>(transform_), quality);
}

// ---- filter ----

TransformFilter::TransformFilter(IUnknown* outer, const CLSID& clsid)
    : BaseFilter(outer, clsid),
      input_(std::make_unique<TransformInputPin>(this, "XForm In")),
      output_(std::make_unique<TransformOutputPin>(this, "XForm Out")) {}

TransformFilter::~TransformFilter() = default;

BasePin* TransformFilter::GetPin(int index) {
  if (index == 0) return input_.get();
  if (index == 1) return output_.get();
  return nullptr;
}

// "In" becomes "XForm In" and "Out" becomes "XForm Out" before the base search; other ids pass
// through unchanged.
HRESULT TransformFilter::FindPin(std::string_view id, IPin** pin) {
  if (!pin) return com::E_POINTER;
  // The short ids are accepted besides the pin names.
  if (id == "In") id = input_->Name();
  if (id == "Out") id = output_->Name();
  return BaseFilter::FindPin(id, pin);
}

HRESULT TransformFilter::Stop() {
  RecursiveLockHolder h(FilterLock());
  if (IsStopped()) return com::S_OK;
  // Upstream stops delivering first; then a Receive in progress finishes before the output stops.
  input_->Inactive();
  // Kept until the end of the method, so StopStreaming can't run beside a Receive and may release
  // what Transform uses.
  platform::LockHolder r(receive_lock_);
  output_->Inactive();
  HRESULT hr = StopStreaming();
  // If the hook fails, the state stays as it was and the failure is returned.
  if (com::Succeeded(hr)) {
    SetState(State_Stopped);
    eos_delivered_ = false;
  }
  return hr;
}

HRESULT TransformFilter::Pause() {
  RecursiveLockHolder h(FilterLock());
  HRESULT hr = com::S_OK;
  if (State() == State_Paused) {
    // nothing to do
  } else if (!input_->IsConnected()) {
    // With no input, no sample or end of stream will ever arrive from upstream, so the filter
    // sends one itself to let downstream finish. The flag survives run and pause changes, so
    // pause, run, pause sends it once; a completed Stop re-arms it.
    if (output_->IsConnected() && !eos_delivered_) {
      output_->DeliverEndOfStream();
      eos_delivered_ = true;
    }
    SetState(State_Paused);
  } else if (!output_->IsConnected()) {
    SetState(State_Paused);
  } else {
    // Coming from the running state, streaming has already been started, so the hook is called
    // only on the way out of stopped. It runs under the receive lock, before BaseFilter::Pause, so
    // that its resources are ready when samples come.
    if (IsStopped()) {
      platform::LockHolder r(receive_lock_);
      hr = StartStreaming();
    }
    if (com::Succeeded(hr)) hr = BaseFilter::Pause();
  }
  sample_skipped_.store(false, std::memory_order_relaxed);
  return hr;
}

// The default fails, so a derived filter must override either this or Receive.
HRESULT TransformFilter::Transform(IMediaSample*, IMediaSample*) { return com::E_UNEXPECTED; }

HRESULT TransformFilter::InitializeOutputSample(IMediaSample* in, IMediaSample** out) {
  *out = nullptr;
  const bool skipped = sample_skipped_.load(std::memory_order_relaxed);
  std::uint32_t flags = 0;
  // The allocator side learns of the skip through this flag, downstream through the discontinuity
  // set below.
  if (skipped) flags |= AM_GBF_PREVFRAMESKIPPED;
  if (in->IsSyncPoint() != com::S_OK) flags |= AM_GBF_NOTASYNCPOINT;
  ReferenceTime start = 0;
  ReferenceTime stop = 0;
  // VFW_S_NO_STOP_TIME is a success code: the start is valid but the stop is not, which is why the
  // code is kept and the stop is passed as null to SetTime.
  const HRESULT times = in->GetTime(&start, &stop);
  const bool has_times = com::Succeeded(times);
  ComPtr<IMediaSample> sample;
  // A sample without times passes null for both, so the buffer request carries no made-up time of
  // 0.
  HRESULT hr =
      output_->GetDeliveryBuffer(sample.ReleaseAndGetAddressOf(), has_times ? &start : nullptr,
                                 has_times ? &stop : nullptr, flags);
  if (com::Failed(hr)) return hr;
  if (has_times) sample->SetTime(&start, times == VFW_S_NO_STOP_TIME ? nullptr : &stop);
  // These queries answer no with S_FALSE, which is a success code, so each is compared with S_OK.
  // The values are set both ways because a reused buffer may still carry those of an earlier
  // sample.
  sample->SetSyncPoint(in->IsSyncPoint() == com::S_OK);
  sample->SetDiscontinuity(skipped || in->IsDiscontinuity() == com::S_OK);
  sample->SetPreroll(in->IsPreroll() == com::S_OK);
  std::int64_t media_start = 0;
  std::int64_t media_stop = 0;
  if (in->GetMediaTime(&media_start, &media_stop) == com::S_OK) {
    sample->SetMediaTime(&media_start, &media_stop);
  }
  MediaType changed;
  if (in->GetMediaType(&changed) == com::S_OK) sample->SetMediaType(&changed);
  *out = sample.Detach();
  return com::S_OK;
}

const VideoInfoHeader* TransformFilter::InputVideoInfoForOutputType(int position,
                                                                    const MediaType* type,
                                                                    HRESULT* result) {
  // The order of the checks decides which code the caller gets. When connected, position 0 goes on
  // to the header check, 1 gives VFW_S_NO_MORE_ITEMS and -1 gives E_INVALIDARG; when unconnected,
  // each of them gives E_UNEXPECTED.
  const VideoInfoHeader* in =
      input_->IsConnected() ? input_->CurrentMediaType().VideoInfo() : nullptr;
  if (type == nullptr) {
    *result = com::E_POINTER;
  } else if (!input_->IsConnected()) {
    *result = com::E_UNEXPECTED;
  } else if (position < 0) {
    *result = com::E_INVALIDARG;
  } else if (position > 0) {
    *result = VFW_S_NO_MORE_ITEMS;
  } else if (in == nullptr) {
    *result = com::E_UNEXPECTED;
  } else {
    *result = com::S_OK;
    return in;
  }
  return nullptr;
}

// Runs with the receive lock held by the input pin. The output buffer is held in a ComPtr, so a
// dropped or failed sample gives it up on return.
HRESULT TransformFilter::Receive(IMediaSample* sample) {
  ComPtr<IMediaSample> out;
  HRESULT hr = InitializeOutputSample(sample, out.ReleaseAndGetAddressOf());
  if (com::Failed(hr)) return hr;
  hr = Transform(sample, out.Get());
  if (hr == com::S_OK) {
    // Cleared before delivery: the flag records only what Transform did, and the result of Deliver
    // goes straight upstream.
    sample_skipped_.store(false, std::memory_order_relaxed);
    return output_->Deliver(out.Get());
  }
  // If Transform returns S_OK, S_FALSE and S_OK for three samples, the second is dropped and the
  // third goes out marked as a discontinuity. Upstream sees S_OK for the drop and keeps sending.
  if (hr == com::S_FALSE) {
    // Dropped on purpose: the stream goes on, marked as broken at the next sample.
    sample_skipped_.store(true, std::memory_order_relaxed);
    return com::S_OK;
  }
  return hr;
}

// By default these pass straight to the output. A filter that holds samples back can override them
// to send on or discard what it holds first.
HRESULT TransformFilter::EndOfStream() { return output_->DeliverEndOfStream(); }
HRESULT TransformFilter::BeginFlush() { return output_->DeliverBeginFlush(); }
HRESULT TransformFilter::EndFlush() { return output_->DeliverEndFlush(); }
HRESULT TransformFilter::NewSegment(ReferenceTime start, ReferenceTime stop, double rate) {
  return output_->DeliverNewSegment(start, stop, rate);
}

}  // namespace vidane::dshow
