// Four-character codes: the tags of RIFF chunks and lists, stream types and codec names, stored as
// the 32-bit little-endian value of their four bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vidane::avi {

using FourCC = std::uint32_t;

constexpr FourCC MakeFourCC(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24;
}
constexpr FourCC MakeFourCC(const char (&s)[5]) { return MakeFourCC(s[0], s[1], s[2], s[3]); }

// The code as text, with bytes outside printable ASCII shown as '?' (for messages).
inline std::string FourCCToString(FourCC code) {
  std::string s(4, '?');
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((code >> (8 * i)) & 0xFF);
    if (c >= 0x20 && c < 0x7F) s[static_cast<std::size_t>(i)] = c;
  }
  return s;
}

// Chunks that belong to a stream are named by two decimal digits of the stream's number followed
// by two letters ("00db", "01wb", "ix00"; for index chunks the letters come first).
inline constexpr unsigned kMaxStreams = 100;

constexpr FourCC StreamChunkId(unsigned stream, char a, char b) {
  return MakeFourCC(static_cast<char>('0' + stream / 10), static_cast<char>('0' + stream % 10), a,
                    b);
}
constexpr FourCC StandardIndexId(unsigned stream) {
  return MakeFourCC('i', 'x', static_cast<char>('0' + stream / 10),
                    static_cast<char>('0' + stream % 10));
}

// The stream number of a data chunk's code ("01wb" -> 1), or nothing when the code does not start
// with two digits.
constexpr std::optional<unsigned> StreamOfChunk(FourCC id) {
  unsigned d0 = id & 0xFF, d1 = (id >> 8) & 0xFF;
  if (d0 < '0' || d0 > '9' || d1 < '0' || d1 > '9') return std::nullopt;
  return (d0 - '0') * 10 + (d1 - '0');
}
constexpr bool IsStandardIndexId(FourCC id) { return (id & 0xFFFF) == (MakeFourCC("ix00") & 0xFFFF); }

}  // namespace vidane::avi
