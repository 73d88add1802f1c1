// The filter of the machine's sound input: one capture pin that delivers captured PCM in 50 ms
// buffers while the filter runs. Buffers are time-stamped by the count of samples delivered
// since the stream started (sample n starts at n / rate seconds; media times are sample
// numbers), so the sound keeps its own clock however the reads fall. The input is opened when
// the filter leaves Stopped and closed when it stops; while paused what comes in is dropped.
// The format is 16-bit stereo at 44100 samples a second until SetFormat picks another (see
// dshow/pcm_live_pin.h), and only one the input itself accepts: the format is tried on the device
// before it is taken.
// Threads: as dshow::SourceFilter and dshow::SourceStream.
#pragma once

#include <cstdint>
#include <vector>

#include "dshow/pcm_live_pin.h"
#include "dshow/source_filter.h"
#include "platform/pcm_input.h"

namespace vidane::filters {

inline constexpr com::CLSID kPcmCaptureFilterClsid =
    com::GuidLiteral("{5E2B9C41-7A3D-4F18-B6E0-2C94D1A7F853}");

inline constexpr dshow::ReferenceTime kCaptureBufferTime = 50 * dshow::kUnitsPerMillisecond;
// The longest a read waits for sound, so that the streaming thread sees a stop soon.
inline constexpr std::chrono::milliseconds kCaptureReadWait{20};

class PcmCapturePin final : public dshow::PcmLivePin {
 public:
  PcmCapturePin(dshow::SourceFilter* filter, platform::PcmInputOpener open);

  com::HRESULT DecideBufferSize(dshow::IMemAllocator* allocator,
                                dshow::AllocatorProperties* request) override;
  com::HRESULT FillBuffer(dshow::IMediaSample* sample) override;
  com::HRESULT Active() override;
  com::HRESULT Inactive() override;

 protected:
  // True when the input opens with that format.
  bool DeviceAccepts(const dshow::WaveFormatEx& format) const override;

 private:
  std::chrono::milliseconds Step() override;

  const platform::PcmInputOpener open_;
  // Opened by Active before the streaming thread starts and closed by Inactive after it ends;
  // in between the streaming thread alone uses these.
  std::unique_ptr<platform::PcmInput> input_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_bytes_ = 0;
  std::int64_t samples_ = 0;
};

class PcmCaptureFilter final : public dshow::SourceFilter {
 public:
  static com::ComPtr<dshow::IBaseFilter> Create(platform::PcmInputOpener open,
                                                PcmCaptureFilter** self = nullptr);
  explicit PcmCaptureFilter(platform::PcmInputOpener open);
  PcmCapturePin* Pin() const { return pin_; }

  com::HRESULT GetState(std::uint32_t timeout_ms, dshow::FilterState* state) override;

 private:
  ~PcmCaptureFilter() override = default;
  PcmCapturePin* pin_;
};

}  // namespace vidane::filters
