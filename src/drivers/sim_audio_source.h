// The filter of a simulated audio input: one capture pin that delivers a 440 Hz sine tone as PCM
// in 50 ms buffers while the filter runs, time-stamped with the graph's stream time (buffer n
// covers n × 50 ms to (n + 1) × 50 ms; the tone's phase runs on without a break across buffers).
// The format is 16-bit mono at 22050 samples a second until SetFormat picks another (see
// dshow/pcm_live_pin.h).
// Threads: as dshow::SourceFilter and dshow::SourceStream.
#pragma once

#include <cstdint>

#include "dshow/pcm_live_pin.h"
#include "dshow/source_filter.h"

namespace vidane::drivers {

inline constexpr com::CLSID kSimAudioSourceClsid =
    com::GuidLiteral("{8A1C5F27-4E09-4B36-A2D8-70E4B19C3F65}");

inline constexpr double kToneHz = 440.0;
inline constexpr dshow::ReferenceTime kAudioBufferTime = 50 * dshow::kUnitsPerMillisecond;

class SimAudioPin final : public dshow::PcmLivePin {
 public:
  explicit SimAudioPin(dshow::SourceFilter* filter);

  com::HRESULT DecideBufferSize(dshow::IMemAllocator* allocator,
                                dshow::AllocatorProperties* request) override;
  com::HRESULT FillBuffer(dshow::IMediaSample* sample) override;

 private:
  std::chrono::milliseconds Step() override;
  com::HRESULT FillSlot(dshow::IMediaSample* sample, std::int64_t slot);
};

class SimAudioSource final : public dshow::SourceFilter {
 public:
  static com::ComPtr<dshow::IBaseFilter> Create(SimAudioSource** self = nullptr);
  SimAudioSource();
  SimAudioPin* Pin() const { return pin_; }

  com::HRESULT GetState(std::uint32_t timeout_ms, dshow::FilterState* state) override;

 private:
  ~SimAudioSource() override = default;
  SimAudioPin* pin_;
};

}  // namespace vidane::drivers
