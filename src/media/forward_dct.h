// The motion detector's forward DCT of one 8 x 8 block: the fast integer DCT of Arai, Agui and
// Nakajima with 8-bit fixed-point constants, quantised.
//
// The 64 samples are transformed in place, row-major: first each row, then each column. Every
// intermediate value is a 16-bit signed integer that wraps round (two's complement) when a sum
// leaves its range; each product by a constant is formed in 32 bits and shifted right by 8
// (arithmetic). The row pass stores its outputs as 16-bit values. The column pass forms each
// output in 32 bits, divides it by the quantiser entry of its place with the quotient truncated
// towards zero, and stores the quotient as a 16-bit value.
//
// Threads: pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "media/motion_quantiser.h"

namespace vidane::media {

// Fixed-point constants (value x 256): 0.382683433, 0.541196100, 0.707106781, 1.306562965.
inline constexpr std::int32_t kDctC6 = 98;
inline constexpr std::int32_t kDctC2MinusC6 = 139;
inline constexpr std::int32_t kDctC4 = 181;
inline constexpr std::int32_t kDctC2PlusC6 = 334;

// Division by the quantiser's entries as a multiplication, so that the eight divisions of a row
// of coefficients run side by side: the quotients are exactly those of `/` (truncated towards
// zero) for every dividend a column output can take (|value| <= 2^16; the tests check them all).
// Why it is exact: the inverse is 1/d rounded up, so a multiple of d never falls below its
// quotient, and any other dividend stays at least 1/d (at least 2^-12) below the next whole number
// while the product's error is below 2^-30.
class QuantiserDivisors {
 public:
  QuantiserDivisors() = default;
  explicit QuantiserDivisors(const Quantiser& quantiser);
  // value / entry [index / 8][index % 8], truncated towards zero.
  std::int32_t Divide(std::int32_t value, std::size_t index) const {
    return static_cast<std::int32_t>(static_cast<double>(value) * inverse_[index]);
  }
  // The inverses of row k's eight entries.
  const double* inverses(std::size_t row) const { return inverse_ + 8 * row; }

 private:
  double inverse_[64] = {};
};

// Transforms and quantises `block` (64 samples, row-major) in place.
void ForwardDct(std::span<std::int16_t, 64> block, const QuantiserDivisors& divisors);

// The first two rows (16 coefficients, row-major) of what ForwardDct gives for a block, bit for bit,
// without forming the other six: all a comparison of low frequencies needs. The block comes column
// by column (`columns[8 * c + r]` is the sample of row r, column c), the order in which the
// transform's first pass takes it.
inline constexpr std::size_t kLowRowCoefficients = 16;
void ForwardDctLowRows(std::span<const std::int16_t, 64> columns,
                       const QuantiserDivisors& divisors,
                       std::span<std::int16_t, kLowRowCoefficients> out);

}  // namespace vidane::media
