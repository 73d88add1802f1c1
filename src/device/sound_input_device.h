// The machine's sound input as an audio input device: one device in the audio input category,
// "Default Sound Input", whose filter (filters/pcm_capture_filter.h) captures through the opener
// it is given (ALSA's "default" capture device in the server). A machine without a sound input
// has no such device: the provider is only made when the opener finds one.
// Threads: any thread (as dshow::IDeviceProvider).
#pragma once

#include "com/com_ptr.h"
#include "dshow/device_interfaces.h"
#include "platform/pcm_input.h"

namespace vidane::device {

inline constexpr char kSoundInputName[] = "Default Sound Input";

// Null when `open` gives no input for the filter's default format.
com::ComPtr<dshow::IDeviceProvider> CreateSoundInputProvider(platform::PcmInputOpener open);

}  // namespace vidane::device
