#include "vfw/rgb24_decompressor.h"

#include <cstdlib>

namespace vidane::vfw {
namespace {

bool SameStream(const BitmapInfoHeader& a, const BitmapInfoHeader& b) {
  return SameFourCC(a.compression, b.compression) && a.width == b.width &&
         std::abs(a.height) == std::abs(b.height);
}

}  // namespace

std::int32_t Rgb24Decompressor::DecompressQuery(const BitmapInfoHeader& in,
                                                const BitmapInfoHeader* out) {
  if (!HasUsableSize(in) || !ReadsInput(in)) return ICERR_BADFORMAT;
  if (out == nullptr) return ICERR_OK;
  if (out->compression != kCompressionRgb || out->bit_count != 24) return ICERR_BADFORMAT;
  if (out->width != in.width || std::abs(out->height) != std::abs(in.height)) {
    return ICERR_BADFORMAT;
  }
  return ICERR_OK;
}

std::int32_t Rgb24Decompressor::DecompressGetFormat(const BitmapInfoHeader& in,
                                                    BitmapInfoHeader* out) {
  if (std::int32_t r = DecompressQuery(in, nullptr); r != ICERR_OK) return r;
  if (out == nullptr) return sizeof(BitmapInfoHeader);
  *out = Rgb24Header(in.width, std::abs(in.height));
  return ICERR_OK;
}

std::int32_t Rgb24Decompressor::DecompressBegin(const BitmapInfoHeader& in,
                                                const BitmapInfoHeader& out) {
  if (mode() == CodecMode::kQuery) return ICERR_UNSUPPORTED;
  if (std::int32_t r = DecompressQuery(in, &out); r != ICERR_OK) return r;
  begun_ = false;
  if (std::int32_t r = PrepareStream(in); r != ICERR_OK) return r;
  stream_in_ = in;
  stream_out_ = out;
  begun_ = true;
  return ICERR_OK;
}

std::int32_t Rgb24Decompressor::Decompress(std::uint32_t, const BitmapInfoHeader& in,
                                           std::span<const std::uint8_t> input,
                                           const BitmapInfoHeader& out,
                                           std::span<std::uint8_t> output) {
  if (!begun_) return ICERR_ERROR;
  if (!SameStream(in, stream_in_) || out.width != stream_out_.width ||
      out.height != stream_out_.height || out.bit_count != 24 ||
      out.compression != kCompressionRgb) {
    return ICERR_BADFORMAT;
  }
  if (output.size() < Rgb24ImageSize(out.width, out.height)) return ICERR_BADSIZE;
  Rgb24Target target{output.data(), Rgb24Stride(out.width), out.width, std::abs(out.height),
                     out.height > 0};
  return DecodeFrame(in, input, target);
}

std::int32_t Rgb24Decompressor::DecompressEnd() {
  begun_ = false;
  return ICERR_OK;
}

}  // namespace vidane::vfw
