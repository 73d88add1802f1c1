// Integers in byte buffers, independent of the host's byte order and of alignment:
// little-endian for everything of ours and of the clients' contract (RIFF and BMP fields, the
// transport's frames, parameter blocks, registry DWORDs, shared surface headers), and the
// big-endian 16-bit lengths of JPEG segments.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>

namespace vidane::platform {

constexpr void PutU16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void PutU32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
constexpr void PutU64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
constexpr void PutI32(std::uint8_t* at, std::int32_t v) {
  PutU32(at, static_cast<std::uint32_t>(v));
}

constexpr std::uint16_t GetU16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
constexpr std::uint32_t GetU32(const std::uint8_t* at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | at[i];
  return v;
}
constexpr std::uint64_t GetU64(const std::uint8_t* at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | at[i];
  return v;
}
constexpr std::int32_t GetI32(const std::uint8_t* at) {
  return static_cast<std::int32_t>(GetU32(at));
}

// Big-endian 16-bit values, as JPEG segment lengths are written.
constexpr void PutBigEndianU16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}
constexpr std::uint16_t GetBigEndianU16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

}  // namespace vidane::platform
