#include "vfw/codec.h"

namespace vidane::vfw {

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

std::int32_t Codec::GetDefaultQuality() const { return ICERR_UNSUPPORTED; }

std::int32_t Codec::GetState(std::span<std::uint8_t>) const { return 0; }

std::int32_t Codec::SetState(std::span<const std::uint8_t>) { return 0; }

}  // namespace vidane::vfw
