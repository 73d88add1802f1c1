/*
 * Takes PCM buffers from upstream and passes their bytes straight to a sink on the thread that
 * calls Receive. The pin makes the sink through the filter's factory at the first accepted buffer
 * and keeps it until Inactive, which also permits another attempt for the next stream.
 */
#include "filters/pcm_renderer.h"

#include <algorithm>

#include "dshow/media_guids.h"
#include "dshow/status.h"

namespace vidane::filters {

using com::HRESULT;

PcmRendererPin::PcmRendererPin(PcmRenderer* renderer)
    : BaseInputPin(renderer, renderer->FilterLock(), "Input"), renderer_(renderer) {}

HRESULT PcmRendererPin::CheckMediaType(const dshow::MediaType& type) {
  const dshow::WaveFormatEx* f = type.WaveFormat();
  const bool pcm = type.major_type == dshow::MEDIATYPE_Audio && f &&
                   f->wFormatTag == dshow::WAVE_FORMAT_PCM && f->nChannels > 0 &&
                   f->nSamplesPerSec > 0 && (f->wBitsPerSample == 8 || f->wBitsPerSample == 16);
  return pcm ? com::S_OK : com::S_FALSE;
}

HRESULT PcmRendererPin::Receive(dshow::IMediaSample* sample) {
  HRESULT hr = BaseInputPin::Receive(sample);
  // S_FALSE from the base also ends here, which a test with Failed would let through.
  if (hr != com::S_OK) return hr;
  ++renderer_->buffers_;
  if (!sink_tried_) {
    // Set before the factory runs, so a machine without sound is asked once per stream, not at
    // each buffer.
    sink_tried_ = true;
    if (const dshow::WaveFormatEx* f = CurrentMediaType().WaveFormat(); f && renderer_->factory_) {
      sink_ = renderer_->factory_(*f);
    }
  }
  std::uint8_t* data = nullptr;
  if (!sink_ || com::Failed(sample->GetPointer(&data)) || !data) return com::S_OK;
  // A negative length becomes 0 and one beyond the buffer is cut to its size.
  const std::int32_t length = std::clamp(sample->GetActualDataLength(), 0, sample->GetSize());
  sink_->Write({data, static_cast<std::size_t>(length)});
  return com::S_OK;
}

HRESULT PcmRendererPin::EndOfStream() {
  // Receive queues nothing, so the end can be reported at once.
  renderer_->NotifyEvent(dshow::EC_COMPLETE, 0, 0);
  return com::S_OK;
}

HRESULT PcmRendererPin::Inactive() {
  // Stopped: the streaming thread has left Receive; the output goes with the stream.
  sink_.reset();
  sink_tried_ = false;
  return BaseInputPin::Inactive();
}

com::ComPtr<dshow::IBaseFilter> PcmRenderer::Create(PcmSinkFactory factory, PcmRenderer** self) {
  PcmRenderer* filter = com::MakeObject<PcmRenderer>(std::move(factory));
  if (self) *self = filter;
  return com::ComPtr<dshow::IBaseFilter>::Adopt(filter);
}

PcmRenderer::PcmRenderer(PcmSinkFactory factory)
    : BaseFilter(nullptr, kPcmRendererClsid), factory_(std::move(factory)), pin_(this) {}

}  // namespace vidane::filters
