/*
 * Reads PCM from a sound input on the streaming thread and sends it downstream in buffers of equal
 * length, stamped by a running sample count. Active opens the input and sizes pending_ for the
 * connected format before the thread starts. Step then gathers short reads in pending_ and, once
 * it is full, has FillBuffer copy it into a sample; samples_ moves on after the delivery has
 * succeeded. Inactive stops the thread before it closes the input.
 */
#include "filters/pcm_capture_filter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "dshow/media_guids.h"
#include "platform/log.h"

namespace vidane::filters {

namespace {

using com::HRESULT;
using dshow::ReferenceTime;

constexpr int kCaptureBuffers = 4;

dshow::WaveFormatEx DefaultFormat() { return dshow::MakePcmFormat(44100, 2, 16); }

// The bytes of one buffer: the samples of kCaptureBufferTime, rounded up.
std::size_t BufferBytes(const dshow::WaveFormatEx& f) {
  // At 11025 Hz the buffer time holds 551.25 samples, which becomes 552; at 44100 Hz it is exactly
  // 2205, or 8820 bytes for 16-bit stereo. The product is taken in 64 bits because it passes the
  // 32-bit range.
  const std::int64_t samples =
      (static_cast<std::int64_t>(f.nSamplesPerSec) * kCaptureBufferTime + dshow::kUnitsPerSecond -
       1) /
      dshow::kUnitsPerSecond;
  return static_cast<std::size_t>(samples) * f.nBlockAlign;
}

ReferenceTime TimeOfSample(std::int64_t sample, std::uint32_t rate) {
  // Computed from the absolute sample number, so rounding does not add up and one buffer's stop
  // equals the next one's start.
  return sample * dshow::kUnitsPerSecond / rate;
}

}  // namespace

PcmCapturePin::PcmCapturePin(dshow::SourceFilter* filter, platform::PcmInputOpener open)
    : PcmLivePin(filter, "Capture", DefaultFormat()), open_(std::move(open)) {}

bool PcmCapturePin::DeviceAccepts(const dshow::WaveFormatEx& f) const {
  // The opened input is a temporary that is let go of again here; an empty opener accepts no
  // format.
  return open_ && open_(f.nSamplesPerSec, f.nChannels, f.wBitsPerSample) != nullptr;
}

HRESULT PcmCapturePin::DecideBufferSize(dshow::IMemAllocator* allocator,
                                        dshow::AllocatorProperties* request) {
  dshow::AllocatorProperties want = *request;
  want.cBuffers = std::max(want.cBuffers, kCaptureBuffers);
  want.cbBuffer =
      std::max<std::int32_t>(want.cbBuffer, static_cast<std::int32_t>(BufferBytes(Format())));
  if (want.cbAlign <= 0) want.cbAlign = 1;
  dshow::AllocatorProperties got;
  HRESULT hr = allocator->SetProperties(want, &got);
  if (com::Failed(hr)) return hr;
  // A larger buffer is fine, but FillBuffer needs room for a whole pending_.
  return got.cbBuffer < want.cbBuffer ? com::E_FAIL : com::S_OK;
}

HRESULT PcmCapturePin::Active() {
  if (IsConnected()) {
    const dshow::WaveFormatEx f = Format();
    input_ = open_ ? open_(f.nSamplesPerSec, f.nChannels, f.wBitsPerSample) : nullptr;
    if (!input_) {
      VIDANE_LOG_WARNING("sound", "the sound input could not be opened for %u Hz, %u channels",
                         f.nSamplesPerSec, static_cast<unsigned>(f.nChannels));
      return com::E_FAIL;
    }
    pending_.assign(BufferBytes(f), 0);
    pending_bytes_ = 0;
    samples_ = 0;
  }
  HRESULT hr = PcmLivePin::Active();
  if (com::Failed(hr)) input_.reset();
  return hr;
}

HRESULT PcmCapturePin::Inactive() {
  HRESULT hr = PcmLivePin::Inactive();
  // While the thread still exists it may be inside Read, so the input has to stay.
  if (!ThreadExists()) input_.reset();
  return hr;
}

HRESULT PcmCapturePin::FillBuffer(dshow::IMediaSample* sample) {
  const dshow::WaveFormatEx f = Format();
  std::uint8_t* data = nullptr;
  if (com::Failed(sample->GetPointer(&data)) || !data) return com::E_FAIL;
  if (static_cast<std::size_t>(sample->GetSize()) < pending_bytes_) return com::E_FAIL;
  std::memcpy(data, pending_.data(), pending_bytes_);
  const std::int64_t count = static_cast<std::int64_t>(pending_bytes_ / f.nBlockAlign);
  sample->SetActualDataLength(static_cast<std::int32_t>(pending_bytes_));
  // The first buffer at 44100 Hz holds 2205 samples from sample 0 and so runs from 0 to 50 ms.
  ReferenceTime start = TimeOfSample(samples_, f.nSamplesPerSec);
  ReferenceTime stop = TimeOfSample(samples_ + count, f.nSamplesPerSec);
  sample->SetTime(&start, &stop);
  std::int64_t media_start = samples_;
  std::int64_t media_stop = samples_ + count;
  sample->SetMediaTime(&media_start, &media_stop);
  sample->SetSyncPoint(true);
  sample->SetDiscontinuity(TakeDiscontinuity());
  return com::S_OK;
}

std::chrono::milliseconds PcmCapturePin::Step() {
  if (!input_) return NotRunningWait();
  const std::span<std::uint8_t> room(pending_.data() + pending_bytes_,
                                     pending_.size() - pending_bytes_);
  // The input is read while paused too, which keeps old sound from piling up; those bytes are not
  // counted and the next read overwrites them.
  const std::size_t got = input_->Read(room, kCaptureReadWait);
  // Sound that comes in before the stream runs belongs to no time of the stream.
  if (!IsRunning()) return std::chrono::milliseconds(0);
  pending_bytes_ += got;
  if (pending_bytes_ < pending_.size()) return std::chrono::milliseconds(0);
  if (!DeliverSample([&](dshow::IMediaSample* s) { return FillBuffer(s); })) {
    // pending_ and samples_ stay as they are, so the same sound keeps its times for another try.
    return std::chrono::milliseconds(1);
  }
  samples_ += static_cast<std::int64_t>(pending_bytes_ / Format().nBlockAlign);
  pending_bytes_ = 0;
  return std::chrono::milliseconds(0);
}

com::ComPtr<dshow::IBaseFilter> PcmCaptureFilter::Create(platform::PcmInputOpener open,
                                                         PcmCaptureFilter** self) {
  PcmCaptureFilter* filter = com::MakeObject<PcmCaptureFilter>(std::move(open));
  if (self) *self = filter;
  return com::ComPtr<dshow::IBaseFilter>::Adopt(filter);
}

PcmCaptureFilter::PcmCaptureFilter(platform::PcmInputOpener open)
    : SourceFilter(nullptr, kPcmCaptureFilterClsid) {
  auto pin = std::make_unique<PcmCapturePin>(this, std::move(open));
  pin_ = pin.get();
  AddPin(std::move(pin));
}

HRESULT PcmCaptureFilter::GetState(std::uint32_t timeout_ms, dshow::FilterState* state) {
  return dshow::LiveSourceState(SourceFilter::GetState(timeout_ms, state), state);
}

}  // namespace vidane::filters
