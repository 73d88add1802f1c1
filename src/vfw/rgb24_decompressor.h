// Common ground of the decompressors that turn a frame format into 24-bit RGB (blue, green, red
// per pixel, rows padded to 4 bytes): the format checks, the begin / frame / end sequence and the
// output geometry. A derived codec says which inputs it reads and decodes one frame.
// One thread at a time, as every codec instance (codec.h).
#pragma once

#include <cstdint>
#include <span>

#include "vfw/bitmap_info.h"
#include "vfw/codec.h"

namespace vidane::vfw {

// Where one decoded frame goes: `height` rows of `stride` bytes; with bottom_up the first row of
// the picture is the last row in memory.
struct Rgb24Target {
  std::uint8_t* data = nullptr;
  std::uint32_t stride = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;  // positive
  bool bottom_up = true;

  std::uint8_t* Row(std::int32_t picture_row) const {
    std::int32_t r = bottom_up ? height - 1 - picture_row : picture_row;
    return data + static_cast<std::size_t>(r) * stride;
  }
};

class Rgb24Decompressor : public Codec {
 public:
  // Accepts the inputs ReadsInput accepts, to 24-bit uncompressed RGB of the same width and
  // height (bottom-up for a positive output height, top-down for a negative one).
  std::int32_t DecompressQuery(const BitmapInfoHeader& in, const BitmapInfoHeader* out) override;
  // The default output is bottom-up.
  std::int32_t DecompressGetFormat(const BitmapInfoHeader& in, BitmapInfoHeader* out) override;
  std::int32_t DecompressBegin(const BitmapInfoHeader& in, const BitmapInfoHeader& out) override;
  // The formats must describe the stream that was begun (same code, width and height); otherwise
  // ICERR_BADFORMAT, and ICERR_ERROR when no stream was begun.
  std::int32_t Decompress(std::uint32_t flags, const BitmapInfoHeader& in,
                          std::span<const std::uint8_t> input, const BitmapInfoHeader& out,
                          std::span<std::uint8_t> output) override;
  std::int32_t DecompressEnd() override;

 protected:
  using Codec::Codec;

  // Whether this codec reads `in`; its size is already known to be usable.
  virtual bool ReadsInput(const BitmapInfoHeader& in) const = 0;
  // Called when a stream begins, after the formats were accepted: room for per-stream resources.
  virtual std::int32_t PrepareStream(const BitmapInfoHeader& in) = 0;
  // Decodes one frame of the begun stream. `target` has room for the whole picture.
  virtual std::int32_t DecodeFrame(const BitmapInfoHeader& in, std::span<const std::uint8_t> input,
                                   const Rgb24Target& target) = 0;

 private:
  bool begun_ = false;
  BitmapInfoHeader stream_in_;
  BitmapInfoHeader stream_out_;
};

}  // namespace vidane::vfw
