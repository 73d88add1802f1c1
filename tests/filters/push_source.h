// A source filter for tests and benchmarks that stands in for a camera pin: one output pin with a
// fixed media type, and Push, which fills one buffer with given bytes and delivers it on the
// calling thread, the way a camera's streaming thread would.
#pragma once

#include <cstdint>
#include <span>

#include "com/com_ptr.h"
#include "dshow/base_filter.h"
#include "dshow/media_type.h"
#include "dshow/output_pin.h"

namespace vidane::filters::testing {

inline constexpr com::CLSID kPushSourceClsid =
    com::GuidLiteral("{5A0C7E21-94B3-4D6F-8E12-3C47B9D0A6E8}");

class PushSource;

class PushPin final : public dshow::BaseOutputPin {
 public:
  PushPin(PushSource* source, const dshow::MediaType& type, std::int32_t buffer_size);

  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  com::HRESULT GetMediaType(int position, dshow::MediaType* type) override;
  com::HRESULT DecideBufferSize(dshow::IMemAllocator* allocator,
                                dshow::AllocatorProperties* request) override;

 private:
  const dshow::MediaType type_;
  const std::int32_t buffer_size_;
};

class PushSource final : public dshow::BaseFilter {
 public:
  // Buffers of `buffer_size` bytes (the type's sample size when 0).
  static com::ComPtr<PushSource> Create(const dshow::MediaType& type, std::int32_t buffer_size = 0);
  PushSource(const dshow::MediaType& type, std::int32_t buffer_size);

  int GetPinCount() override { return 1; }
  dshow::BasePin* GetPin(int index) override { return index == 0 ? &pin_ : nullptr; }
  dshow::IPin* Out() { return &pin_; }

  // Delivers one sample holding `bytes` (cut to the buffer size), stamped with the times given
  // (none when `start` is null), and returns what the receiving pin answered.
  com::HRESULT Push(std::span<const std::uint8_t> bytes,
                    const dshow::ReferenceTime* start = nullptr,
                    const dshow::ReferenceTime* stop = nullptr);

 private:
  ~PushSource() override = default;
  PushPin pin_;
};

// A video type for `header` with FORMAT_VideoInfo and `frame_time` per frame.
dshow::MediaType VideoType(const dshow::BitmapInfoHeader& header,
                           dshow::ReferenceTime frame_time = 333333);

// A bitmap header of width × height, `bits` per pixel, with `compression` (BI_RGB: image size
// from the bitmap arithmetic; otherwise width × height × 2).
dshow::BitmapInfoHeader Header(std::int32_t width, std::int32_t height, std::uint16_t bits,
                               std::uint32_t compression = 0);

}  // namespace vidane::filters::testing
