#include "device/sound_input_device.h"

#include <string>
#include <utility>

#include "com/object.h"
#include "dshow/device_enum.h"
#include "dshow/media_guids.h"
#include "filters/pcm_capture_filter.h"
#include "platform/log.h"

namespace vidane::device {

namespace {

class SoundInputProvider final : public dshow::IDeviceProvider, public com::ObjectBase {
 public:
  explicit SoundInputProvider(platform::PcmInputOpener open) : open_(std::move(open)) {}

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
    if (!(category == dshow::CLSID_AudioInputDeviceCategory)) return com::S_OK;
    out->push_back(dshow::DeviceMoniker::Create(
        {{"FriendlyName", std::string(kSoundInputName)}},
        [open = open_](const com::IID& iid, void** object) {
          com::ComPtr<dshow::IBaseFilter> filter = filters::PcmCaptureFilter::Create(open);
          return filter->QueryInterface(iid, object);
        }));
    return com::S_OK;
  }

 private:
  ~SoundInputProvider() override = default;
  const platform::PcmInputOpener open_;
};

}  // namespace

com::ComPtr<dshow::IDeviceProvider> CreateSoundInputProvider(platform::PcmInputOpener open) {
  // The probe uses the format a recording asks for by default.
  if (!open || !open(44100, 2, 16)) {
    VIDANE_LOG_INFO("sound", "no sound input; audio inputs are the simulated ones only");
    return nullptr;
  }
  return com::ComPtr<dshow::IDeviceProvider>::Adopt(
      com::MakeObject<SoundInputProvider>(std::move(open)));
}

}  // namespace vidane::device
