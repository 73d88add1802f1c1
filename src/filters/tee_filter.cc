/*
 * Passes one incoming stream to several outputs without copying: a sample reaches the input pin's
 * Receive and goes by reference into the queue of each output that has one. End of stream, flushes
 * and new segments take the same path. Outputs are handed the allocator the input pin stored in
 * NotifyAllocator, so the input has to be connected first. A media type must suit the upstream pin
 * and the connected downstream pins alike, and a connection that settles on another type
 * reconnects the other side. The pins are built on the filter's recursive lock, which lets these
 * calls re-enter.
 */
#include "filters/tee_filter.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "dshow/media_guids.h"
#include "dshow/pos_pass_thru.h"
#include "dshow/status.h"
#include "filters/audio_level.h"
#include "platform/window.h"

namespace vidane::filters {

using com::HRESULT;
using dshow::RecursiveLockHolder;

namespace {

// A type can name the wave format and still carry no format block, so both are tested before
// MeterSample reads the block.
bool IsWaveAudio(const dshow::MediaType& type) {
  return type.format_type == dshow::FORMAT_WaveFormatEx && type.HasFormat();
}

}  // namespace

// ---- filter ----

com::ComPtr<dshow::IBaseFilter> TeeFilter::Create(IUnknown* outer, HRESULT* hr, TeeFilter** self) {
  // The returned pointer adopts the object's first reference. The pointer stored in self has no
  // reference of its own, so it is good only while some reference to the filter lives.
  TeeFilter* tee = com::MakeObject<TeeFilter>(outer);
  if (hr) *hr = com::S_OK;
  if (self) *self = tee;
  return com::ComPtr<dshow::IBaseFilter>::Adopt(tee);
}

// Starts with one free output, so there is a pin to connect; CompleteConnect of the output pins
// adds the later ones.
TeeFilter::TeeFilter(IUnknown* outer) : BaseFilter(outer, kTeeFilterClsid), input_(this) {
  AddNextOutputPin();
}

TeeFilter::~TeeFilter() {
  // The seeking helper was made from an output pin and input_, so it is let go while both still
  // exist.
  for (auto& pin : outputs_) pin->ReleaseSeeking();
  outputs_.clear();
}

HRESULT TeeFilter::NonDelegatingQueryInterface(const dshow::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == ITeeControl::kIid) return GetInterface(static_cast<ITeeControl*>(this), out);
  return BaseFilter::NonDelegatingQueryInterface(iid, out);
}

int TeeFilter::GetPinCount() {
  RecursiveLockHolder h(FilterLock());
  return static_cast<int>(outputs_.size()) + 1;
}

// Index 0 is the input and index n is outputs_[n - 1]: with two outputs, 1 and 2 are valid and 3
// gives null. The pointer is borrowed; the filter keeps ownership.
dshow::BasePin* TeeFilter::GetPin(int index) {
  RecursiveLockHolder h(FilterLock());
  if (index < 0) return nullptr;
  if (index == 0) return &input_;
  const auto position = static_cast<std::size_t>(index - 1);
  return position < outputs_.size() ? outputs_[position].get() : nullptr;
}

HRESULT TeeFilter::Stop() {
  (void)BaseFilter::Stop();
  return com::S_OK;
}

HRESULT TeeFilter::Pause() {
  RecursiveLockHolder h(FilterLock());
  // Runs before the end of stream is sent, because activating the pins creates their queues, and
  // an output without a queue ignores the notice.
  const HRESULT hr = BaseFilter::Pause();
  // Nothing will come in: the outputs hear the end of the stream at once.
  if (!input_.IsConnected()) (void)input_.EndOfStream();
  return hr;
}

HRESULT TeeFilter::Run(dshow::ReferenceTime start) {
  RecursiveLockHolder h(FilterLock());
  const HRESULT hr = BaseFilter::Run(start);
  if (!input_.IsConnected()) (void)input_.EndOfStream();
  return hr;
}

bool TeeFilter::AddNextOutputPin() {
  RecursiveLockHolder h(FilterLock());
  // The number is never counted back, so a name is not reused: after Output2 is detached, the next
  // pin is Output3.
  ++next_output_number_;
  char name[32];
  std::snprintf(name, sizeof name, "Output%d", next_output_number_);
  outputs_.push_back(std::make_unique<TeeOutputPin>(this, name));
  // The pin version tells enumerators already handed out that their pin list is stale.
  IncrementPinVersion();
  return true;
}

// Hands ownership to the caller instead of destroying the pin here, so NonDelegatingRelease can
// destroy it after leaving the filter lock. A pin that is not in the list gives null and changes
// nothing.
std::unique_ptr<TeeOutputPin> TeeFilter::DetachOutputPin(TeeOutputPin* pin) {
  RecursiveLockHolder h(FilterLock());
  auto it = std::find_if(outputs_.begin(), outputs_.end(),
                         [pin](const auto& p) { return p.get() == pin; });
  if (it == outputs_.end()) return nullptr;
  pin->ReleaseSeeking();
  std::unique_ptr<TeeOutputPin> detached = std::move(*it);
  outputs_.erase(it);
  IncrementPinVersion();
  return detached;
}

// Takes no lock itself. Its callers, CompleteConnect and NonDelegatingRelease of the output pins,
// hold theirs from this count until they have added or detached a pin.
std::int32_t TeeFilter::FreeOutputPins() const {
  return static_cast<std::int32_t>(std::count_if(outputs_.begin(), outputs_.end(),
                                                 [](const auto& p) { return !p->IsConnected(); }));
}

// Called by Receive on the streaming thread. The level is posted, not sent, so streaming does not
// wait for the window. Anything that cannot be measured (no window, not wave audio, no data) is
// skipped silently.
void TeeFilter::MeterSample(dshow::IMediaSample* sample) {
  const dshow::WindowHandle window = meter_window_.load();
  if (window == 0) return;
  // Samples carry a type only where it changes; the others are of the connection's type.
  dshow::MediaType own;
  const dshow::MediaType* type = &input_.CurrentMediaType();
  if (sample->GetMediaType(&own) == com::S_OK) type = &own;
  if (!IsWaveAudio(*type)) return;
  const auto* format = type->FormatAs<dshow::WaveFormatEx>();
  std::uint8_t* data = nullptr;
  const std::int32_t size = sample->GetActualDataLength();
  if (!format || size <= 0 || com::Failed(sample->GetPointer(&data)) || !data) return;
  const std::optional<std::uint32_t> level =
      AudioLevel(*format, {data, static_cast<std::size_t>(size)});
  if (level) {
    (void)platform::PostMessage(window, kAudioLevelMessage, 0, static_cast<std::intptr_t>(*level));
  }
}

HRESULT TeeFilter::GetBufferSize(std::int32_t* size) {
  if (!size) return com::E_FAIL;
  *size = buffer_size_.load();
  return com::S_OK;
}

// Only stores the value; NotifyAllocator reads it later. These settings are read and written
// without the filter lock, so a caller does not wait behind a Receive that holds it.
HRESULT TeeFilter::SetBufferSize(std::int32_t size) {
  buffer_size_.store(size);
  return com::S_OK;
}

HRESULT TeeFilter::GetActualBufferSize(std::int32_t* size) {
  if (!size) return com::E_FAIL;
  *size = actual_buffer_size_.load();
  return com::S_OK;
}

HRESULT TeeFilter::SetMeterEnabled(std::int32_t enabled) {
  meter_enabled_.store(enabled);
  return com::S_OK;
}

HRESULT TeeFilter::GetMeterEnabled(std::int32_t* enabled) {
  if (!enabled) return com::E_FAIL;
  *enabled = meter_enabled_.load();
  return com::S_OK;
}

// Window 0 silences the meter even while it is enabled, since MeterSample returns at once.
HRESULT TeeFilter::SetMeterWindow(dshow::WindowHandle window) {
  meter_window_.store(window);
  return com::S_OK;
}

HRESULT TeeFilter::GetMeterWindow(dshow::WindowHandle* window) {
  if (!window) return com::E_FAIL;
  *window = meter_window_.load();
  return com::S_OK;
}

HRESULT TeeFilter::SetAudioMute(std::int32_t mute) {
  audio_mute_.store(mute);
  return com::S_OK;
}

HRESULT TeeFilter::IsAudioMuted() { return audio_mute_.load() != 0 ? com::S_OK : com::S_FALSE; }

// ---- input pin ----

TeeInputPin::TeeInputPin(TeeFilter* tee)
    : BaseInputPin(tee, tee->FilterLock(), "Input"), tee_(tee) {}

// Accepts a type when the downstream pin of each connected output accepts it; one refusal settles
// the answer. With no output connected, any type passes.
HRESULT TeeInputPin::CheckMediaType(const dshow::MediaType& type) {
  RecursiveLockHolder h(PinLock());
  // Reconnecting an output asks this pin again; the outer check answers for both.
  if (checking_) return com::S_OK;
  checking_ = true;
  HRESULT result = com::S_OK;
  for (auto& output : tee_->outputs_) {
    if (output->IsConnected() && output->GetConnected()->QueryAccept(type) != com::S_OK) {
      result = dshow::VFW_E_TYPE_NOT_ACCEPTED;
      break;
    }
  }
  checking_ = false;
  return result;
}

HRESULT TeeInputPin::SetMediaType(const dshow::MediaType& type) {
  RecursiveLockHolder h(PinLock());
  return BaseInputPin::SetMediaType(type);
}

HRESULT TeeInputPin::CompleteConnect(dshow::IPin* receive_pin) {
  HRESULT hr = BaseInputPin::CompleteConnect(receive_pin);
  if (com::Failed(hr)) return hr;
  // Outputs connected earlier with another type are reconnected with the input's new one. A failed
  // reconnection does not undo the input's connection.
  for (auto& output : tee_->outputs_) {
    if (output->IsConnected() && !(output->CurrentMediaType() == CurrentMediaType())) {
      (void)tee_->ReconnectPin(output.get(), &CurrentMediaType());
    }
  }
  return com::S_OK;
}

HRESULT TeeInputPin::BreakConnect() {
  // Dropping the allocator makes DecideAllocator refuse until a new one is notified, and clearing
  // the type lets Receive learn it afresh on the next connection.
  tee_->upstream_allocator_ = nullptr;
  sample_type_.reset();
  return BaseInputPin::BreakConnect();
}

HRESULT TeeInputPin::NotifyAllocator(dshow::IMemAllocator* allocator, bool read_only) {
  RecursiveLockHolder h(PinLock());
  if (!allocator) return com::E_FAIL;
  tee_->upstream_allocator_ = com::ComPtr<dshow::IMemAllocator>(allocator);
  const std::int32_t wanted = tee_->buffer_size_.load();
  if (wanted != 0) {
    dshow::AllocatorProperties props;
    if (com::Succeeded(allocator->GetProperties(&props))) {
      // Only the buffer size is replaced; count, alignment and prefix stay as read. With 8 buffers
      // of 4096 bytes and a wanted size of 1024, the request is 8 buffers of 1024.
      props.cbBuffer = wanted;
      dshow::AllocatorProperties actual;
      // An allocator that refuses keeps its own size; the actual size says what it has.
      if (com::Failed(allocator->SetProperties(props, &actual))) {
        (void)allocator->GetProperties(&actual);
      }
      tee_->actual_buffer_size_.store(actual.cbBuffer);
    }
  }
  return BaseInputPin::NotifyAllocator(allocator, read_only);
}

// False also when no type is stored yet, which is why Receive tests for a missing type separately.
bool TeeInputPin::StoredTypeIsAudio() const { return sample_type_ && IsWaveAudio(*sample_type_); }

HRESULT TeeInputPin::Receive(dshow::IMediaSample* sample) {
  RecursiveLockHolder h(PinLock());
  if (!sample) return com::E_POINTER;
  // The type comes from the first sample that carries one and is kept until BreakConnect.
  if (!sample_type_) {
    dshow::MediaType type;
    if (sample->GetMediaType(&type) == com::S_OK) sample_type_ = std::move(type);
  }
  // Muted: audio and untyped samples go nowhere, and upstream keeps streaming.
  if (tee_->audio_mute_.load() == 1 && (!sample_type_ || StoredTypeIsAudio())) return com::S_OK;
  // Comes after the mute test, so a muted sample never reaches the base pin. Any answer but S_OK
  // goes back upstream and the sample is not passed on.
  HRESULT hr = BaseInputPin::Receive(sample);
  if (hr != com::S_OK) return hr;
  if (tee_->meter_enabled_.load() == 1) tee_->MeterSample(sample);
  for (auto& output : tee_->outputs_) {
    // The first answer other than S_OK ends the loop: if the second of three outputs gives one,
    // the third does not get this sample and upstream sees the second's result.
    hr = output->Deliver(sample);
    if (hr != com::S_OK) return hr;
  }
  return com::S_OK;
}

// Also called by Pause and Run of the filter, which already hold its lock; the recursive lock
// allows that.
HRESULT TeeInputPin::EndOfStream() {
  RecursiveLockHolder h(PinLock());
  for (auto& output : tee_->outputs_) {
    if (HRESULT hr = output->DeliverEndOfStream(); com::Failed(hr)) return hr;
  }
  return com::S_OK;
}

HRESULT TeeInputPin::BeginFlush() {
  RecursiveLockHolder h(PinLock());
  for (auto& output : tee_->outputs_) {
    if (HRESULT hr = output->DeliverBeginFlush(); com::Failed(hr)) return hr;
  }
  return BaseInputPin::BeginFlush();
}

HRESULT TeeInputPin::EndFlush() {
  RecursiveLockHolder h(PinLock());
  // The outputs finish flushing before the base pin does, so they are ready again by the time the
  // input accepts new samples.
  for (auto& output : tee_->outputs_) {
    if (HRESULT hr = output->DeliverEndFlush(); com::Failed(hr)) return hr;
  }
  return BaseInputPin::EndFlush();
}

HRESULT TeeInputPin::NewSegment(dshow::ReferenceTime start, dshow::ReferenceTime stop,
                                double rate) {
  RecursiveLockHolder h(PinLock());
  for (auto& output : tee_->outputs_) {
    if (HRESULT hr = output->DeliverNewSegment(start, stop, rate); com::Failed(hr)) return hr;
  }
  return BaseInputPin::NewSegment(start, stop, rate);
}

// ---- output pins ----

TeeOutputPin::TeeOutputPin(TeeFilter* tee, std::string_view name)
    : BaseOutputPin(tee, tee->FilterLock(), name), tee_(tee) {}

TeeOutputPin::~TeeOutputPin() { queue_.reset(); }

// A reference to a pin also counts on the filter, so the filter outlives whoever holds just a pin.
// NonDelegatingRelease gives both back.
com::ULONG TeeOutputPin::NonDelegatingAddRef() {
  tee_->AddRef();
  return ++refs_;
}

com::ULONG TeeOutputPin::NonDelegatingRelease() {
  // Kept in a local because the pin may be destroyed below, while the filter is still needed for
  // the last Release.
  TeeFilter* const tee = tee_;
  std::unique_ptr<TeeOutputPin> doomed;
  com::ULONG count = 0;
  {
    RecursiveLockHolder h(tee->FilterLock());
    count = --refs_;
    // Let go of while another free pin waits: the spare goes (never a connected pin).
    if ((count == 1 && tee->FreeOutputPins() >= 2 && !IsConnected()) || count == 0) {
      doomed = tee->DetachOutputPin(this);
    }
  }
  if (doomed) count = 0;
  doomed.reset();  // this pin is gone from here on
  // Comes last and outside the lock's scope, since it may destroy the filter together with that
  // lock.
  tee->Release();
  return count;
}

void TeeOutputPin::ReleaseSeeking() {
  // Pins that never took the seeking must leave the shared flag alone.
  if (!holds_seeking_) return;
  tee_->seeking_available_.exchange(0);
  seeking_ = nullptr;
  holds_seeking_ = false;
}

HRESULT TeeOutputPin::NonDelegatingQueryInterface(const dshow::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == dshow::IMediaSeeking::kIid) {
    if (!holds_seeking_) {
      // The first pin that asks takes the upstream seeking; the others have none.
      if (tee_->seeking_available_.exchange(0) != 1) return com::E_NOINTERFACE;
      com::ComPtr<dshow::IUnknown> made;
      const HRESULT hr =
          dshow::CreatePosPassThru(static_cast<dshow::IPin*>(this), false, &tee_->input_, &made);
      if (com::Failed(hr) || !made) {
        // Creation failed, so the claim is given back and a later request can try again.
        tee_->seeking_available_.exchange(1);
        return com::Failed(hr) ? hr : com::E_OUTOFMEMORY;
      }
      seeking_ = std::move(made);
      holds_seeking_ = true;
    }
    return seeking_->QueryInterface(iid, out);
  }
  return BaseOutputPin::NonDelegatingQueryInterface(iid, out);
}

// The upstream pin is asked first, then the downstream pins of the other connected outputs. This
// pin's own peer is left out, because it is a party to the connection being made.
HRESULT TeeOutputPin::CheckMediaType(const dshow::MediaType& type) {
  RecursiveLockHolder h(PinLock());
  if (checking_) return com::S_OK;
  checking_ = true;
  HRESULT result = com::S_OK;
  TeeInputPin& input = tee_->input_;
  if (!input.IsConnected()) {
    result = dshow::VFW_E_NOT_CONNECTED;
  } else if (input.GetConnected()->QueryAccept(type) != com::S_OK) {
    result = dshow::VFW_E_TYPE_NOT_ACCEPTED;
  } else {
    for (auto& other : tee_->outputs_) {
      if (other.get() != this && other->IsConnected() &&
          other->GetConnected()->QueryAccept(type) != com::S_OK) {
        result = dshow::VFW_E_TYPE_NOT_ACCEPTED;
        break;
      }
    }
  }
  checking_ = false;
  return result;
}

HRESULT TeeOutputPin::SetMediaType(const dshow::MediaType& type) {
  RecursiveLockHolder h(PinLock());
  // Without an input connection there is no upstream type to agree with. This also means that
  // CompleteConnect finds an upstream pin to reconnect.
  if (!tee_->input_.IsConnected()) return dshow::VFW_E_NOT_CONNECTED;
  return BaseOutputPin::SetMediaType(type);
}

HRESULT TeeOutputPin::CompleteConnect(dshow::IPin* receive_pin) {
  RecursiveLockHolder h(PinLock());
  HRESULT hr = BaseOutputPin::CompleteConnect(receive_pin);
  if (com::Failed(hr)) return hr;
  TeeInputPin& input = tee_->input_;
  if (!(CurrentMediaType() == input.CurrentMediaType())) {
    hr = tee_->ReconnectPin(input.GetConnected(), &CurrentMediaType());
    if (com::Failed(hr)) return hr;
  }
  // When the spare has just been connected, no free pin is left and a new one is added, up to
  // kMaxTeeOutputPins. If one is still free, nothing is added.
  if (tee_->FreeOutputPins() != 1 && tee_->OutputPinCount() < kMaxTeeOutputPins) {
    tee_->AddNextOutputPin();
  }
  return com::S_OK;
}

// The tee has no types of its own and offers those of the upstream pin.
HRESULT TeeOutputPin::EnumMediaTypes(dshow::IEnumMediaTypes** out) {
  dshow::IPin* upstream = tee_->input_.GetConnected();
  if (!upstream) return dshow::VFW_E_NOT_CONNECTED;
  return upstream->EnumMediaTypes(out);
}

HRESULT TeeOutputPin::DecideAllocator(dshow::IMemInputPin* pin, dshow::IMemAllocator** allocator) {
  *allocator = nullptr;
  dshow::IMemAllocator* upstream = tee_->upstream_allocator_.Get();
  if (!upstream) return dshow::VFW_E_NO_ALLOCATOR;
  // Every output shares the upstream buffers, so none may write into them.
  const HRESULT hr = pin->NotifyAllocator(upstream, true);
  if (com::Failed(hr)) return hr;
  // The caller receives its own reference beside the one the filter keeps. It is added only after
  // the downstream pin agreed, so a refusal leaves null and nothing to release.
  upstream->AddRef();
  *allocator = upstream;
  return com::S_OK;
}

HRESULT TeeOutputPin::DecideBufferSize(dshow::IMemAllocator*, dshow::AllocatorProperties*) {
  return com::S_OK;  // the upstream allocator's sizes stand
}

HRESULT TeeOutputPin::Active() {
  RecursiveLockHolder h(PinLock());
  // An unconnected pin gets no queue, and the Deliver methods then answer S_OK, so a free pin
  // never stops the input's loops. A queue that already exists is kept, so a repeated call does
  // not lose queued samples.
  if (IsConnected() && !queue_) {
    HRESULT hr = com::S_OK;
    auto queue =
        std::make_unique<dshow::OutputQueue>(GetConnected(), &hr, true, false, 1, false, 10, 0);
    if (com::Failed(hr)) return hr;
    queue_ = std::move(queue);
  }
  (void)BaseOutputPin::Active();
  return com::S_OK;
}

HRESULT TeeOutputPin::Inactive() {
  RecursiveLockHolder h(PinLock());
  // The queue goes before the base pin is deactivated, so samples it still holds are released
  // first.
  queue_.reset();
  return BaseOutputPin::Inactive();
}

HRESULT TeeOutputPin::Notify(dshow::IBaseFilter*, dshow::Quality quality) {
  // Only the first output speaks for the stream's quality.
  if (tee_->outputs_.empty() || tee_->outputs_.front().get() != this) return com::S_OK;
  TeeInputPin& input = tee_->input_;
  // A sink set on the input takes precedence; otherwise the message goes to the upstream pin, if
  // that offers IQualityControl.
  if (dshow::IQualityControl* sink = input.QualitySink()) return sink->Notify(tee_, quality);
  dshow::IPin* upstream = input.GetConnected();
  com::ComPtr<dshow::IQualityControl> control;
  if (!upstream || com::Failed(upstream->QueryInterface(dshow::IQualityControl::kIid,
                                                        control.ReleaseAndGetVoidAddressOf()))) {
    return dshow::VFW_E_NOT_FOUND;
  }
  return control->Notify(tee_, quality);
}

HRESULT TeeOutputPin::Deliver(dshow::IMediaSample* sample) {
  if (!queue_) return com::S_OK;
  sample->AddRef();  // the queue takes over this reference
  return queue_->Receive(sample);
}

HRESULT TeeOutputPin::DeliverEndOfStream() {
  // Sent through the queue and not straight to the peer, so it stays behind the samples already
  // waiting there.
  if (queue_) queue_->EOS();
  return com::S_OK;
}

HRESULT TeeOutputPin::DeliverBeginFlush() {
  if (queue_) queue_->BeginFlush();
  return com::S_OK;
}

HRESULT TeeOutputPin::DeliverEndFlush() {
  if (queue_) queue_->EndFlush();
  return com::S_OK;
}

HRESULT TeeOutputPin::DeliverNewSegment(dshow::ReferenceTime start, dshow::ReferenceTime stop,
                                        double rate) {
  if (queue_) queue_->NewSegment(start, stop, rate);
  return com::S_OK;
}

}  // namespace vidane::filters
