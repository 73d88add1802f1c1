// Turns a rendered frame (a 24-bit bottom-up blue-green-red bitmap, rows padded to 4 bytes) into
// the bytes of a camera format: the same bitmap for RGB24; bottom-up bitmaps of 32 bits (blue,
// green, red, 0), or 16 bits (RGB555: 5 bits each with red highest; RGB565: 6 bits of green),
// rows padded to 4 bytes; YUY2 (top-down rows, BT.601 studio
// range, each pixel pair sharing its averaged chroma); or a baseline JPEG frame for MJPG, made
// with libjpeg-turbo.
// Threads: one thread at a time per encoder (it keeps a TurboJPEG handle and a buffer).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "drivers/sim_config.h"
#include "dshow/formats.h"
#include "platform/result.h"

namespace vidane::drivers {

// The largest frame of `format` in bytes, which a stream's samples must hold.
std::uint32_t MaxFrameBytes(const SimFormat& format);

class FrameEncoder {
 public:
  FrameEncoder();
  ~FrameEncoder();
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;

  // Writes the frame in `format` (its width, height and compression) to `out` and returns the
  // bytes written. Fails when `rgb` is smaller than the bitmap, `out` cannot hold the frame, the
  // format is none of the ones above, or the JPEG coder fails.
  Result<std::size_t> Encode(const SimFormat& format, std::span<const std::uint8_t> rgb,
                             std::span<std::uint8_t> out);

 private:
  struct Jpeg;
  std::unique_ptr<Jpeg> jpeg_;  // made on the first MJPG frame
};

}  // namespace vidane::drivers
