/*
 * Makes the pictures and JPEG frames that the codec tests feed in, and the tools to judge what
 * comes back. PatternPixel defines a four-colour picture; PatternRgb24 and PatternJpeg render it,
 * and PixelAt with Distance compares decoded pixels to it. A second family produces noisy
 * gradients, and MovingScene draws a moving square over them. All content is computed from fixed
 * values, so repeated runs see the same pixels.
 */
#include "vfw/test_frames.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace vidane::vfw::testing {
namespace {

// Rounds a row up to whole 32-bit units: 33 pixels are 792 bits, which become 800, or 100 bytes.
int Stride(int width) { return ((width * 24 + 31) & ~31) / 8; }

}  // namespace

BitmapInfoHeader FrameFormat(FourCC code, int width, int height, int bits) {
  BitmapInfoHeader h;
  h.biWidth = width;
  h.biHeight = height;
  h.biBitCount = static_cast<std::uint16_t>(bits);
  h.biCompression = code;
  return h;
}

// Clockwise from the top left the quadrants are red, green, white and blue, in blue-green-red
// order. Odd sizes give the extra column or row to the right or bottom: at width 33, 16 columns
// are left and 17 right.
Bgr PatternPixel(int x, int y, int width, int height) {
  const bool left = x < width / 2;
  const bool top = y < height / 2;
  if (top) return left ? Bgr{0, 0, 255} : Bgr{0, 255, 0};
  return left ? Bgr{255, 0, 0} : Bgr{255, 255, 255};
}

std::vector<std::uint8_t> PatternRgb24(int width, int height, bool bottom_up) {
  const int stride = Stride(width);
  // The zero fill also defines the padding bytes, which the loop below never writes.
  std::vector<std::uint8_t> image(static_cast<std::size_t>(stride) * height, 0);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row =
        image.data() + static_cast<std::size_t>(bottom_up ? height - 1 - y : y) * stride;
    for (int x = 0; x < width; ++x) {
      Bgr p = PatternPixel(x, y, width, height);
      row[3 * x] = static_cast<std::uint8_t>(p.b);
      row[3 * x + 1] = static_cast<std::uint8_t>(p.g);
      row[3 * x + 2] = static_cast<std::uint8_t>(p.r);
    }
  }
  return image;
}

std::vector<std::uint8_t> PatternJpeg(int width, int height, int quality) {
  std::vector<std::uint8_t> rgb = PatternRgb24(width, height, /*bottom_up=*/false);
  tjhandle tj = tjInitCompress();
  // With a null pointer TurboJPEG allocates the output itself, so it must be released with tjFree.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, rgb.data(), width, Stride(width), height, TJPF_BGR, &jpeg, &size,
                       TJSAMP_420, quality, 0);
  std::vector<std::uint8_t> out;
  if (rc == 0) out.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  // Thrown only after both the buffer and the handle are released, so a failure leaks nothing.
  if (rc != 0) throw std::runtime_error("test JPEG not made");
  return out;
}

std::vector<std::uint8_t> CameraLikeRgb24(int width, int height) {
  const int stride = Stride(width);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(stride) * height);
  std::uint32_t seed = 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1103515245 + 12345;
      // The top four bits give a grain of 0 to 15.
      const int grain = static_cast<int>(seed >> 28);
      std::uint8_t* p = rgb.data() + static_cast<std::size_t>(y) * stride + 3 * x;
      // The mask lets bright values wrap: 254 + 15 = 269 becomes 13, which adds hard edges near
      // the bright end.
      p[0] = static_cast<std::uint8_t>((x * 255 / width + grain) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y * 255 / height + grain) & 0xFF);
      p[2] = static_cast<std::uint8_t>(((x + y) * 127 / (width + height) + 64 + grain) & 0xFF);
    }
  }
  return rgb;
}

std::vector<std::uint8_t> CameraLikeJpeg(int width, int height) {
  const std::vector<std::uint8_t> rgb = CameraLikeRgb24(width, height);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, rgb.data(), width, Stride(width), height, TJPF_BGR, &jpeg, &size,
                             TJSAMP_422, 85, TJFLAG_BOTTOMUP);
  std::vector<std::uint8_t> out;
  if (rc == 0) out.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("camera-like JPEG not made");
  return out;
}

MovingScene::MovingScene(int width, int height)
    : width_(width), height_(height), background_(CameraLikeRgb24(width, height)) {}

std::span<const std::uint8_t> MovingScene::Frame(int number) {
  // Starting from the clean background erases the square of the previous frame. The returned span
  // views frame_, so its content lasts only until the next call.
  frame_ = background_;
  const int stride = Stride(width_);
  const int side = std::max(2, height_ / 6);
  // The remainder keeps the square inside the picture for numbers from 0 up: at 64 × 48 the side
  // is 8, so left runs over 0 to 55 and returns to 0 at frame 7. The lower bound of 1 avoids a
  // division by zero.
  const int left = (number * 8) % std::max(1, width_ - side);
  const int top = (number * 2) % std::max(1, height_ - side);
  for (int y = 0; y < side; ++y) {
    // Rows are stored bottom-up; y counts from the top.
    std::uint8_t* row = frame_.data() + static_cast<std::size_t>(height_ - 1 - (top + y)) * stride;
    for (int x = 0; x < side; ++x) {
      std::uint8_t* p = row + 3 * (left + x);
      const bool check = ((x / 8) + (y / 8)) % 2 == 0;
      p[0] = check ? 230 : 40;
      p[1] = static_cast<std::uint8_t>(check ? 200 : 60 + x % 64);
      p[2] = static_cast<std::uint8_t>(check ? 30 : 180 + y % 64);
    }
  }
  return frame_;
}

std::vector<std::uint8_t> WithoutHuffmanTables(std::span<const std::uint8_t> jpeg) {
  // Segments until the first scan; the tables TurboJPEG writes all come before it.
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && jpeg[pos + 1] != 0xDA) {
    std::size_t length = static_cast<std::size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
    // Copies every segment except Huffman tables, marker and length included, so the rest of the
    // frame keeps its bytes and order.
    if (jpeg[pos + 1] != 0xC4) {
      out.insert(out.end(), jpeg.begin() + pos, jpeg.begin() + pos + 2 + length);
    }
    pos += 2 + length;
  }
  // From the scan header on, everything is taken over unparsed, since picture data has no segment
  // lengths to follow.
  out.insert(out.end(), jpeg.begin() + pos, jpeg.end());
  return out;
}

Bgr PixelAt(std::span<const std::uint8_t> image, int stride, int height, int x, int y,
            bool bottom_up) {
  const std::uint8_t* p =
      image.data() + static_cast<std::size_t>(bottom_up ? height - 1 - y : y) * stride + 3 * x;
  return Bgr{p[0], p[1], p[2]};
}

int Distance(Bgr a, Bgr b) {
  // The largest difference in a single channel counts, not the sum: (0, 0, 255) against (3, 1,
  // 250) gives 5.
  return std::max({std::abs(a.b - b.b), std::abs(a.g - b.g), std::abs(a.r - b.r)});
}

}  // namespace vidane::vfw::testing
