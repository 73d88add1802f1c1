// Decompressors from the camera YUV formats to 24-bit RGB, on libyuv (BT.601, studio range):
// packed 4:2:2 (YUY2, also named YUYV; UYVY) and planar 4:2:0 (I420, also named IYUV; NV12).
// YUV rows are always stored top-down, whatever the sign of the input height.
//
// Input layouts for a width w and height h (odd sizes round the chroma up):
//   YUY2, UYVY: h rows of 2 bytes per pixel, each row padded to 4 bytes;
//   I420: w × h luma, then the U and the V plane, each (w+1)/2 × (h+1)/2;
//   NV12: w × h luma, then (h+1)/2 rows of (w+1)/2 interleaved U, V pairs.
// One thread at a time, as every codec instance (codec.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vfw/rgb24_decompressor.h"

namespace vidane::vfw {

enum class YuvLayout { kYuy2, kUyvy, kI420, kNv12 };

class YuvDecompressor final : public Rgb24Decompressor {
 public:
  YuvDecompressor(CodecInfo info, CodecMode mode, YuvLayout layout);

  // Bytes of one w × h frame in `layout`.
  static std::size_t FrameSize(YuvLayout layout, std::int32_t width, std::int32_t height);

 protected:
  bool ReadsInput(const BitmapInfoHeader& in) const override;
  std::int32_t PrepareStream(const BitmapInfoHeader& in) override;
  std::int32_t DecodeFrame(const BitmapInfoHeader& in, std::span<const std::uint8_t> input,
                           const Rgb24Target& target) override;

 private:
  const YuvLayout layout_;
  std::vector<std::uint8_t> argb_row_;  // one row in 32-bit form, for the packed layouts
};

}  // namespace vidane::vfw
