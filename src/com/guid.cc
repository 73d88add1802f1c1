/*
 * Converts identifiers between their 16-byte form and 38-character braced text, and hashes them
 * for unordered containers. Parsing checks length and punctuation first, then reads each hex field
 * at its fixed offset and gives up at the first bad digit.
 */
#include "com/guid.h"

#include <cstdio>
#include <functional>

namespace vidane::com {

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must ensure that `pos + digits` lies within `s`, as ParseGuid does with its length
// check. Each digit shifts the value by four bits: "1F" gives 1, then 1 * 16 + 15 = 31.
bool ReadHex(std::string_view s, std::size_t pos, int digits, std::uint64_t& out) {
  out = 0;
  for (int i = 0; i < digits; ++i) {
    int d = HexDigit(s[pos + i]);
    if (d < 0) return false;
    out = out * 16 + static_cast<std::uint64_t>(d);
  }
  return true;
}
}  // namespace

std::optional<Guid> ParseGuid(std::string_view s) {
  if (s.size() != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' ||
      s[19] != '-' || s[24] != '-') {
    return std::nullopt;
  }
  Guid g;
  std::uint64_t v;
  if (!ReadHex(s, 1, 8, v)) return std::nullopt;
  g.data1 = static_cast<std::uint32_t>(v);
  if (!ReadHex(s, 10, 4, v)) return std::nullopt;
  g.data2 = static_cast<std::uint16_t>(v);
  if (!ReadHex(s, 15, 4, v)) return std::nullopt;
  g.data3 = static_cast<std::uint16_t>(v);
  for (int i = 0; i < 2; ++i) {
    if (!ReadHex(s, 20 + 2 * i, 2, v)) return std::nullopt;
    g.data4[i] = static_cast<std::uint8_t>(v);
  }
  // The last pair starts at 25 + 2 * 5 = 35 and ends just before the closing brace at 37.
  for (int i = 0; i < 6; ++i) {
    if (!ReadHex(s, 25 + 2 * i, 2, v)) return std::nullopt;
    g.data4[2 + i] = static_cast<std::uint8_t>(v);
  }
  return g;
}

std::string FormatGuid(const Guid& g) {
  // The text takes 38 characters plus the terminator, 39 bytes in all.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

std::size_t GuidHash::operator()(const Guid& g) const noexcept {
  std::uint64_t a = (std::uint64_t{g.data1} << 32) | (std::uint64_t{g.data2} << 16) | g.data3;
  std::uint64_t b = 0;
  for (int i = 0; i < 8; ++i) b = (b << 8) | g.data4[i];
  // Multiplying one half first keeps identifiers with two equal halves from all cancelling to 0 in
  // the XOR.
  return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^ b);
}

}  // namespace vidane::com
