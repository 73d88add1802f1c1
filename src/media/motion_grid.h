// Where the motion detector samples a frame: a fixed grid of 8 x 8-sample blocks chosen by the
// frame width, and the sample value of one pixel.
//
//   width 160: 20 x 15 blocks, every pixel     (covers 160 x 120)
//   width 176: 22 x 18 blocks, every pixel     (covers 176 x 144)
//   width 240: 15 x 11 blocks, every 2nd pixel (covers 240 x 176)
//   width 320: 20 x 15 blocks, every 2nd pixel (covers 320 x 240)
//   width 352: 22 x 18 blocks, every 2nd pixel (covers 352 x 288)
//   width 640: 20 x 15 blocks, every 4th pixel (covers 640 x 480)
// Other widths are not analysed. Block (i, j) starts at frame row 8·s·i and pixel 8·s·j, rows
// counted from the start of the buffer (the bottom row of a bottom-up frame).
//
// Threads: pure; any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace vidane::media {

struct MotionGrid {
  std::int32_t across = 0;  // blocks across
  std::int32_t down = 0;    // blocks down
  std::int32_t step = 0;    // every step-th pixel of every step-th row

  std::int32_t Blocks() const { return across * down; }
  // The frame area the blocks cover.
  std::int32_t CoveredWidth() const { return 8 * step * across; }
  std::int32_t CoveredHeight() const { return 8 * step * down; }
  friend bool operator==(const MotionGrid&, const MotionGrid&) = default;
};

// The grid of a frame width; nothing for widths that are not analysed.
std::optional<MotionGrid> GridForWidth(std::int32_t width);

// Sample values: a 24-bit pixel's second byte (green, in blue-green-red order) minus 128; a 5-5-5
// 16-bit pixel p as (p & 0x1F) + 4 x ((p >> 5) & 0x1F) + (p >> 9) - 112.
inline std::int16_t Sample24(const std::uint8_t* pixel) {
  return static_cast<std::int16_t>(pixel[1] - 128);
}
inline std::int16_t Sample16(const std::uint8_t* pixel) {
  const std::uint32_t p = pixel[0] | (std::uint32_t{pixel[1]} << 8);  // little-endian
  return static_cast<std::int16_t>(
      static_cast<std::int32_t>((p & 0x1F) + 4 * ((p >> 5) & 0x1F) + (p >> 9)) - 112);
}

}  // namespace vidane::media
