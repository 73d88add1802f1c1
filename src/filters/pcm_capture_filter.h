// The filter of the machine's sound input: one capture pin that delivers captured PCM in 50 ms
// buffers while the filter runs. Buffers are time-stamped by the count of samples delivered
// since the stream started (sample n starts at n / rate seconds; media times are sample
// numbers), so the sound keeps its own clock however the reads fall. The input is opened when
// the filter leaves Stopped and closed when it stops; while paused what comes in is dropped.
// The format is 16-bit stereo at 44100 samples a second until SetFormat picks another: PCM at
// 8000 to 48000 samples a second, 8 or 16 bits, one or two channels, and only what the input
// itself accepts (the format is tried on the device before it is taken).
// Threads: as dshow::SourceFilter and dshow::SourceStream.
#pragma once

#include <cstdint>
#include <vector>

#include "drivers/live_stream.h"
#include "dshow/capture_interfaces.h"
#include "dshow/media_guids.h"
#include "dshow/source_filter.h"
#include "platform/lock.h"
#include "platform/pcm_input.h"

namespace vidane::filters {

inline constexpr com::CLSID kPcmCaptureFilterClsid =
    com::GuidLiteral("{5E2B9C41-7A3D-4F18-B6E0-2C94D1A7F853}");

inline constexpr dshow::ReferenceTime kCaptureBufferTime = 50 * dshow::kUnitsPerMillisecond;
// The longest a read waits for sound, so that the streaming thread sees a stop soon.
inline constexpr std::chrono::milliseconds kCaptureReadWait{20};

class PcmCapturePin final : public drivers::LiveStream, public dshow::IAMStreamConfig {
 public:
  PcmCapturePin(dshow::SourceFilter* filter, platform::PcmInputOpener open);

  VIDANE_DSHOW_PIN_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override;

  com::HRESULT GetMediaType(dshow::MediaType* type) override;
  using LiveStream::GetMediaType;
  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  com::HRESULT SetMediaType(const dshow::MediaType& type) override;
  com::HRESULT DecideBufferSize(dshow::IMemAllocator* allocator,
                                dshow::AllocatorProperties* request) override;
  com::HRESULT FillBuffer(dshow::IMediaSample* sample) override;
  com::HRESULT Active() override;
  com::HRESULT Inactive() override;

  // IAMStreamConfig: one capability covering every PCM shape the pin may take.
  com::HRESULT SetFormat(const dshow::MediaType* type) override;
  com::HRESULT GetFormat(dshow::MediaType* type) override;
  com::HRESULT GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) override;
  com::HRESULT GetStreamCaps(std::int32_t index, dshow::MediaType* type,
                             std::uint8_t* caps) override;

  const dshow::Guid& Category() const override { return dshow::PIN_CATEGORY_CAPTURE; }
  dshow::WaveFormatEx Format() EXCLUDES(lock_);

 private:
  std::chrono::milliseconds Step() override;
  // True when the input opens with that format.
  bool InputAccepts(const dshow::WaveFormatEx& format) const;

  const platform::PcmInputOpener open_;
  platform::Lock lock_;
  dshow::WaveFormatEx format_ GUARDED_BY(lock_);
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
