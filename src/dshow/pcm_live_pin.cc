/*
 * Holds the pin's current PCM format and negotiates changes to it. SetFormat stores a format
 * directly on an unconnected pin and goes through ReconnectPin on a connected one, while
 * SetMediaType stores the format of a type set on the pin. Each store goes through KeepFormat,
 * which shares lock_ with Format, so a reader never gets a half-written format. GetMediaType
 * offers the stored format alone, but CheckMediaType takes whatever passes Acceptable.
 */
#include "dshow/pcm_live_pin.h"

#include <cstring>

#include "dshow/status.h"

namespace vidane::dshow {

namespace {

bool Acceptable(const WaveFormatEx& f) {
  // For 44100 Hz stereo at 16 bits the block must be 2 * 16 / 8 = 4 bytes and the byte rate 44100
  // * 4 = 176400.
  return f.wFormatTag == WAVE_FORMAT_PCM && (f.nChannels == 1 || f.nChannels == 2) &&
         (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) && f.nSamplesPerSec >= kMinPcmRate &&
         f.nSamplesPerSec <= kMaxPcmRate && f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 &&
         f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

}  // namespace

PcmLivePin::PcmLivePin(SourceFilter* filter, std::string_view name, const WaveFormatEx& initial)
    : LiveStream(filter, name), initial_(initial) {
  KeepFormat(initial);
}

HRESULT PcmLivePin::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == IAMStreamConfig::kIid) {
    *out = static_cast<IAMStreamConfig*>(this);
  } else {
    return LiveStream::NonDelegatingQueryInterface(iid, out);
  }
  NonDelegatingAddRef();
  return com::S_OK;
}

WaveFormatEx PcmLivePin::Format() {
  platform::LockHolder h(lock_);
  return format_;
}

void PcmLivePin::KeepFormat(const WaveFormatEx& format) {
  platform::LockHolder h(lock_);
  format_ = format;
  // Only the fixed structure is copied, so it must not announce extra bytes behind it.
  format_.cbSize = 0;
}

HRESULT PcmLivePin::GetMediaType(MediaType* type) {
  if (!type) return com::E_POINTER;
  *type = MakeAudioType(Format());
  return com::S_OK;
}

HRESULT PcmLivePin::CheckMediaType(const MediaType& type) {
  const WaveFormatEx* f = type.WaveFormat();
  if (!(type.major_type == MEDIATYPE_Audio) || !(type.subtype == MEDIASUBTYPE_PCM) || !f ||
      !Acceptable(*f)) {
    // S_FALSE is a success code, so callers have to compare with S_OK, as SetMediaType and
    // SetFormat do; com::Failed would let the type through.
    return com::S_FALSE;
  }
  return com::S_OK;
}

HRESULT PcmLivePin::SetMediaType(const MediaType& type) {
  if (CheckMediaType(type) != com::S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
  HRESULT hr = LiveStream::SetMediaType(type);
  if (com::Failed(hr)) return hr;
  KeepFormat(*type.WaveFormat());
  return com::S_OK;
}

HRESULT PcmLivePin::SetFormat(const MediaType* type) {
  if (!type) return com::E_POINTER;
  RecursiveLockHolder h(PinLock());
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  // CheckMediaType goes first because it rules out a null WaveFormat, which is dereferenced for
  // DeviceAccepts.
  if (CheckMediaType(*type) != com::S_OK || !DeviceAccepts(*type->WaveFormat())) {
    return VFW_E_INVALIDMEDIATYPE;
  }
  const ComPtr<IPin> peer(GetConnected());
  if (!peer) {
    KeepFormat(*type->WaveFormat());
    return com::S_OK;
  }
  if (peer->QueryAccept(*type) != com::S_OK) return VFW_E_INVALIDMEDIATYPE;
  // Taken before the reconnection, because SetMediaType overwrites the stored format when a new
  // type is set.
  const MediaType old = MakeAudioType(Format());
  HRESULT hr = Filter()->ReconnectPin(this, type);
  // Put the old connection back, so a refused format leaves the graph as it was.
  if (com::Failed(hr) && !IsConnected()) Connect(peer.Get(), &old);
  return hr;
}

HRESULT PcmLivePin::GetFormat(MediaType* type) { return GetMediaType(type); }

HRESULT PcmLivePin::GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) {
  if (!count || !size) return com::E_POINTER;
  *count = 1;
  *size = sizeof(AudioStreamConfigCaps);
  return com::S_OK;
}

HRESULT PcmLivePin::GetStreamCaps(std::int32_t index, MediaType* type, std::uint8_t* caps) {
  if (!type || !caps) return com::E_POINTER;
  if (index < 0) return com::E_INVALIDARG;
  if (index > 0) return com::S_FALSE;
  *type = MakeAudioType(initial_);
  AudioStreamConfigCaps c;
  c.guid = MEDIATYPE_Audio;
  // These ranges restate what Acceptable checks and must change with it; a step of 8 between 8 and
  // 16 bits allows just those two.
  c.MinimumChannels = 1;
  c.MaximumChannels = 2;
  c.ChannelsGranularity = 1;
  c.MinimumBitsPerSample = 8;
  c.MaximumBitsPerSample = 16;
  c.BitsPerSampleGranularity = 8;
  c.MinimumSampleFrequency = kMinPcmRate;
  c.MaximumSampleFrequency = kMaxPcmRate;
  c.SampleFrequencyGranularity = 1;
  std::memcpy(caps, &c, sizeof c);
  return com::S_OK;
}

}  // namespace vidane::dshow
