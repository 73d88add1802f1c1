#include "device/sound_output_device.h"

#include <memory>
#include <utility>

#include "com/object.h"
#include "dshow/device_enum.h"
#include "dshow/media_guids.h"
#include "filters/pcm_renderer.h"
#include "platform/pcm_output.h"

namespace vidane::device {

namespace {

class AlsaSink final : public filters::PcmSink {
 public:
  explicit AlsaSink(std::unique_ptr<platform::PcmOutput> output) : output_(std::move(output)) {}
  void Write(std::span<const std::uint8_t> bytes) override { (void)output_->Write(bytes); }

 private:
  std::unique_ptr<platform::PcmOutput> output_;
};

std::unique_ptr<filters::PcmSink> OpenAlsaSink(const dshow::WaveFormatEx& format) {
  auto output =
      platform::PcmOutput::Open(format.nSamplesPerSec, format.nChannels, format.wBitsPerSample);
  if (!output) return nullptr;
  return std::make_unique<AlsaSink>(std::move(output));
}

class SoundOutputProvider final : public dshow::IDeviceProvider, public com::ObjectBase {
 public:
  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const com::IID& iid, void** out) override {
    if (!out) return com::E_POINTER;
    if (iid == dshow::IDeviceProvider::kIid) {
      return GetInterface(static_cast<dshow::IDeviceProvider*>(this), out);
    }
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }

  com::HRESULT ListDevices(const com::CLSID& category,
                           std::vector<com::ComPtr<dshow::IMoniker>>* out) override {
    if (!out) return com::E_POINTER;
    if (!(category == dshow::CLSID_AudioRendererCategory)) return com::S_OK;
    out->push_back(dshow::DeviceMoniker::Create(
        {{"FriendlyName", std::string(kSoundOutputName)}}, [](const com::IID& iid, void** object) {
          com::ComPtr<dshow::IBaseFilter> filter = filters::PcmRenderer::Create(OpenAlsaSink);
          return filter->QueryInterface(iid, object);
        }));
    return com::S_OK;
  }

 private:
  ~SoundOutputProvider() override = default;
};

}  // namespace

com::ComPtr<dshow::IDeviceProvider> CreateSoundOutputProvider() {
  return com::ComPtr<dshow::IDeviceProvider>::Adopt(com::MakeObject<SoundOutputProvider>());
}

}  // namespace vidane::device
