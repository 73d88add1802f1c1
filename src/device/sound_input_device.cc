/*
 * Offers the sound input as a single-device provider, after a trial open has shown that there is
 * one.
 */
#include "device/sound_input_device.h"

#include <string>
#include <utility>

#include "dshow/device_enum.h"
#include "dshow/media_guids.h"
#include "filters/pcm_capture_filter.h"
#include "platform/log.h"

namespace vidane::device {

com::ComPtr<dshow::IDeviceProvider> CreateSoundInputProvider(platform::PcmInputOpener open) {
  // The probe uses the format a recording asks for by default.
  if (!open || !open(44100, 2, 16)) {
    VIDANE_LOG_INFO("sound", "no sound input; audio inputs are the simulated ones only");
    return nullptr;
  }
  // The opener is moved only after the trial, and the factory then owns it, so every filter it
  // creates can be given the same opener.
  return dshow::CreateSingleDeviceProvider(
      dshow::CLSID_AudioInputDeviceCategory, kSoundInputName,
      [open = std::move(open)] { return filters::PcmCaptureFilter::Create(open); });
}

}  // namespace vidane::device
