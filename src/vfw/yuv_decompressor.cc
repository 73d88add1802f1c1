/*
 * Converts YUV frames to 24-bit RGB through libyuv, with the layout fixed at construction deciding
 * the accepted codes, the expected frame size and the conversion path. The base class has matched
 * the headers and sized the target before DecodeFrame runs. Planar frames are converted in one
 * call, while packed ones go row by row through argb_row_, which PrepareStream must have sized.
 */
#include "vfw/yuv_decompressor.h"

#include <libyuv.h>

#include <cstdlib>
#include <utility>

namespace vidane::vfw {
namespace {

// Rounds up so that an odd last column or row keeps its chroma sample: 5 gives 3, 4 gives 2.
std::size_t HalfUp(std::int32_t v) { return (static_cast<std::size_t>(v) + 1) / 2; }

}  // namespace

YuvDecompressor::YuvDecompressor(CodecInfo info, CodecMode mode, YuvLayout layout)
    : Rgb24Decompressor(std::move(info), mode), layout_(layout) {}

// The sign of the height is dropped. A 5 × 3 frame takes 12 * 3 = 36 bytes in a packed layout and
// 15 + 2 * 3 * 2 = 27 in a 4:2:0 one.
std::size_t YuvDecompressor::FrameSize(YuvLayout layout, std::int32_t width, std::int32_t height) {
  std::size_t h = static_cast<std::size_t>(std::abs(height));
  switch (layout) {
    case YuvLayout::kYuy2:
    case YuvLayout::kUyvy:
      return DibStride(width, 16) * h;
    case YuvLayout::kI420:
    case YuvLayout::kNv12:
      return static_cast<std::size_t>(width) * h + 2 * HalfUp(width) * HalfUp(std::abs(height));
  }
  return 0;
}

bool YuvDecompressor::ReadsInput(const BitmapInfoHeader& in) const {
  switch (layout_) {
    case YuvLayout::kYuy2:
      return SameFourCC(in.biCompression, kFourCCYuy2) || SameFourCC(in.biCompression, kFourCCYuyv);
    case YuvLayout::kUyvy:
      return SameFourCC(in.biCompression, kFourCCUyvy);
    case YuvLayout::kI420:
      return SameFourCC(in.biCompression, kFourCCI420) || SameFourCC(in.biCompression, kFourCCIyuv);
    case YuvLayout::kNv12:
      return SameFourCC(in.biCompression, kFourCCNv12);
  }
  return false;
}

// Sized once per stream, 4 bytes per pixel, so decoding a packed frame allocates nothing. The
// planar layouts leave the row empty.
std::int32_t YuvDecompressor::PrepareStream(const BitmapInfoHeader& in) {
  if (layout_ == YuvLayout::kYuy2 || layout_ == YuvLayout::kUyvy) {
    argb_row_.resize(static_cast<std::size_t>(in.biWidth) * 4);
  }
  return ICERR_OK;
}

std::int32_t YuvDecompressor::DecodeFrame(const BitmapInfoHeader& in,
                                          std::span<const std::uint8_t> input,
                                          const Rgb24Target& target) {
  const std::int32_t w = target.width;
  const std::int32_t h = target.height;
  // This guards the pointer arithmetic below, which does no bounds checks of its own. A longer
  // buffer is accepted and its tail ignored.
  if (input.size() < FrameSize(layout_, in.biWidth, in.biHeight)) return ICERR_BADSIZE;
  const std::uint8_t* src = input.data();
  auto out_stride = static_cast<int>(target.stride);
  // A negative height makes libyuv write the rows from the bottom up.
  const int signed_h = target.bottom_up ? -h : h;
  int rc = 0;
  switch (layout_) {
    case YuvLayout::kYuy2:
    case YuvLayout::kUyvy: {
      // libyuv has no direct packed 4:2:2 to 24-bit path: go through one 32-bit row that stays
      // in the cache.
      auto in_stride = static_cast<int>(DibStride(w, 16));
      std::uint8_t* argb = argb_row_.data();
      // Row(r) handles the row order here, so the calls take a height of 1 and not signed_h. The
      // first failing call ends the loop.
      for (std::int32_t r = 0; r < h && rc == 0; ++r) {
        const std::uint8_t* row = src + static_cast<std::size_t>(r) * in_stride;
        rc = layout_ == YuvLayout::kYuy2 ? libyuv::YUY2ToARGB(row, in_stride, argb, w * 4, w, 1)
                                         : libyuv::UYVYToARGB(row, in_stride, argb, w * 4, w, 1);
        // libyuv's ARGB lies in memory as blue, green, red, alpha, so this step just drops the
        // alpha byte.
        if (rc == 0) rc = libyuv::ARGBToRGB24(argb, w * 4, target.Row(r), out_stride, w, 1);
      }
      break;
    }
    case YuvLayout::kI420: {
      auto cw = static_cast<int>(HalfUp(w));
      // The planes follow each other without padding: for 5 × 3, U starts at byte 15 and V at 15 +
      // 3 * 2 = 21.
      const std::uint8_t* u = src + static_cast<std::size_t>(w) * h;
      const std::uint8_t* v = u + HalfUp(w) * HalfUp(h);
      rc = libyuv::I420ToRGB24(src, w, u, cw, v, cw, target.data, out_stride, w, signed_h);
      break;
    }
    case YuvLayout::kNv12: {
      const std::uint8_t* uv = src + static_cast<std::size_t>(w) * h;
      // A chroma row holds U, V pairs, so its stride is twice the rounded half width: 6 bytes for
      // a width of 5, not 5.
      rc = libyuv::NV12ToRGB24(src, w, uv, static_cast<int>(2 * HalfUp(w)), target.data, out_stride,
                               w, signed_h);
      break;
    }
  }
  return rc == 0 ? ICERR_OK : ICERR_ERROR;
}

}  // namespace vidane::vfw
