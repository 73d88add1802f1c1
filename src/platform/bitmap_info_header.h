// The 40-byte bitmap information header: the frame format that media types carry, the codecs take
// and give, BMP files and client format records hold. Laid out byte for byte as it travels:
// little-endian, packed, the field names its files and format blocks use. Every field starts at 0,
// as in a zeroed format block; a complete header has biSize 40 and biPlanes 1.
// A positive height means the rows are stored bottom-up (the first row in memory is the bottom
// row), a negative one top-down; the sign only matters for uncompressed formats.
// Plain value: any thread may use it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace vidane::platform {

static_assert(std::endian::native == std::endian::little, "bitmap headers are little-endian");

#pragma pack(push, 1)

struct BitmapInfoHeader {
  std::uint32_t biSize = 0;  // of this header in bytes
  std::int32_t biWidth = 0;
  std::int32_t biHeight = 0;
  std::uint16_t biPlanes = 0;
  std::uint16_t biBitCount = 0;
  std::uint32_t biCompression = 0;  // a four-character code, or 0 for uncompressed RGB
  std::uint32_t biSizeImage = 0;    // bytes of one image; may be 0 for uncompressed RGB
  std::int32_t biXPelsPerMeter = 0;
  std::int32_t biYPelsPerMeter = 0;
  std::uint32_t biClrUsed = 0;
  std::uint32_t biClrImportant = 0;

  friend bool operator==(const BitmapInfoHeader&, const BitmapInfoHeader&) = default;
};

#pragma pack(pop)

static_assert(sizeof(BitmapInfoHeader) == 40);
static_assert(offsetof(BitmapInfoHeader, biWidth) == 4);
static_assert(offsetof(BitmapInfoHeader, biHeight) == 8);
static_assert(offsetof(BitmapInfoHeader, biPlanes) == 12);
static_assert(offsetof(BitmapInfoHeader, biBitCount) == 14);
static_assert(offsetof(BitmapInfoHeader, biCompression) == 16);
static_assert(offsetof(BitmapInfoHeader, biSizeImage) == 20);
static_assert(offsetof(BitmapInfoHeader, biXPelsPerMeter) == 24);
static_assert(offsetof(BitmapInfoHeader, biYPelsPerMeter) == 28);
static_assert(offsetof(BitmapInfoHeader, biClrUsed) == 32);
static_assert(offsetof(BitmapInfoHeader, biClrImportant) == 36);

}  // namespace vidane::platform
