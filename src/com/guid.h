// 128-bit class and interface identifiers with the braced text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vidane::com {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};

  friend bool operator==(const Guid&, const Guid&) = default;
  bool IsNull() const { return *this == Guid{}; }
};
static_assert(sizeof(Guid) == 16);

using IID = Guid;
using CLSID = Guid;

// Parses the braced form (letters in either case). Returns nothing for any other text.
std::optional<Guid> ParseGuid(std::string_view text);
// Formats in the braced form with upper-case hex digits.
std::string FormatGuid(const Guid& g);

// Compile-time literal: GuidLiteral("{A7F20C93-3E5B-4D18-B6C7-0E9D4F82A351}").
consteval std::uint8_t HexDigitValue(char c) {
  return static_cast<std::uint8_t>(c >= '0' && c <= '9'   ? c - '0'
                                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                          : throw "bad hex digit in guid");
}
consteval std::uint64_t HexValue(const char* s, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v * 16 + HexDigitValue(s[i]);
  return v;
}
template <std::size_t N>
consteval Guid GuidLiteral(const char (&s)[N]) {
  static_assert(N == 39, "a guid literal is braced: {8-4-4-4-12}");
  Guid g;
  g.data1 = static_cast<std::uint32_t>(HexValue(s + 1, 8));
  g.data2 = static_cast<std::uint16_t>(HexValue(s + 10, 4));
  g.data3 = static_cast<std::uint16_t>(HexValue(s + 15, 4));
  g.data4[0] = static_cast<std::uint8_t>(HexValue(s + 20, 2));
  g.data4[1] = static_cast<std::uint8_t>(HexValue(s + 22, 2));
  for (int i = 0; i < 6; ++i)
    g.data4[2 + i] = static_cast<std::uint8_t>(HexValue(s + 25 + 2 * i, 2));
  return g;
}

struct GuidHash {
  std::size_t operator()(const Guid& g) const noexcept;
};

}  // namespace vidane::com
