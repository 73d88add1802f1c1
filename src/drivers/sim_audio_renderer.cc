/*
 * Takes PCM buffers on one input pin, measures them and discards them. Receive does all its work
 * on the caller's thread: the base class's checks, a scan for the loudest sample, then an update
 * of the filter's atomic counters. Nothing is queued, so the end of the stream is announced as
 * soon as it arrives.
 */
#include "drivers/sim_audio_renderer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dshow/media_guids.h"

namespace vidane::drivers {

using com::HRESULT;

SimAudioRendererPin::SimAudioRendererPin(SimAudioRenderer* renderer)
    : BaseInputPin(renderer, renderer->FilterLock(), "Audio Input"), renderer_(renderer) {}

HRESULT SimAudioRendererPin::CheckMediaType(const dshow::MediaType& type) {
  const dshow::WaveFormatEx* f = type.WaveFormat();
  // Receive relies on this test: it reads any format that is not 16-bit as unsigned 8-bit.
  const bool pcm = type.major_type == dshow::MEDIATYPE_Audio &&
                   type.subtype == dshow::MEDIASUBTYPE_PCM && f &&
                   f->wFormatTag == dshow::WAVE_FORMAT_PCM && f->nChannels > 0 &&
                   (f->wBitsPerSample == 8 || f->wBitsPerSample == 16);
  return pcm ? com::S_OK : com::S_FALSE;
}

HRESULT SimAudioRendererPin::Receive(dshow::IMediaSample* sample) {
  HRESULT hr = BaseInputPin::Receive(sample);
  if (hr != com::S_OK) return hr;
  std::uint8_t* data = nullptr;
  if (com::Failed(sample->GetPointer(&data)) || !data) return com::S_OK;
  const std::int32_t length = std::clamp(sample->GetActualDataLength(), 0, sample->GetSize());
  const dshow::WaveFormatEx* f = CurrentMediaType().WaveFormat();
  std::int32_t peak = 0;
  if (f && f->wBitsPerSample == 16) {
    // The bound on i + 1 drops a lone last byte: with length 5, i takes 0 and 2.
    for (std::int32_t i = 0; i + 1 < length; i += 2) {
      std::int16_t s;
      std::memcpy(&s, data + i, sizeof s);
      peak = std::max(peak, std::abs(static_cast<std::int32_t>(s)));
    }
  } else {
    for (std::int32_t i = 0; i < length; ++i) {
      // 8-bit PCM is unsigned with silence at 128: byte 0 gives 32768 and byte 255 gives 32512.
      peak = std::max(peak, std::abs((static_cast<std::int32_t>(data[i]) - 128) * 256));
    }
  }
  renderer_->buffers_.fetch_add(1);
  renderer_->bytes_.fetch_add(length);
  std::int32_t seen = renderer_->peak_.load();
  // A failed exchange reloads seen, so the loop ends once this peak is stored or another thread
  // has stored one at least as large.
  while (peak > seen && !renderer_->peak_.compare_exchange_weak(seen, peak)) {
  }
  return com::S_OK;
}

HRESULT SimAudioRendererPin::EndOfStream() {
  renderer_->NotifyEvent(dshow::EC_COMPLETE, 0, 0);
  return com::S_OK;
}

com::ComPtr<dshow::IBaseFilter> SimAudioRenderer::Create(SimAudioRenderer** self) {
  SimAudioRenderer* filter = com::MakeObject<SimAudioRenderer>();
  if (self) *self = filter;
  return com::ComPtr<dshow::IBaseFilter>::Adopt(filter);
}

SimAudioRenderer::SimAudioRenderer() : BaseFilter(nullptr, kSimAudioRendererClsid), pin_(this) {}

}  // namespace vidane::drivers
