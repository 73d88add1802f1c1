/*
 * Offers the sound output as a single-device provider whose renderer filters write their PCM data
 * through a sink that wraps the platform output.
 */
#include "device/sound_output_device.h"

#include <memory>
#include <utility>

#include "dshow/device_enum.h"
#include "dshow/media_guids.h"
#include "filters/pcm_renderer.h"
#include "platform/pcm_output.h"

namespace vidane::device {

namespace {

// Owns the output for as long as the sink lives.
class AlsaSink final : public filters::PcmSink {
 public:
  explicit AlsaSink(std::unique_ptr<platform::PcmOutput> output) : output_(std::move(output)) {}
  // The result of the write is dropped, so the renderer is not told of a failure.
  void Write(std::span<const std::uint8_t> bytes) override { (void)output_->Write(bytes); }

 private:
  std::unique_ptr<platform::PcmOutput> output_;
};

std::unique_ptr<filters::PcmSink> OpenAlsaSink(const dshow::WaveFormatEx& format) {
  auto output =
      platform::PcmOutput::Open(format.nSamplesPerSec, format.nChannels, format.wBitsPerSample);
  // A null sink tells the caller that no output could be opened for this format.
  if (!output) return nullptr;
  return std::make_unique<AlsaSink>(std::move(output));
}

}  // namespace

com::ComPtr<dshow::IDeviceProvider> CreateSoundOutputProvider() {
  // Unlike the sound input, nothing is tried here: the provider is created without opening an
  // output.
  return dshow::CreateSingleDeviceProvider(
      dshow::CLSID_AudioRendererCategory, kSoundOutputName,
      [] { return filters::PcmRenderer::Create(OpenAlsaSink); });
}

}  // namespace vidane::device
