/*
 * Reads uncompressed 16-, 24- and 32-bit frames for two kinds of output. FrameRowsToXrgb hands
 * rows to libyuv by bit depth, while FrameToRgb24 builds a whole bottom-up picture pixel by pixel.
 * Only the latter checks the header with IsUncompressedFrame; callers of the former must have done
 * so themselves. Nothing is kept between calls.
 */
#include "runtime/video_frame_pixels.h"

#include <libyuv.h>

#include <cstdlib>
#include <cstring>

namespace vidane::runtime {

namespace {

// The largest side handled; beyond it the sizes below would not fit an int.
constexpr std::int64_t kMaxSide = 32768;

bool Is565(const dshow::BitmapInfoHeader& h) {
  return h.biCompression == dshow::BI_BITFIELDS && h.biBitCount == 16;
}

// One 16-bit pixel as blue, green, red with the low bits clear.
void Widen16(std::uint32_t p, bool rgb565, std::uint8_t* out) {
  // Pure green 0x07E0 gives 00 FC 00: green has six bits here, so its mask keeps one more than the
  // others.
  if (rgb565) {
    out[0] = static_cast<std::uint8_t>((p << 3) & 0xF8);
    out[1] = static_cast<std::uint8_t>((p >> 3) & 0xFC);
    out[2] = static_cast<std::uint8_t>((p >> 8) & 0xF8);
  } else {
    // Five bits for each colour: green 0x03E0 gives 00 F8 00. The top bit of the pixel is masked
    // away.
    out[0] = static_cast<std::uint8_t>((p * 8) & 0xF8);
    out[1] = static_cast<std::uint8_t>((p / 4) & 0xF8);
    out[2] = static_cast<std::uint8_t>((p / 128) & 0xF8);
  }
}

}  // namespace

bool IsUncompressedFrame(const dshow::BitmapInfoHeader& h) {
  if (h.biWidth <= 0 || h.biWidth > kMaxSide || h.biHeight == 0 || h.biHeight < -kMaxSide ||
      h.biHeight > kMaxSide) {
    return false;
  }
  if (h.biCompression == dshow::BI_RGB) {
    return h.biBitCount == 16 || h.biBitCount == 24 || h.biBitCount == 32;
  }
  return h.biCompression == dshow::BI_BITFIELDS && (h.biBitCount == 16 || h.biBitCount == 32);
}

std::int64_t FrameRowBytes(const dshow::BitmapInfoHeader& h) {
  // Rounds the row's bits up to a multiple of 32. Five 24-bit pixels are 120 bits, which become
  // 128, or 16 bytes.
  return ((std::int64_t{h.biWidth} * h.biBitCount + 31) & ~std::int64_t{31}) / 8;
}

int FramePixelBytes(const dshow::BitmapInfoHeader& h) { return h.biBitCount / 8; }

int FrameRowsToXrgb(const dshow::BitmapInfoHeader& h, const std::uint8_t* src,
                    std::int64_t src_step, std::uint8_t* dst, int dst_stride, int width,
                    int rows) {
  const int step = static_cast<int>(src_step);
  switch (h.biBitCount) {
    case 24:
      // libyuv names formats by the little-endian word, so its ARGB is blue, green, red, alpha in
      // memory.
      return libyuv::RGB24ToARGB(src, step, dst, dst_stride, width, rows);
    case 32:
      return libyuv::ARGBCopy(src, step, dst, dst_stride, width, rows);
    case 16:
      return Is565(h) ? libyuv::RGB565ToARGB(src, step, dst, dst_stride, width, rows)
                      : libyuv::ARGB1555ToARGB(src, step, dst, dst_stride, width, rows);
    default:
      return -1;
  }
}

bool FrameToRgb24(const dshow::BitmapInfoHeader& h, const std::uint8_t* data, std::size_t size,
                  std::uint8_t* out) {
  if (!IsUncompressedFrame(h) || !data) return false;
  const std::int64_t rows = std::abs(std::int64_t{h.biHeight});
  const std::int64_t in_stride = FrameRowBytes(h);
  const std::int64_t width = h.biWidth;
  const std::size_t out_stride = static_cast<std::size_t>(((width * 24 + 31) & ~31) / 8);
  const bool rgb565 = Is565(h);
  for (std::int64_t y = 0; y < rows; ++y) {
    // Output row y counts from the bottom; a top-down frame holds that row at rows - 1 - y.
    const std::int64_t source_row = h.biHeight > 0 ? y : rows - 1 - y;
    const std::uint8_t* in = data + source_row * in_stride;
    std::uint8_t* row = out + static_cast<std::size_t>(y) * out_stride;
    std::memset(row, 0, out_stride);
    // A row only partly present stays black as a whole. The loop goes on instead of stopping
    // because the first output rows of a top-down frame are the last in the data, so later ones
    // may still be there.
    if (static_cast<std::uint64_t>((source_row + 1) * in_stride) > size) continue;
    for (std::int64_t x = 0; x < width; ++x) {
      std::uint8_t* px = row + 3 * x;
      switch (h.biBitCount) {
        case 24:
          std::memcpy(px, in + 3 * x, 3);
          break;
        case 32:
          std::memcpy(px, in + 4 * x, 3);
          break;
        default:
          Widen16(static_cast<std::uint32_t>(in[2 * x]) | std::uint32_t{in[2 * x + 1]} << 8,
                  rgb565, px);
          break;
      }
    }
  }
  return true;
}

}  // namespace vidane::runtime
