// The filter of a simulated audio renderer: one input pin that takes PCM audio, as a sound card
// would, and lets it go. It keeps count of what it was given and of the loudest sample, so that a
// test or a demonstration can see sound arrive.
// Threads: as dshow::BaseFilter; the counters from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "dshow/base_filter.h"
#include "dshow/input_pin.h"

namespace vidane::drivers {

inline constexpr com::CLSID kSimAudioRendererClsid =
    com::GuidLiteral("{3D7E2A90-5B14-4C8F-B063-E19A4F2D7C58}");

class SimAudioRenderer;

class SimAudioRendererPin final : public dshow::BaseInputPin {
 public:
  explicit SimAudioRendererPin(SimAudioRenderer* renderer);
  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  com::HRESULT Receive(dshow::IMediaSample* sample) override;
  com::HRESULT EndOfStream() override;

 private:
  SimAudioRenderer* const renderer_;
};

class SimAudioRenderer final : public dshow::BaseFilter {
 public:
  static com::ComPtr<dshow::IBaseFilter> Create(SimAudioRenderer** self = nullptr);
  SimAudioRenderer();

  int GetPinCount() override { return 1; }
  dshow::BasePin* GetPin(int index) override { return index == 0 ? &pin_ : nullptr; }

  std::int64_t Buffers() const { return buffers_.load(); }
  std::int64_t Bytes() const { return bytes_.load(); }
  // The largest magnitude seen, on the 16-bit scale (8-bit samples are scaled up).
  std::int32_t Peak() const { return peak_.load(); }

 private:
  friend class SimAudioRendererPin;
  ~SimAudioRenderer() override = default;

  SimAudioRendererPin pin_;
  std::atomic<std::int64_t> buffers_{0};
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::int32_t> peak_{0};
};

}  // namespace vidane::drivers
