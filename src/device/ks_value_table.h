// Value conversions between the client side of a camera control and the driver side.
//
// The control value table maps a client value 0..255 to the driver's value of the exposure-like
// control (type 8): eleven bands of 21 entries and a last band of 25, from 10000 down to 33. The
// reverse lookup knows the eleven band values and answers 126 for anything else.
//
// Scaled values carry 0..255 on the client side and 1..10000 on the driver side; every client
// value survives a trip to the driver and back.
//
// Plain constants and pure functions: any thread.
#pragma once

#include <array>
#include <cstdint>

namespace vidane::device {

inline constexpr std::size_t kControlValueCount = 256;

// The table, built at compile time: it never changes.
constexpr std::array<std::int16_t, kControlValueCount> MakeControlValueTable() {
  constexpr std::int16_t kBands[] = {10000, 5000, 2500, 1000, 500, 250, 120, 100, 60, 50, 40, 33};
  std::array<std::int16_t, kControlValueCount> table{};
  for (std::size_t i = 0; i < kControlValueCount; ++i) {
    const std::size_t band = i / 21 < 11 ? i / 21 : 11;
    table[i] = kBands[band];
  }
  return table;
}
inline constexpr std::array<std::int16_t, kControlValueCount> kControlValueTable =
    MakeControlValueTable();

// The client value of a driver value read back: 33 → 255, 40 → 210, 50 → 189, 60 → 168,
// 100 → 147, 250 → 105, 500 → 84, 1000 → 63, 2500 → 42, 5000 → 21, 10000 → 0, else 126.
std::uint32_t ControlValueIndex(std::uint32_t driver_value);

// Client 0..255 to driver 1..10000: the integer part of value × (1/255) × 10000 in double
// precision, plus 1 below 10000 (0 → 1, 1 → 40, 128 → 5020, 255 → 10000). Values past what 32
// bits hold stay at the largest one.
std::uint32_t ScaleToCamera(std::uint32_t value);
// Driver back to client: the integer part of raw × 0.0001 × 255.
std::uint32_t ScaleFromCamera(std::uint32_t raw);

}  // namespace vidane::device
