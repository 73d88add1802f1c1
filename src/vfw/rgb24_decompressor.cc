/*
 * Format checks and the begin, frame, end sequence for codecs that decode to 24-bit RGB.
 * DecompressQuery is the shared gate: the format query and the begin call both pass through it,
 * and it asks the derived codec through ReadsInput. A successful begin keeps copies of both
 * headers, and a frame must agree with them before DecodeFrame gets its target.
 */
#include "vfw/rgb24_decompressor.h"

#include <cstdlib>

namespace vidane::vfw {
namespace {

// Heights are compared without their sign, so a frame header that changes from 480 to -480 still
// belongs to the stream.
bool SameStream(const BitmapInfoHeader& a, const BitmapInfoHeader& b) {
  return SameFourCC(a.biCompression, b.biCompression) && a.biWidth == b.biWidth &&
         std::abs(a.biHeight) == std::abs(b.biHeight);
}

}  // namespace

std::int32_t Rgb24Decompressor::DecompressQuery(const BitmapInfoHeader& in,
                                                const BitmapInfoHeader* out) {
  if (!HasUsableSize(in) || !ReadsInput(in)) return ICERR_BADFORMAT;
  if (out == nullptr) return ICERR_OK;
  if (out->biCompression != kCompressionRgb || out->biBitCount != 24) return ICERR_BADFORMAT;
  if (out->biWidth != in.biWidth || std::abs(out->biHeight) != std::abs(in.biHeight)) {
    return ICERR_BADFORMAT;
  }
  return ICERR_OK;
}

std::int32_t Rgb24Decompressor::DecompressGetFormat(const BitmapInfoHeader& in,
                                                    BitmapInfoHeader* out) {
  if (std::int32_t r = DecompressQuery(in, nullptr); r != ICERR_OK) return r;
  if (out == nullptr) return sizeof(BitmapInfoHeader);
  *out = Rgb24Header(in.biWidth, std::abs(in.biHeight));
  return ICERR_OK;
}

std::int32_t Rgb24Decompressor::DecompressBegin(const BitmapInfoHeader& in,
                                                const BitmapInfoHeader& out) {
  if (mode() == CodecMode::kQuery) return ICERR_UNSUPPORTED;
  if (std::int32_t r = DecompressQuery(in, &out); r != ICERR_OK) return r;
  // From here a failing PrepareStream leaves no stream running, even if one was before; a begin
  // refused above leaves the earlier stream usable.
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
  // The output height must match with its sign, since that sign sets the row order of the target
  // built below.
  if (!SameStream(in, stream_in_) || out.biWidth != stream_out_.biWidth ||
      out.biHeight != stream_out_.biHeight || out.biBitCount != 24 ||
      out.biCompression != kCompressionRgb) {
    return ICERR_BADFORMAT;
  }
  if (output.size() < Rgb24ImageSize(out.biWidth, out.biHeight)) return ICERR_BADSIZE;
  Rgb24Target target{output.data(), Rgb24Stride(out.biWidth), out.biWidth, std::abs(out.biHeight),
                     out.biHeight > 0};
  return DecodeFrame(in, input, target);
}

std::int32_t Rgb24Decompressor::DecompressEnd() {
  begun_ = false;
  return ICERR_OK;
}

}  // namespace vidane::vfw
