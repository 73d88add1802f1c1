/*
 * Passes video frames from a producer's thread to the pin's streaming thread through a single slot
 * guarded by slot_lock_. DeliverFrame stamps a frame, puts it in the slot under a new sequence
 * number, sets frame_ready_ and waits for a limited time; the streaming thread wakes in
 * DoBufferProcessingLoop, sends the frame downstream in TakeFrame and acknowledges the number,
 * which ends the wait. Formats are checked against SourceFormat, so SetSourceFormat belongs before
 * connecting. Where StateLock and pin_lock_ are both held, StateLock is taken first.
 */
#include "filters/push_source_filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "dshow/media_guids.h"
#include "dshow/status.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/waitable.h"

namespace vidane::filters {

using com::HRESULT;
using dshow::ReferenceTime;

namespace {

// The slot after frame `sequence` left it (or was skipped).
PushSourcePin::Pending EmptySlot(std::uint64_t sequence) {
  PushSourcePin::Pending p;
  p.sequence = sequence;
  return p;
}

bool SameBitmapHeader(const dshow::BitmapInfoHeader& a, const dshow::BitmapInfoHeader& b) {
  // All fields count, so a header with biSizeImage 0 differs from one that spells out the same
  // size.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

std::int32_t PushSourceSampleSize(const dshow::BitmapInfoHeader& header) {
  std::int64_t size = header.biSizeImage;
  if (size == 0) {
    // For 640x480 at 24 bits n is 921600, and 921601 rounds up to 921604. With height -480 the sum
    // is -921599, whose magnitude rounds to 921600.
    const std::int64_t n = static_cast<std::int64_t>(header.biBitCount) * header.biHeight *
                           header.biWidth / 8;
    size = std::llabs(n + 1);
  }
  // Rounds up to a multiple of 4; the cap below, 2147483644, is the largest such value that fits
  // the return type.
  size = (size + 3) & ~std::int64_t{3};
  return static_cast<std::int32_t>(std::min<std::int64_t>(size, INT32_MAX & ~3));
}

// ---- pin ----

PushSourcePin::PushSourcePin(PushSourceFilter* filter)
    : SourceStream(filter, kPushSourcePinName), push_(filter), stream_control_(static_cast<dshow::IPin*>(this)) {
  stream_control_.SetPin(this);
}

PushSourcePin::~PushSourcePin() = default;

HRESULT PushSourcePin::NonDelegatingQueryInterface(const dshow::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  // The interfaces are separate bases of the pin with addresses of their own, so the cast has to
  // come before the pointer is stored as void.
  if (iid == dshow::IAMStreamControl::kIid) {
    *out = static_cast<dshow::IAMStreamControl*>(&stream_control_);
  } else if (iid == dshow::IAMStreamConfig::kIid) {
    *out = static_cast<dshow::IAMStreamConfig*>(this);
  } else if (iid == dshow::IAMVideoCompression::kIid) {
    *out = static_cast<dshow::IAMVideoCompression*>(this);
  } else if (iid == dshow::IAMDroppedFrames::kIid) {
    *out = static_cast<dshow::IAMDroppedFrames*>(this);
  } else if (iid == dshow::IAMBufferNegotiation::kIid) {
    *out = static_cast<dshow::IAMBufferNegotiation*>(this);
  } else if (iid == dshow::IKsPropertySet::kIid) {
    *out = static_cast<dshow::IKsPropertySet*>(this);
  } else {
    return SourceStream::NonDelegatingQueryInterface(iid, out);
  }
  // The reference counts on the pin for stream_control_ too, since that is a member and lives no
  // longer than the pin.
  NonDelegatingAddRef();
  return com::S_OK;
}

HRESULT PushSourcePin::GetMediaType(dshow::MediaType* type) {
  if (!type) return com::E_POINTER;
  platform::LockHolder h(pin_lock_);
  if (CurrentMediaType().IsValid()) {
    *type = CurrentMediaType();
    return com::S_OK;
  }
  const dshow::VideoInfoHeader source = push_->SourceFormat();
  *type = dshow::MediaType(dshow::MEDIATYPE_Video, dshow::BitmapSubtype(source.bmiHeader));
  type->SetFormat(dshow::FORMAT_VideoInfo, source);
  type->temporal_compression = false;
  type->fixed_size_samples = true;
  type->sample_size = static_cast<std::uint32_t>(PushSourceSampleSize(source.bmiHeader));
  return com::S_OK;
}

HRESULT PushSourcePin::CheckMediaType(const dshow::MediaType& type) {
  dshow::RecursiveLockHolder s(push_->StateLock());
  if (!push_->IsStopped()) return com::E_UNEXPECTED;
  const dshow::VideoInfoHeader* vih = type.VideoInfo();
  if (!(type.major_type == dshow::MEDIATYPE_Video) || !vih) return com::E_INVALIDARG;
  // Only the bitmap header counts: frame rate, rectangles and bit rates are not compared.
  return SameBitmapHeader(vih->bmiHeader, push_->SourceFormat().bmiHeader) ? com::S_OK
                                                                          : com::S_FALSE;
}

HRESULT PushSourcePin::BreakConnect() {
  {
    platform::LockHolder h(pin_lock_);
    // A format chosen through IAMStreamConfig survives; a negotiated one is offered afresh.
    if (!format_set_) CurrentMediaType().Clear();
  }
  return SourceStream::BreakConnect();
}

HRESULT PushSourcePin::DecideBufferSize(dshow::IMemAllocator* allocator,
                                        dshow::AllocatorProperties* request) {
  if (!allocator || !request) return com::E_POINTER;
  dshow::RecursiveLockHolder s(push_->StateLock());
  platform::LockHolder h(pin_lock_);
  // Zero or less in a suggested field means no wish: count and size then fall back to defaults,
  // while alignment and prefix keep what the request came with.
  request->cBuffers = suggested_.cBuffers > 0 ? suggested_.cBuffers : kDefaultBufferCount;
  request->cbBuffer = suggested_.cbBuffer > 0
                          ? suggested_.cbBuffer
                          : static_cast<std::int32_t>(CurrentMediaType().sample_size);
  if (suggested_.cbAlign > 0) request->cbAlign = suggested_.cbAlign;
  if (suggested_.cbPrefix > 0) request->cbPrefix = suggested_.cbPrefix;
  dshow::AllocatorProperties actual;
  HRESULT hr = allocator->SetProperties(*request, &actual);
  actual_ = actual;
  if (com::Failed(hr)) return hr;
  // A smaller buffer might not hold a whole frame, and TakeFrame would drop what it has to copy.
  return actual.cbBuffer < request->cbBuffer ? com::E_FAIL : com::S_OK;
}

HRESULT PushSourcePin::OnThreadCreate() {
  // The counters start over with the streaming thread, so the statistics cover one stretch between
  // start and stop.
  dropped_.store(0);
  not_dropped_.store(0);
  total_bytes_.store(0);
  return com::S_OK;
}

HRESULT PushSourcePin::DoBufferProcessingLoop() {
  // The copy keeps the event alive through the loop even if ReleaseResources drops the filter's
  // pointer; it is null when the constructor could not create the event.
  std::shared_ptr<platform::Event> ready = push_->frame_ready_;
  if (!ready) return com::E_UNEXPECTED;
  for (;;) {
    // The wait is bounded so that commands are noticed when no frame comes.
    const platform::WaitResult r = platform::WaitOne(*ready, kLoopWaitMs);
    Command command;
    if (CheckRequest(&command)) {
      // A frame signalled together with the stop stays in the slot; Deliver takes it back when its
      // wait runs out.
      if (command == CMD_STOP) return com::S_OK;  // answered by the thread's body
      // Run and pause need no work here, as frames are sent on in both states, but the sender
      // waits for a reply.
      Reply(command == CMD_RUN || command == CMD_PAUSE ? com::S_OK : com::E_UNEXPECTED);
    }
    if (r.kind == platform::WaitResult::Kind::kSignalled) {
      TakeFrame();
    } else if (r.kind != platform::WaitResult::Kind::kTimedOut) {
      return com::E_UNEXPECTED;
    }
  }
}

void PushSourcePin::Acknowledge(std::uint64_t sequence) {
  {
    platform::LockHolder h(slot_lock_);
    // The number never goes back: after 7, a late 6 leaves 7 in place.
    acknowledged_ = std::max(acknowledged_, sequence);
  }
  // Set after the number is stored, so a producer that wakes finds it.
  if (push_->frame_taken_) push_->frame_taken_->Set();
}

void PushSourcePin::TakeFrame() {
  std::uint64_t sequence = 0;
  com::ComPtr<dshow::IMediaSample> pass;
  bool copy = false;
  const dshow::BitmapInfoHeader source = push_->SourceFormat().bmiHeader;
  {
    platform::LockHolder h(slot_lock_);
    sequence = pending_.sequence;
    if (pending_.valid) {
      // A frame of the recording's own shape straight from an uncompressed camera goes on as the
      // camera's sample; anything else is copied out of the frame sink's buffer.
      copy = pending_.input_header.biCompression != dshow::BI_RGB ||
             !SameBitmapHeader(pending_.frame_header, source);
      if (!copy) {
        // Emptying the slot under the lock tells Deliver that the frame is taken: if its wait runs
        // out now, it counts no drop.
        pass = std::move(pending_.sample);
        pending_ = EmptySlot(sequence);
      }
    }
  }
  if (pass) {
    const std::int32_t length = pass->GetActualDataLength();
    SourceStream::Deliver(pass.Get());
    not_dropped_.fetch_add(1);
    total_bytes_.fetch_add(length);
    // Comes after the delivery, so the producer is held back while downstream works, up to its
    // time limit.
    Acknowledge(sequence);
    return;
  }
  if (!copy) {
    // A skipped frame: acknowledged at once.
    Acknowledge(sequence);
    return;
  }
  com::ComPtr<dshow::IMediaSample> buffer;
  std::uint8_t* target = nullptr;
  // Done without slot_lock_, because waiting for a free buffer would otherwise also block
  // Deliver's check of its time limit.
  if (com::Failed(GetDeliveryBuffer(buffer.ReleaseAndGetAddressOf(), nullptr, nullptr, 0)) ||
      com::Failed(buffer->GetPointer(&target))) {
    buffer = nullptr;
  }
  std::uint32_t length = 0;
  bool taken = false;
  {
    platform::LockHolder h(slot_lock_);
    // After DeliverFrame gave up waiting, the slot no longer holds this frame: its bytes may be
    // gone already, so nothing is read (the producer counted the drop).
    if (pending_.valid && pending_.sequence == sequence) {
      const dshow::BitmapInfoHeader& fh = pending_.frame_header;
      length = fh.biSizeImage != 0 ? fh.biSizeImage : dshow::DibImageSize(fh);
      // The length must fit both the target and the producer's memory. Heights compare with their
      // sign, so 480 and -480 do not match, and a negative buffer size counts as 0 instead of
      // turning into a huge unsigned number.
      const bool fits = buffer && fh.biWidth == source.biWidth &&
                        fh.biHeight == source.biHeight && fh.biBitCount == source.biBitCount &&
                        length <= static_cast<std::uint32_t>(std::max(buffer->GetSize(), 0)) &&
                        length <= pending_.size;
      if (fits) {
        // Copied under slot_lock_: Deliver needs that lock before it can return, so the producer's
        // memory stays valid until the copy ends.
        std::memcpy(target, pending_.data, length);
        ReferenceTime start = 0, stop = 0;
        if (pending_.sample && com::Succeeded(pending_.sample->GetTime(&start, &stop))) {
          buffer->SetTime(&start, &stop);
        }
        std::int64_t media_start = 0, media_stop = 0;
        if (pending_.sample &&
            com::Succeeded(pending_.sample->GetMediaTime(&media_start, &media_stop))) {
          buffer->SetMediaTime(&media_start, &media_stop);
        }
        taken = true;
      } else {
        dropped_.fetch_add(1);
        VIDANE_LOG_RATE_LIMITED(log::Level::kWarning, "recording",
                                "recording frame dropped: %dx%d %u-bit, %u bytes, for a %dx%d "
                                "recording",
                                fh.biWidth, fh.biHeight, fh.biBitCount, length, source.biWidth,
                                source.biHeight);
      }
      // Emptied after a drop as well, so Deliver cannot count the same frame again.
      pending_ = EmptySlot(sequence);
    }
  }
  if (taken) {
    buffer->SetSyncPoint(true);
    buffer->SetPreroll(false);
    buffer->SetDiscontinuity(true);
    buffer->SetActualDataLength(static_cast<std::int32_t>(length));
    SourceStream::Deliver(buffer.Get());
    not_dropped_.fetch_add(1);
    total_bytes_.fetch_add(length);
  }
  // A dropped or withdrawn frame is acknowledged too, so its producer does not wait for nothing.
  Acknowledge(sequence);
}

// Returns whether the frame is to be recorded and, when there is a clock, moves its times onto a
// grid of frame periods counted from the start of the run. The sample itself is changed, so a
// frame passed on and a copied one both get these times.
bool PushSourcePin::StampFrame(dshow::IMediaSample* sample, const ReferenceTime* camera_start) {
  ReferenceTime start = 0, stop = 0;
  if (sample && com::Failed(sample->GetTime(&start, &stop))) start = stop = 0;
  if (!push_->has_clock_.load()) return true;  // the sample keeps its own times
  const ReferenceTime frame_time = push_->SourceFormat().AvgTimePerFrame;
  const ReferenceTime run_start = push_->run_start_.load();
  // Without a run start, a frame period, the camera's start or a sample there is nothing to
  // compute a stream time from, and the frame is skipped.
  if (run_start == 0 || frame_time <= 0 || !camera_start || !sample) return false;
  // Sample times count from the camera's start, and base is the run's start on that scale. With
  // the camera started at 1000 ms, the run at 5000 ms and a sample at 4100 ms, base is 4000 and
  // the frame lies 100 ms into the recording.
  const ReferenceTime base = run_start - *camera_start;
  if (start < base) return false;
  ReferenceTime rel = start - base;
  if (rel < push_->last_start_.load()) {
    if (push_->last_index_.load() != 0) return false;
    rel = frame_time;
  }
  // With a period of 40 ms, 100 ms gives index 2, so the frame is stamped 80 to 120 ms. Another at
  // 110 ms also gives 2 and is refused.
  const std::int64_t index = rel / frame_time;
  if (index <= push_->last_index_.load()) return false;  // one frame per frame period
  const ReferenceTime new_start = index * frame_time;
  ReferenceTime new_stop = new_start + frame_time;
  push_->last_start_.store(new_start);
  sample->SetTime(&new_start, &new_stop);
  const std::int64_t media_stop = index + 1;
  sample->SetMediaTime(&index, &media_stop);
  sample->SetPreroll(false);
  sample->SetSyncPoint(true);
  sample->SetDiscontinuity(true);
  push_->last_index_.store(index);
  return true;
}

void PushSourcePin::Deliver(const dshow::BitmapInfoHeader& input_header,
                            dshow::IMediaSample* sample, const ReferenceTime* camera_start,
                            const dshow::BitmapInfoHeader& frame_header, const FrameData* frame) {
  const bool keep = StampFrame(sample, camera_start);
  std::uint64_t sequence = 0;
  {
    platform::LockHolder h(slot_lock_);
    // A refused frame gets a number as well and goes through the same exchange, with an empty
    // slot.
    sequence = ++next_sequence_;
    pending_ = EmptySlot(sequence);
    pending_.input_header = input_header;
    if (keep && frame) {
      pending_.valid = true;
      pending_.sample = com::ComPtr<dshow::IMediaSample>(sample);
      pending_.frame_header = frame_header;
      // Just the pointer is kept: the bytes belong to the caller and need to last until this call
      // returns.
      pending_.data = frame->data;
      pending_.size = frame->size;
    }
  }
  std::shared_ptr<platform::Event> ready = push_->frame_ready_;
  std::shared_ptr<platform::Event> taken = push_->frame_taken_;
  if (!ready || !taken) return;
  ready->Set();
  const std::uint32_t begin = platform::TickCount();
  for (;;) {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32.
    std::uint32_t waited = platform::TickCount() - begin;
    {
      platform::LockHolder h(slot_lock_);
      // The number decides, not the event: frame_taken_ may still be set from a late
      // acknowledgement of an earlier frame.
      if (acknowledged_ >= sequence) return;
      if (waited >= PushSourceFilter::kDeliverTimeoutMs) {
        // Given up: the frame is taken back, so that a streaming thread that wakes late finds
        // nothing to read in memory the camera is about to reuse.
        if (pending_.valid && pending_.sequence == sequence) {
          pending_ = EmptySlot(sequence);
          dropped_.fetch_add(1);
          VIDANE_LOG_RATE_LIMITED(log::Level::kWarning, "recording",
                                  "recording frame dropped: not taken within %u ms",
                                  PushSourceFilter::kDeliverTimeoutMs);
        }
        return;
      }
    }
    // waited is below the limit here, so the difference cannot wrap.
    platform::WaitOne(*taken, PushSourceFilter::kDeliverTimeoutMs - waited);
  }
}

HRESULT PushSourcePin::SetFormat(const dshow::MediaType* type) {
  if (!type) return com::E_POINTER;
  dshow::RecursiveLockHolder s(push_->StateLock());
  if (!push_->IsStopped()) return com::E_UNEXPECTED;
  dshow::MediaType current;
  GetMediaType(&current);
  if (current == *type) return com::S_OK;
  HRESULT hr = CheckMediaType(*type);
  if (hr != com::S_OK) return hr;
  dshow::IPin* peer = GetConnected();
  // Asked before the new type is stored, so a refusal leaves the old format in force.
  if (peer && peer->QueryAccept(*type) != com::S_OK) return com::E_INVALIDARG;
  {
    platform::LockHolder h(pin_lock_);
    hr = SetMediaType(*type);
    if (com::Failed(hr)) return hr;
    // Has to be set before the reconnect, or BreakConnect would clear the new type.
    format_set_ = true;
  }
  // Called after pin_lock_ is released, because BreakConnect and GetMediaType take it.
  if (peer) push_->ReconnectPin(this, type);
  return com::S_OK;
}

HRESULT PushSourcePin::GetFormat(dshow::MediaType* type) {
  if (!type) return com::E_POINTER;
  return GetMediaType(type);
}

HRESULT PushSourcePin::GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) {
  if (!count || !size) return com::E_POINTER;
  *count = 0;
  *size = 0;
  return com::S_OK;
}

HRESULT PushSourcePin::GetInfo(char16_t* version, std::int32_t* version_bytes,
                               char16_t* description, std::int32_t* description_bytes,
                               std::int32_t* default_key_frame_rate,
                               std::int32_t* default_p_frames_per_key, double* default_quality,
                               std::int32_t* capabilities) {
  // Both strings are empty: a terminator where there is room, two bytes needed.
  if (version && version_bytes && *version_bytes >= 2) version[0] = 0;
  if (version_bytes) *version_bytes = 2;
  if (description && description_bytes && *description_bytes >= 2) description[0] = 0;
  if (description_bytes) *description_bytes = 2;
  if (default_key_frame_rate) *default_key_frame_rate = 0;
  if (default_p_frames_per_key) *default_p_frames_per_key = 0;
  if (default_quality) *default_quality = 0.0;
  if (capabilities) *capabilities = 0;
  return com::S_OK;
}

HRESULT PushSourcePin::GetNumDropped(std::int32_t* dropped) {
  if (!dropped) return com::E_POINTER;
  *dropped = dropped_.load();
  return com::S_OK;
}

HRESULT PushSourcePin::GetNumNotDropped(std::int32_t* not_dropped) {
  if (!not_dropped) return com::E_POINTER;
  *not_dropped = not_dropped_.load();
  return com::S_OK;
}

HRESULT PushSourcePin::GetAverageFrameSize(std::int32_t* average) {
  if (!average) return com::E_POINTER;
  // Read once, so the test and the division see the same number; a new thread may set the counter
  // to 0 in between.
  const std::int32_t frames = not_dropped_.load();
  *average = frames ? static_cast<std::int32_t>(total_bytes_.load() / frames) : 0;
  return com::S_OK;
}

HRESULT PushSourcePin::SuggestAllocatorProperties(const dshow::AllocatorProperties* props) {
  dshow::RecursiveLockHolder s(push_->StateLock());
  platform::LockHolder h(pin_lock_);
  if (!props) return com::E_POINTER;
  // DecideBufferSize reads the suggestion while connecting, so a later one would have no effect on
  // the buffers in use.
  if (IsConnected()) return dshow::VFW_E_ALREADY_CONNECTED;
  suggested_ = *props;
  return com::S_OK;
}

HRESULT PushSourcePin::GetAllocatorProperties(dshow::AllocatorProperties* props) {
  dshow::RecursiveLockHolder s(push_->StateLock());
  platform::LockHolder h(pin_lock_);
  if (!IsConnected()) return com::E_UNEXPECTED;
  if (!props) return com::E_POINTER;
  *props = actual_;
  return com::S_OK;
}

HRESULT PushSourcePin::Get(const dshow::Guid& set, std::uint32_t id, const void*, std::uint32_t,
                           void* data, std::uint32_t data_size, std::uint32_t* returned) {
  if (!(set == dshow::AMPROPSETID_Pin)) return com::E_PROP_SET_UNSUPPORTED;
  if (id != dshow::AMPROPERTY_PIN_CATEGORY) return com::E_PROP_ID_UNSUPPORTED;
  if (!data && !returned) return com::E_POINTER;
  // The size is reported even if the buffer turns out too small or is absent, so a caller can ask
  // for it first.
  if (returned) *returned = sizeof(dshow::Guid);
  if (!data) return com::S_OK;
  if (data_size < sizeof(dshow::Guid)) return com::E_UNEXPECTED;
  std::memcpy(data, &dshow::PIN_CATEGORY_CAPTURE, sizeof(dshow::Guid));
  return com::S_OK;
}

HRESULT PushSourcePin::QuerySupported(const dshow::Guid& set, std::uint32_t id,
                                      std::uint32_t* support) {
  if (!(set == dshow::AMPROPSETID_Pin)) return com::E_PROP_SET_UNSUPPORTED;
  if (id != dshow::AMPROPERTY_PIN_CATEGORY) return com::E_PROP_ID_UNSUPPORTED;
  if (support) *support = dshow::KSPROPERTY_SUPPORT_GET;
  return com::S_OK;
}

// ---- filter ----

com::ComPtr<PushSourceFilter> PushSourceFilter::Create(com::IUnknown* outer, HRESULT* result) {
  auto filter = com::ComPtr<PushSourceFilter>::Adopt(com::MakeObject<PushSourceFilter>(outer));
  if (result) *result = filter ? com::S_OK : com::E_OUTOFMEMORY;
  return filter;
}

PushSourceFilter::PushSourceFilter(com::IUnknown* outer)
    : SourceFilter(outer, kClsidPushSourceFilter) {
  // A second recording graph in the process gets the same two events; the sequence numbers keep
  // the acknowledgements apart, and only one recording graph runs at a time.
  if (auto e = platform::Event::CreateNamed(kFrameReadyEventName, platform::EventReset::kAuto,
                                            false);
      e.ok()) {
    // When creation fails the pointer stays null: the processing loop then ends with an error and
    // Deliver returns without waiting.
    frame_ready_ = e.value().event;
  }
  if (auto e = platform::Event::CreateNamed(kFrameTakenEventName, platform::EventReset::kAuto,
                                            false);
      e.ok()) {
    frame_taken_ = e.value().event;
  }
  // With the pin made here, InitNew, Load and ReadFromStream report an error until
  // ReleaseResources has taken it away.
  CreatePin();
}

PushSourceFilter::~PushSourceFilter() = default;

HRESULT PushSourceFilter::NonDelegatingQueryInterface(const dshow::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == dshow::IPersistPropertyBag::kIid) {
    *out = static_cast<dshow::IPersistPropertyBag*>(this);
  } else if (iid == dshow::IPersistStream::kIid) {
    *out = static_cast<dshow::IPersistStream*>(this);
  } else {
    return SourceFilter::NonDelegatingQueryInterface(iid, out);
  }
  NonDelegatingAddRef();
  return com::S_OK;
}

HRESULT PushSourceFilter::CreatePin() {
  // Held over the test and the creation, so two callers cannot both add a pin.
  platform::LockHolder h(create_lock_);
  if (pin_) return com::E_ALREADY_INITIALIZED;
  auto pin = std::make_unique<PushSourcePin>(this);
  pin_ = pin.get();
  AddPin(std::move(pin));
  return com::S_OK;
}

HRESULT PushSourceFilter::InitNew() {
  platform::LockHolder h(create_lock_);
  return pin_ ? com::E_ALREADY_INITIALIZED : com::S_OK;
}

HRESULT PushSourceFilter::Load(dshow::IPropertyBag*) {
  {
    platform::LockHolder h(create_lock_);
    // The lock ends with this block because CreatePin takes it again.
    if (pin_) return com::E_UNEXPECTED;
  }
  // A load racing this one makes the pin first; this one then reports it as there already.
  return CreatePin();
}

HRESULT PushSourceFilter::ReadFromStream(dshow::IStream*) { return CreatePin(); }

void PushSourceFilter::SetSourceFormat(const dshow::VideoInfoHeader* format) {
  if (!format) return;
  platform::LockHolder h(source_lock_);
  source_format_ = *format;
}

dshow::VideoInfoHeader PushSourceFilter::SourceFormat() {
  platform::LockHolder h(source_lock_);
  return source_format_;
}

void PushSourceFilter::DeliverFrame(const dshow::BitmapInfoHeader& input_header,
                                    dshow::IMediaSample* sample,
                                    const ReferenceTime* camera_start,
                                    const dshow::BitmapInfoHeader& frame_header,
                                    const FrameData* frame) {
  if (pin_) pin_->Deliver(input_header, sample, camera_start, frame_header, frame);
}

void PushSourceFilter::ReleaseResources() {
  PushSourcePin* pin = nullptr;
  {
    platform::LockHolder h(create_lock_);
    // Cleared before the pin is removed, so later calls do not reach a pin that is gone; a second
    // call finds null and removes nothing.
    pin = std::exchange(pin_, nullptr);
  }
  if (pin) RemovePin(pin);
  frame_ready_.reset();
  frame_taken_.reset();
}

HRESULT PushSourceFilter::Run(ReferenceTime start) {
  dshow::RecursiveLockHolder h(StateLock());
  // The value -1 lets frame period 0 pass the index test in StampFrame.
  last_index_.store(-1);
  const HRESULT hr = SourceFilter::Run(start);
  run_start_.store(start);
  if (pin_) {
    pin_->stream_control().NotifyFilterState(dshow::State_Running, start);
    // The command is answered in DoBufferProcessingLoop while StateLock is held here, so that loop
    // must not wait for StateLock.
    if (com::Succeeded(hr) && pin_->ThreadExists()) pin_->SourceStream::Run();
  }
  return com::S_OK;
}

HRESULT PushSourceFilter::Pause() {
  dshow::RecursiveLockHolder h(StateLock());
  if (State() == dshow::State_Paused) return com::S_OK;
  if (State() == dshow::State_Running && pin_ && pin_->IsConnected()) {
    // Flushing frees a streaming thread held in a downstream call and discards what is queued
    // there.
    pin_->DeliverBeginFlush();
    pin_->DeliverEndFlush();
  }
  HRESULT hr = SourceFilter::Pause();
  if (com::Failed(hr)) return hr;
  if (pin_ && pin_->IsConnected()) {
    pin_->stream_control().NotifyFilterState(dshow::State_Paused, 0);
    if (pin_->ThreadExists()) return pin_->SourceStream::Pause();
  }
  return com::S_OK;
}

HRESULT PushSourceFilter::Stop() {
  dshow::RecursiveLockHolder h(StateLock());
  if (State() == dshow::State_Running) {
    // Going through Pause brings its flush, so the thread is not stuck downstream when the base
    // stops it.
    HRESULT hr = Pause();
    if (com::Failed(hr)) return hr;
  }
  if (pin_) pin_->stream_control().NotifyFilterState(dshow::State_Stopped, 0);
  return SourceFilter::Stop();
}

HRESULT PushSourceFilter::GetState(std::uint32_t timeout_ms, dshow::FilterState* state) {
  if (!state) return com::E_POINTER;
  const HRESULT hr = SourceFilter::GetState(timeout_ms, state);
  if (com::Failed(hr)) return hr;
  // VFW_S_CANT_CUE is a success code that tells the graph not to wait for a first frame in pause;
  // other successes become S_OK.
  return *state == dshow::State_Paused ? dshow::VFW_S_CANT_CUE : com::S_OK;
}

HRESULT PushSourceFilter::SetSyncSource(dshow::IReferenceClock* clock) {
  if (pin_) pin_->stream_control().SetSyncSource(clock);
  has_clock_.store(clock != nullptr);
  return SourceFilter::SetSyncSource(clock);
}

HRESULT PushSourceFilter::JoinFilterGraph(dshow::IFilterGraph* graph, std::string_view name) {
  HRESULT hr = SourceFilter::JoinFilterGraph(graph, name);
  if (com::Succeeded(hr) && pin_) {
    com::ComPtr<dshow::IMediaEventSink> sink;
    // On leaving the graph is null, so the stream control is given a null sink.
    if (graph) graph->QueryInterface(dshow::IMediaEventSink::kIid,
                                     sink.ReleaseAndGetVoidAddressOf());
    pin_->stream_control().SetFilterGraph(sink.Get());
  }
  return hr;
}

}  // namespace vidane::filters
