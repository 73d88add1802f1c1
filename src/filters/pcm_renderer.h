// PcmRenderer: an audio renderer filter that hands PCM audio (8 or 16 bits, any rate and channel
// count) to a sound output as it arrives. The output is made from the stream's format at the
// first buffer after the filter leaves Stopped and let go of when it stops; when none can be made
// (a machine without sound) the buffers are taken and dropped, so upstream keeps streaming.
// Receive never waits for the output: it tells upstream so (ReceiveCanBlock S_FALSE).
// Threads: as dshow::BaseFilter; Receive on the upstream streaming thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "dshow/base_filter.h"
#include "dshow/formats.h"
#include "dshow/input_pin.h"

namespace vidane::filters {

inline constexpr com::CLSID kPcmRendererClsid =
    com::GuidLiteral("{C51B7E20-3A94-4D6F-8E02-9F4A6B1D7C33}");

// Where the renderer's sound goes.
class PcmSink {
 public:
  virtual ~PcmSink() = default;
  virtual void Write(std::span<const std::uint8_t> bytes) = 0;
};
// Makes the output for a stream of that shape; null when there is none.
using PcmSinkFactory = std::function<std::unique_ptr<PcmSink>(const dshow::WaveFormatEx& format)>;

class PcmRenderer;

class PcmRendererPin final : public dshow::BaseInputPin {
 public:
  explicit PcmRendererPin(PcmRenderer* renderer);
  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  com::HRESULT Receive(dshow::IMediaSample* sample) override;
  com::HRESULT ReceiveCanBlock() override { return com::S_FALSE; }
  com::HRESULT EndOfStream() override;
  com::HRESULT Inactive() override;

 private:
  PcmRenderer* const renderer_;
  std::unique_ptr<PcmSink> sink_;  // on the streaming thread, or while stopped
  bool sink_tried_ = false;
};

class PcmRenderer final : public dshow::BaseFilter {
 public:
  static com::ComPtr<dshow::IBaseFilter> Create(PcmSinkFactory factory,
                                                PcmRenderer** self = nullptr);
  explicit PcmRenderer(PcmSinkFactory factory);

  int GetPinCount() override { return 1; }
  dshow::BasePin* GetPin(int index) override { return index == 0 ? &pin_ : nullptr; }

  // Buffers taken since creation, whether or not an output played them.
  std::int64_t Buffers() const { return buffers_.load(); }

 private:
  friend class PcmRendererPin;
  ~PcmRenderer() override = default;

  const PcmSinkFactory factory_;
  PcmRendererPin pin_;
  std::atomic<std::int64_t> buffers_{0};
};

}  // namespace vidane::filters
