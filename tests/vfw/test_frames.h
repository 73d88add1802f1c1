// Test pictures for the codec tests and benchmarks: a known pattern in 24-bit RGB, JPEG frames made
// with TurboJPEG directly, pictures like a camera's (still and moving), and pixel access in either
// row order. Benchmarks compile this file too, so that every measurement uses the same pictures.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vfw/bitmap_info.h"

namespace vidane::vfw::testing {

// A frame format of the given code, size and depth; the other fields 0.
BitmapInfoHeader FrameFormat(FourCC code, int width, int height, int bits);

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

// Something like a camera picture: smooth gradients with a little grain, bottom-up 24-bit rows.
std::vector<std::uint8_t> CameraLikeRgb24(int width, int height);

// CameraLikeRgb24 as a JPEG frame, 4:2:2 at quality 85 as cameras send it.
std::vector<std::uint8_t> CameraLikeJpeg(int width, int height);

// A moving scene for the inter-frame codecs: the camera-like picture as a still background and a
// textured square (a sixth of the height) crossing it 8 pixels to the right and 2 down per frame,
// wrapping round. Bottom-up 24-bit rows; the same frame number always gives the same picture.
// One thread at a time.
class MovingScene {
 public:
  MovingScene(int width, int height);
  std::span<const std::uint8_t> Frame(int number);

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> background_;
  std::vector<std::uint8_t> frame_;
};

// `jpeg` without its Huffman table segments.
std::vector<std::uint8_t> WithoutHuffmanTables(std::span<const std::uint8_t> jpeg);

// The pixel at picture position (x, y) of 24-bit rows of `stride` bytes.
Bgr PixelAt(std::span<const std::uint8_t> image, int stride, int height, int x, int y,
            bool bottom_up = true);

// Largest difference of one channel between two colours.
int Distance(Bgr a, Bgr b);

}  // namespace vidane::vfw::testing
