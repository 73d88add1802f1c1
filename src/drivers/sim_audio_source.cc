#include "drivers/sim_audio_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "dshow/media_guids.h"

namespace vidane::drivers {

namespace {

using com::HRESULT;
using dshow::ReferenceTime;

constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 48000;
constexpr std::uint32_t kDefaultRate = 22050;
constexpr double kAmplitude = 0.25;  // of full scale
constexpr int kAudioBuffers = 4;

// The first sample of buffer `slot` at `rate` samples a second.
std::int64_t FirstSample(std::int64_t slot, std::uint32_t rate) {
  return slot * rate * kAudioBufferTime / dshow::kUnitsPerSecond;
}

bool Acceptable(const dshow::WaveFormatEx& f) {
  return f.wFormatTag == dshow::WAVE_FORMAT_PCM && (f.nChannels == 1 || f.nChannels == 2) &&
         (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) && f.nSamplesPerSec >= kMinRate &&
         f.nSamplesPerSec <= kMaxRate && f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 &&
         f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

}  // namespace

dshow::WaveFormatEx MakePcmFormat(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
  dshow::WaveFormatEx f;
  f.wFormatTag = dshow::WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<std::uint16_t>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

SimAudioPin::SimAudioPin(dshow::SourceFilter* filter) : LiveStream(filter, "Capture") {
  platform::LockHolder h(lock_);
  format_ = MakePcmFormat(kDefaultRate, 1, 16);
}

HRESULT SimAudioPin::NonDelegatingQueryInterface(const dshow::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == dshow::IAMStreamConfig::kIid) {
    *out = static_cast<dshow::IAMStreamConfig*>(this);
  } else {
    return LiveStream::NonDelegatingQueryInterface(iid, out);
  }
  NonDelegatingAddRef();
  return com::S_OK;
}

dshow::WaveFormatEx SimAudioPin::Format() {
  platform::LockHolder h(lock_);
  return format_;
}

HRESULT SimAudioPin::GetMediaType(dshow::MediaType* type) {
  if (!type) return com::E_POINTER;
  *type = dshow::MakeAudioType(Format());
  return com::S_OK;
}

HRESULT SimAudioPin::CheckMediaType(const dshow::MediaType& type) {
  const dshow::WaveFormatEx* f = type.WaveFormat();
  if (!(type.major_type == dshow::MEDIATYPE_Audio) || !(type.subtype == dshow::MEDIASUBTYPE_PCM) ||
      !f || !Acceptable(*f)) {
    return com::S_FALSE;
  }
  return com::S_OK;
}

HRESULT SimAudioPin::SetMediaType(const dshow::MediaType& type) {
  if (CheckMediaType(type) != com::S_OK) return dshow::VFW_E_TYPE_NOT_ACCEPTED;
  HRESULT hr = LiveStream::SetMediaType(type);
  if (com::Failed(hr)) return hr;
  platform::LockHolder h(lock_);
  format_ = *type.WaveFormat();
  format_.cbSize = 0;
  return com::S_OK;
}

HRESULT SimAudioPin::DecideBufferSize(dshow::IMemAllocator* allocator,
                                      dshow::AllocatorProperties* request) {
  const dshow::WaveFormatEx f = Format();
  dshow::AllocatorProperties want = *request;
  want.cBuffers = std::max(want.cBuffers, kAudioBuffers);
  const std::int64_t samples = FirstSample(1, f.nSamplesPerSec) + 1;
  want.cbBuffer =
      std::max<std::int32_t>(want.cbBuffer, static_cast<std::int32_t>(samples * f.nBlockAlign));
  if (want.cbAlign <= 0) want.cbAlign = 1;
  dshow::AllocatorProperties got;
  HRESULT hr = allocator->SetProperties(want, &got);
  if (com::Failed(hr)) return hr;
  return got.cbBuffer < want.cbBuffer ? com::E_FAIL : com::S_OK;
}

HRESULT SimAudioPin::FillBuffer(dshow::IMediaSample* sample) {
  return FillSlot(sample, std::max<ReferenceTime>(StreamNow(), 0) / kAudioBufferTime);
}

HRESULT SimAudioPin::FillSlot(dshow::IMediaSample* sample, std::int64_t slot) {
  const dshow::WaveFormatEx f = Format();
  std::uint8_t* data = nullptr;
  if (com::Failed(sample->GetPointer(&data)) || !data) return com::E_FAIL;
  const std::int64_t first = FirstSample(slot, f.nSamplesPerSec);
  const std::int64_t count = FirstSample(slot + 1, f.nSamplesPerSec) - first;
  const std::int64_t bytes = count * f.nBlockAlign;
  if (bytes > sample->GetSize()) return com::E_FAIL;
  for (std::int64_t i = 0; i < count; ++i) {
    const double phase =
        2.0 * std::numbers::pi * kToneHz * static_cast<double>(first + i) / f.nSamplesPerSec;
    const double v = kAmplitude * std::sin(phase);
    for (int c = 0; c < f.nChannels; ++c) {
      std::uint8_t* at = data + i * f.nBlockAlign + c * (f.wBitsPerSample / 8);
      if (f.wBitsPerSample == 16) {
        const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
        std::memcpy(at, &s, sizeof s);
      } else {
        *at = static_cast<std::uint8_t>(128 + std::lround(v * 127.0));
      }
    }
  }
  sample->SetActualDataLength(static_cast<std::int32_t>(bytes));
  ReferenceTime start = slot * kAudioBufferTime;
  ReferenceTime stop = start + kAudioBufferTime;
  sample->SetTime(&start, &stop);
  std::int64_t media_start = first;
  std::int64_t media_stop = first + count;
  sample->SetMediaTime(&media_start, &media_stop);
  sample->SetSyncPoint(true);
  sample->SetDiscontinuity(TakeDiscontinuity());
  return com::S_OK;
}

std::chrono::milliseconds SimAudioPin::Step() {
  if (!IsRunning()) return NotRunningWait();
  std::chrono::milliseconds wait;
  std::optional<std::int64_t> slot = TakeDueSlot(kAudioBufferTime, &wait);
  if (!slot) return wait;
  if (!DeliverSample([&](dshow::IMediaSample* s) { return FillSlot(s, *slot); })) {
    return std::chrono::milliseconds(1);
  }
  return std::chrono::milliseconds(0);
}

HRESULT SimAudioPin::SetFormat(const dshow::MediaType* type) {
  if (!type) return com::E_POINTER;
  dshow::RecursiveLockHolder h(PinLock());
  if (!IsStopped()) return dshow::VFW_E_NOT_STOPPED;
  if (CheckMediaType(*type) != com::S_OK) return dshow::VFW_E_INVALIDMEDIATYPE;
  const com::ComPtr<dshow::IPin> peer(GetConnected());
  if (!peer) {
    platform::LockHolder lh(lock_);
    format_ = *type->WaveFormat();
    format_.cbSize = 0;
    return com::S_OK;
  }
  if (peer->QueryAccept(*type) != com::S_OK) return dshow::VFW_E_INVALIDMEDIATYPE;
  const dshow::MediaType old = dshow::MakeAudioType(Format());
  HRESULT hr = Filter()->ReconnectPin(this, type);
  // Put the old connection back, so a refused format leaves the graph as it was.
  if (com::Failed(hr) && !IsConnected()) Connect(peer.Get(), &old);
  return hr;
}

HRESULT SimAudioPin::GetFormat(dshow::MediaType* type) { return GetMediaType(type); }

HRESULT SimAudioPin::GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) {
  if (!count || !size) return com::E_POINTER;
  *count = 1;
  *size = sizeof(dshow::AudioStreamConfigCaps);
  return com::S_OK;
}

HRESULT SimAudioPin::GetStreamCaps(std::int32_t index, dshow::MediaType* type, std::uint8_t* caps) {
  if (!type || !caps) return com::E_POINTER;
  if (index < 0) return com::E_INVALIDARG;
  if (index > 0) return com::S_FALSE;
  *type = dshow::MakeAudioType(MakePcmFormat(kDefaultRate, 1, 16));
  dshow::AudioStreamConfigCaps c;
  c.guid = dshow::MEDIATYPE_Audio;
  c.MinimumChannels = 1;
  c.MaximumChannels = 2;
  c.ChannelsGranularity = 1;
  c.MinimumBitsPerSample = 8;
  c.MaximumBitsPerSample = 16;
  c.BitsPerSampleGranularity = 8;
  c.MinimumSampleFrequency = kMinRate;
  c.MaximumSampleFrequency = kMaxRate;
  c.SampleFrequencyGranularity = 1;
  std::memcpy(caps, &c, sizeof c);
  return com::S_OK;
}

com::ComPtr<dshow::IBaseFilter> SimAudioSource::Create(SimAudioSource** self) {
  SimAudioSource* filter = com::MakeObject<SimAudioSource>();
  if (self) *self = filter;
  return com::ComPtr<dshow::IBaseFilter>::Adopt(filter);
}

SimAudioSource::SimAudioSource() : SourceFilter(nullptr, kSimAudioSourceClsid) {
  auto pin = std::make_unique<SimAudioPin>(this);
  pin_ = pin.get();
  AddPin(std::move(pin));
}

HRESULT SimAudioSource::GetState(std::uint32_t timeout_ms, dshow::FilterState* state) {
  return LiveSourceState(SourceFilter::GetState(timeout_ms, state), state);
}

}  // namespace vidane::drivers
