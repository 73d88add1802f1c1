// The machine's sound output as an audio renderer device: one device in the audio renderer
// category whose filter (filters/pcm_renderer.h) plays through ALSA's "default" device
// (platform/pcm_output.h). On a machine without sound the filter is made all the same and stays
// silent, so a graph that renders to it still runs.
// Threads: any thread (as dshow::IDeviceProvider).
#pragma once

#include "com/com_ptr.h"
#include "dshow/device_interfaces.h"

namespace vidane::device {

inline constexpr char kSoundOutputName[] = "Default Sound Output";

com::ComPtr<dshow::IDeviceProvider> CreateSoundOutputProvider();

}  // namespace vidane::device
