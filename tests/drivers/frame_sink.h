// A sink filter for driver tests: one input pin that takes the media types a predicate accepts
// and keeps a copy of every sample (bytes, times, flags), so tests can look at what a device
// delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <vector>

#include "dshow/base_filter.h"
#include "dshow/input_pin.h"
#include "platform/lock.h"

namespace vidane::drivers::testing {

struct Frame {
  std::vector<std::uint8_t> data;
  dshow::ReferenceTime start = 0;
  dshow::ReferenceTime stop = 0;
  std::int64_t media_start = 0;
  bool discontinuity = false;
};

class FrameSink;

class FrameSinkPin final : public dshow::BaseInputPin {
 public:
  explicit FrameSinkPin(FrameSink* sink);
  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  com::HRESULT Receive(dshow::IMediaSample* sample) override;

 private:
  FrameSink* const sink_;
};

class FrameSink final : public dshow::BaseFilter {
 public:
  using Accept = std::function<bool(const dshow::MediaType&)>;
  static com::ComPtr<dshow::IBaseFilter> Create(Accept accept, FrameSink** self);
  explicit FrameSink(Accept accept);

  int GetPinCount() override { return 1; }
  dshow::BasePin* GetPin(int index) override { return index == 0 ? &pin_ : nullptr; }
  FrameSinkPin* In() { return &pin_; }

  // Waits (real time) until at least `count` frames have arrived; false on time-out.
  bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) EXCLUDES(lock_);
  std::vector<Frame> Frames() EXCLUDES(lock_);
  std::size_t Count() EXCLUDES(lock_);

 private:
  friend class FrameSinkPin;
  ~FrameSink() override = default;
  void Add(Frame frame) EXCLUDES(lock_);

  const Accept accept_;
  FrameSinkPin pin_;
  platform::Lock lock_;
  std::condition_variable arrived_;
  std::vector<Frame> frames_ GUARDED_BY(lock_);
};

// Accepts uncompressed 24-bit video, or video of exactly that subtype.
FrameSink::Accept AcceptRgb24();
FrameSink::Accept AcceptSubtype(const dshow::Guid& subtype);

}  // namespace vidane::drivers::testing
