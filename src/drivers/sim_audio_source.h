// The filter of a simulated audio input: one capture pin that delivers a 440 Hz sine tone as PCM
// in 50 ms buffers while the filter runs, time-stamped with the graph's stream time (buffer n
// covers n × 50 ms to (n + 1) × 50 ms; the tone's phase runs on without a break across buffers).
// The format is 16-bit mono at 22050 samples a second until SetFormat picks another: PCM at
// 8000 to 48000 samples a second, 8 or 16 bits, one or two channels.
// Threads: as dshow::SourceFilter and dshow::SourceStream.
#pragma once

#include <cstdint>

#include "drivers/live_stream.h"
#include "dshow/capture_interfaces.h"
#include "dshow/media_guids.h"
#include "dshow/source_filter.h"
#include "platform/lock.h"

namespace vidane::drivers {

inline constexpr com::CLSID kSimAudioSourceClsid =
    com::GuidLiteral("{8A1C5F27-4E09-4B36-A2D8-70E4B19C3F65}");

inline constexpr double kToneHz = 440.0;
inline constexpr dshow::ReferenceTime kAudioBufferTime = 50 * dshow::kUnitsPerMillisecond;

// PCM of that shape, with its block alignment and byte rate filled in.
dshow::WaveFormatEx MakePcmFormat(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits);

class SimAudioPin final : public LiveStream, public dshow::IAMStreamConfig {
 public:
  explicit SimAudioPin(dshow::SourceFilter* filter);

  VIDANE_DSHOW_PIN_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override;

  com::HRESULT GetMediaType(dshow::MediaType* type) override;
  using LiveStream::GetMediaType;
  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  com::HRESULT SetMediaType(const dshow::MediaType& type) override;
  com::HRESULT DecideBufferSize(dshow::IMemAllocator* allocator,
                                dshow::AllocatorProperties* request) override;
  com::HRESULT FillBuffer(dshow::IMediaSample* sample) override;

  // IAMStreamConfig: one capability covering every accepted PCM shape.
  com::HRESULT SetFormat(const dshow::MediaType* type) override;
  com::HRESULT GetFormat(dshow::MediaType* type) override;
  com::HRESULT GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) override;
  com::HRESULT GetStreamCaps(std::int32_t index, dshow::MediaType* type,
                             std::uint8_t* caps) override;

  // Audio capture pins are capture pins.
  const dshow::Guid& Category() const override { return dshow::PIN_CATEGORY_CAPTURE; }
  dshow::WaveFormatEx Format() EXCLUDES(lock_);

 private:
  std::chrono::milliseconds Step() override;
  com::HRESULT FillSlot(dshow::IMediaSample* sample, std::int64_t slot);

  platform::Lock lock_;
  dshow::WaveFormatEx format_ GUARDED_BY(lock_);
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
