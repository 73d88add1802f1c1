// Test pictures for the codec tests: a known pattern in 24-bit RGB, JPEG frames made from it with
// TurboJPEG directly, and pixel access in either row order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vidane::vfw::testing {

struct Bgr {
  int b = 0, g = 0, r = 0;
};

// The pattern: four flat quadrants (top left red, top right green, bottom left blue, bottom right
// white) so that row order and channel order both show. x and y count from the top left.
Bgr PatternPixel(int x, int y, int width, int height);

// The pattern as 24-bit rows padded to 4 bytes, bottom-up (or top-down).
std::vector<std::uint8_t> PatternRgb24(int width, int height, bool bottom_up = true);

// The pattern as a JPEG frame (4:2:0), from TurboJPEG itself.
std::vector<std::uint8_t> PatternJpeg(int width, int height, int quality = 90);

// `jpeg` without its Huffman table segments.
std::vector<std::uint8_t> WithoutHuffmanTables(std::span<const std::uint8_t> jpeg);

// The pixel at picture position (x, y) of 24-bit rows of `stride` bytes.
Bgr PixelAt(std::span<const std::uint8_t> image, int stride, int height, int x, int y,
            bool bottom_up = true);

// Largest difference of one channel between two colours.
int Distance(Bgr a, Bgr b);

}  // namespace vidane::vfw::testing
