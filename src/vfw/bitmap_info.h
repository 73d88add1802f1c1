// The four-character codes that name formats and codecs, the arithmetic of 24-bit RGB images and
// the headers that describe them to the codecs.
// Plain values: any thread may use them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/bitmap_info_header.h"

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

// The frame format header the codecs take and give is the platform's 40-byte bitmap header.
using platform::BitmapInfoHeader;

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

// The header of a 24-bit RGB image of width × height (the height keeps its sign): 40 bytes, 1
// plane, no compression, image size filled in, resolution and colour-table fields 0.
BitmapInfoHeader Rgb24Header(std::int32_t width, std::int32_t height);

// Width and height within 1..kMaxDimension (the height by magnitude; its sign is free).
bool HasUsableSize(const BitmapInfoHeader& h);

}  // namespace vidane::vfw
