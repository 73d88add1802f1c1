// ITeeControl: what the owner of a tee filter (filters/tee_filter.h) sets on it: the buffer size
// it imposes on the upstream allocator, the audio level meter and the mute switch.
// Threads: any thread.
#pragma once

#include <cstdint>

#include "dshow/capture_interfaces.h"
#include "dshow/filter_interfaces.h"

namespace vidane::filters {

// The meter's message to its window: wParam 0, lParam the level of one buffer.
inline constexpr std::uint32_t kAudioLevelMessage = 1025;

struct ITeeControl : dshow::IUnknown {
  static constexpr com::IID kIid = com::GuidLiteral("{0D7B3C96-E14A-4852-9F6D-C83B25A7E1F0}");
  // E_FAIL for a null pointer.
  virtual com::HRESULT GetBufferSize(std::int32_t* size) = 0;
  // Takes effect at the next allocator the input pin is given; 0 keeps the allocator's own size.
  virtual com::HRESULT SetBufferSize(std::int32_t size) = 0;
  // What the allocator granted; E_FAIL for a null pointer.
  virtual com::HRESULT GetActualBufferSize(std::int32_t* size) = 0;
  // The meter runs only when enabled is 1.
  virtual com::HRESULT SetMeterEnabled(std::int32_t enabled) = 0;
  virtual com::HRESULT GetMeterEnabled(std::int32_t* enabled) = 0;
  virtual com::HRESULT SetMeterWindow(dshow::WindowHandle window) = 0;
  virtual com::HRESULT GetMeterWindow(dshow::WindowHandle* window) = 0;
  // Mute is on when it is 1.
  virtual com::HRESULT SetAudioMute(std::int32_t mute) = 0;
  // S_OK while muted, S_FALSE while audio passes.
  virtual com::HRESULT IsAudioMuted() = 0;
};

}  // namespace vidane::filters
