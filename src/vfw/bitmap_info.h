// The 40-byte bitmap information header that describes a video frame format to the codecs, the
// four-character codes that name formats and codecs, and the arithmetic of 24-bit RGB images.
// Plain values: any thread may use them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vidane::vfw {

// Four-character code: the four letters in memory order, read as a little-endian 32-bit value.
using FourCC = std::uint32_t;

constexpr FourCC MakeFourCC(char a, char b, char c, char d) {
  return static_cast<FourCC>(static_cast<std::uint8_t>(a)) |
         static_cast<FourCC>(static_cast<std::uint8_t>(b)) << 8 |
         static_cast<FourCC>(static_cast<std::uint8_t>(c)) << 16 |
         static_cast<FourCC>(static_cast<std::uint8_t>(d)) << 24;
}

// The code as text for messages: its four letters, or its value in hex when they are not all
// printable ("MJPG", "0x00000000").
std::string FourCCText(FourCC code);

// Codes compare without regard to the case of their letters ("mjpg" names the same codec as
// "MJPG"); other bytes must be equal.
bool SameFourCC(FourCC a, FourCC b);

inline constexpr FourCC kCompressionRgb = 0;  // uncompressed RGB (BI_RGB)
inline constexpr FourCC kFourCCMjpg = MakeFourCC('M', 'J', 'P', 'G');
inline constexpr FourCC kFourCCYuy2 = MakeFourCC('Y', 'U', 'Y', '2');
inline constexpr FourCC kFourCCYuyv = MakeFourCC('Y', 'U', 'Y', 'V');
inline constexpr FourCC kFourCCUyvy = MakeFourCC('U', 'Y', 'V', 'Y');
inline constexpr FourCC kFourCCI420 = MakeFourCC('I', '4', '2', '0');
inline constexpr FourCC kFourCCIyuv = MakeFourCC('I', 'Y', 'U', 'V');
inline constexpr FourCC kFourCCNv12 = MakeFourCC('N', 'V', '1', '2');

// Frame format header, laid out byte for byte as it travels in format blocks and files: 40 bytes,
// little-endian, no padding. A positive height means the rows are stored bottom-up (the first row
// in memory is the bottom row), a negative one top-down; the sign only matters for RGB formats.
struct BitmapInfoHeader {
  std::uint32_t size = 40;  // of this header in bytes
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t planes = 1;
  std::uint16_t bit_count = 0;
  FourCC compression = kCompressionRgb;
  std::uint32_t size_image = 0;  // bytes of one image; may be 0 for uncompressed RGB
  std::int32_t x_pels_per_meter = 0;
  std::int32_t y_pels_per_meter = 0;
  std::uint32_t clr_used = 0;
  std::uint32_t clr_important = 0;

  friend bool operator==(const BitmapInfoHeader&, const BitmapInfoHeader&) = default;
};

static_assert(std::endian::native == std::endian::little, "formats are stored little-endian");
static_assert(sizeof(BitmapInfoHeader) == 40);
static_assert(offsetof(BitmapInfoHeader, size) == 0);
static_assert(offsetof(BitmapInfoHeader, width) == 4);
static_assert(offsetof(BitmapInfoHeader, height) == 8);
static_assert(offsetof(BitmapInfoHeader, planes) == 12);
static_assert(offsetof(BitmapInfoHeader, bit_count) == 14);
static_assert(offsetof(BitmapInfoHeader, compression) == 16);
static_assert(offsetof(BitmapInfoHeader, size_image) == 20);
static_assert(offsetof(BitmapInfoHeader, x_pels_per_meter) == 24);
static_assert(offsetof(BitmapInfoHeader, y_pels_per_meter) == 28);
static_assert(offsetof(BitmapInfoHeader, clr_used) == 32);
static_assert(offsetof(BitmapInfoHeader, clr_important) == 36);

// The largest width or height the codecs accept; it keeps every image size within 32 bits.
inline constexpr std::int32_t kMaxDimension = 16384;

// Bytes of one row of an uncompressed image: width × bits rounded up to whole 32-bit words.
constexpr std::uint32_t DibStride(std::int32_t width, int bit_count) {
  return static_cast<std::uint32_t>(((static_cast<std::int64_t>(width) * bit_count + 31) & ~31) /
                                    8);
}

// 24-bit RGB rows: blue, green, red per pixel, padded to 4 bytes.
constexpr std::uint32_t Rgb24Stride(std::int32_t width) { return DibStride(width, 24); }

// Bytes of a 24-bit RGB image; the sign of the height does not matter.
constexpr std::uint32_t Rgb24ImageSize(std::int32_t width, std::int32_t height) {
  return Rgb24Stride(width) * static_cast<std::uint32_t>(height < 0 ? -height : height);
}

// The header of a 24-bit RGB image of width × height (the height keeps its sign): 1 plane, no
// compression, image size filled in, resolution and colour-table fields 0.
BitmapInfoHeader Rgb24Header(std::int32_t width, std::int32_t height);

// Width and height within 1..kMaxDimension (the height by magnitude; its sign is free).
bool HasUsableSize(const BitmapInfoHeader& h);

}  // namespace vidane::vfw
