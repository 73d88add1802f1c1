// The 40-byte bitmap information header: the frame format that video formats, stills and BMP
// files carry, laid out byte for byte as it travels: little-endian, packed, the field names BMP
// files and format blocks use. Every field starts at 0, as in a zeroed format block; a complete
// header has biSize 40 and biPlanes 1. A positive height means the rows are stored bottom-up (the
// first row in memory is the bottom row), a negative one top-down; the sign only matters for
// uncompressed formats. Plain value: any thread may use it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace vidane::protocol {

static_assert(std::endian::native == std::endian::little, "bitmap headers are little-endian");

#pragma pack(push, 1)

struct BitmapHeader {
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

  friend bool operator==(const BitmapHeader&, const BitmapHeader&) = default;
};

#pragma pack(pop)

static_assert(sizeof(BitmapHeader) == 40);
static_assert(offsetof(BitmapHeader, biWidth) == 4);
static_assert(offsetof(BitmapHeader, biHeight) == 8);
static_assert(offsetof(BitmapHeader, biPlanes) == 12);
static_assert(offsetof(BitmapHeader, biBitCount) == 14);
static_assert(offsetof(BitmapHeader, biCompression) == 16);
static_assert(offsetof(BitmapHeader, biSizeImage) == 20);
static_assert(offsetof(BitmapHeader, biXPelsPerMeter) == 24);
static_assert(offsetof(BitmapHeader, biYPelsPerMeter) == 28);
static_assert(offsetof(BitmapHeader, biClrUsed) == 32);
static_assert(offsetof(BitmapHeader, biClrImportant) == 36);

}  // namespace vidane::protocol
