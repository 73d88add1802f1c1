/*
 * Builds and compares the format headers compressors work with, and gives the base codec its
 * default answers. A compressor can use CompressedFormat to describe its output,
 * IsCompressedFormatOf to judge a proposed output and IsSameInputFormat to notice a frame that no
 * longer matches its begin.
 */
#include "vfw/codec.h"

#include <cstdlib>

namespace vidane::vfw {

BitmapInfoHeader CompressedFormat(const BitmapInfoHeader& in, FourCC code,
                                  std::uint32_t size_image) {
  BitmapInfoHeader h;
  h.biSize = sizeof h;
  h.biWidth = in.biWidth;
  h.biHeight = std::abs(in.biHeight);
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = code;
  h.biSizeImage = size_image;
  return h;
}

bool IsCompressedFormatOf(const BitmapInfoHeader& in, const BitmapInfoHeader& out, FourCC code) {
  // Bit depth and image size are not compared, so a header that differs only there still matches.
  // An input of 640 × -480 matches an output of 640 × 480.
  return SameFourCC(out.biCompression, code) && out.biWidth == in.biWidth &&
         std::abs(out.biHeight) == std::abs(in.biHeight);
}

bool IsSameInputFormat(const BitmapInfoHeader& frame, const BitmapInfoHeader& begun) {
  // Stricter than the output check: the height is compared with its sign, so a frame of 480 rows
  // after a begin with -480 is a different format, and the codes must match exactly, case
  // included.
  return frame.biCompression == begun.biCompression && frame.biBitCount == begun.biBitCount &&
         frame.biWidth == begun.biWidth && frame.biHeight == begun.biHeight;
}

// What a codec does not override, it does not support.

std::int32_t Codec::CompressQuery(const BitmapInfoHeader&, const BitmapInfoHeader*) {
  return ICERR_UNSUPPORTED;
}

std::int32_t Codec::CompressGetFormat(const BitmapInfoHeader&, BitmapInfoHeader*) {
  return ICERR_UNSUPPORTED;
}

std::int32_t Codec::CompressGetSize(const BitmapInfoHeader&, const BitmapInfoHeader&) {
  return ICERR_UNSUPPORTED;
}

std::int32_t Codec::CompressBegin(const BitmapInfoHeader&, const BitmapInfoHeader&) {
  return ICERR_UNSUPPORTED;
}

std::int32_t Codec::Compress(CompressParams&) { return ICERR_UNSUPPORTED; }

std::int32_t Codec::CompressEnd() { return ICERR_UNSUPPORTED; }

std::int32_t Codec::DecompressQuery(const BitmapInfoHeader&, const BitmapInfoHeader*) {
  return ICERR_UNSUPPORTED;
}

std::int32_t Codec::DecompressGetFormat(const BitmapInfoHeader&, BitmapInfoHeader*) {
  return ICERR_UNSUPPORTED;
}

std::int32_t Codec::DecompressBegin(const BitmapInfoHeader&, const BitmapInfoHeader&) {
  return ICERR_UNSUPPORTED;
}

std::int32_t Codec::Decompress(std::uint32_t, const BitmapInfoHeader&,
                               std::span<const std::uint8_t>, const BitmapInfoHeader&,
                               std::span<std::uint8_t>) {
  return ICERR_UNSUPPORTED;
}

std::int32_t Codec::DecompressEnd() { return ICERR_UNSUPPORTED; }

// Negative, so it lies outside the quality scale; callers must test for it before using the result
// as a quality.
std::int32_t Codec::GetDefaultQuality() const { return ICERR_UNSUPPORTED; }

// Zero rather than an error: a codec without settings reports an empty block, and SetState below
// likewise uses no bytes.
std::int32_t Codec::GetState(std::span<std::uint8_t>) const { return 0; }

std::int32_t Codec::SetState(std::span<const std::uint8_t>) { return 0; }

}  // namespace vidane::vfw
