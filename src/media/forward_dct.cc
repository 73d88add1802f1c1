#include "media/forward_dct.h"

#include <cmath>
#include <cstddef>

namespace vidane::media {

namespace {

// Both passes run the same butterflies on eight lanes at once: lane j of vector k is input k of
// the j-th row (row pass, on the transposed block) or of the j-th column (column pass). Written as
// plain loops over the lanes so that the compiler can keep each vector in one register.
constexpr std::size_t kLanes = 8;
using Vector = std::int16_t[kLanes];

// A 16-bit intermediate: the low 16 bits of the value, as two's complement (C++20 defines the
// conversion as modular).
constexpr std::int16_t Wrap(std::int32_t v) { return static_cast<std::int16_t>(v); }

inline void Add(Vector& out, const Vector& a, const Vector& b) {
  for (std::size_t j = 0; j < kLanes; ++j) out[j] = Wrap(a[j] + b[j]);
}
inline void Sub(Vector& out, const Vector& a, const Vector& b) {
  for (std::size_t j = 0; j < kLanes; ++j) out[j] = Wrap(a[j] - b[j]);
}
// A product by a fixed-point constant, formed in 32 bits and shifted right by 8 (arithmetic).
inline void Multiply(Vector& out, const Vector& a, std::int32_t constant) {
  for (std::size_t j = 0; j < kLanes; ++j) out[j] = Wrap((std::int32_t{a[j]} * constant) >> 8);
}

// What the butterflies leave for the last stage, whose output k is first[k] + second[k] for
// k = 0, 1, 2, 5 and first[k] - second[k] for k = 3, 4, 6, 7.
struct LastStage {
  Vector tmp10, tmp11, tmp13, z1, z2, z4, z11, z13;
};
using Part = Vector LastStage::*;
constexpr Part kFirst[8] = {&LastStage::tmp10, &LastStage::z11, &LastStage::tmp13, &LastStage::z13,
                            &LastStage::tmp10, &LastStage::z13, &LastStage::tmp13, &LastStage::z11};
constexpr Part kSecond[8] = {&LastStage::tmp11, &LastStage::z4, &LastStage::z1, &LastStage::z2,
                             &LastStage::tmp11, &LastStage::z2, &LastStage::z1, &LastStage::z4};
constexpr bool kSubtracts[8] = {false, false, false, true, true, false, true, true};

inline void Butterflies(const Vector (&in)[8], LastStage& last) {
  Vector tmp0, tmp1, tmp2, tmp3, tmp4, tmp5, tmp6, tmp7;
  Add(tmp0, in[0], in[7]);
  Sub(tmp7, in[0], in[7]);
  Add(tmp1, in[1], in[6]);
  Sub(tmp6, in[1], in[6]);
  Add(tmp2, in[2], in[5]);
  Sub(tmp5, in[2], in[5]);
  Add(tmp3, in[3], in[4]);
  Sub(tmp4, in[3], in[4]);

  // Even part.
  Vector tmp12, sum;
  Add(last.tmp10, tmp0, tmp3);
  Sub(last.tmp13, tmp0, tmp3);
  Add(last.tmp11, tmp1, tmp2);
  Sub(tmp12, tmp1, tmp2);
  Add(sum, tmp12, last.tmp13);
  Multiply(last.z1, sum, kDctC4);

  // Odd part.
  Vector odd10, odd11, odd12, diff, z3, z5, product;
  Add(odd10, tmp4, tmp5);
  Add(odd11, tmp5, tmp6);
  Add(odd12, tmp6, tmp7);
  Sub(diff, odd10, odd12);
  Multiply(z5, diff, kDctC6);
  Multiply(product, odd10, kDctC2MinusC6);
  Add(last.z2, product, z5);
  Multiply(product, odd12, kDctC2PlusC6);
  Add(last.z4, product, z5);
  Multiply(z3, odd11, kDctC4);
  Add(last.z11, tmp7, z3);
  Sub(last.z13, tmp7, z3);
}

// Lane j of output k, formed in 32 bits.
inline std::int32_t Output(const LastStage& last, std::size_t k, std::size_t j) {
  const std::int32_t first = (last.*kFirst[k])[j];
  const std::int32_t second = (last.*kSecond[k])[j];
  return kSubtracts[k] ? first - second : first + second;
}

}  // namespace

QuantiserDivisors::QuantiserDivisors(const Quantiser& quantiser) {
  for (std::size_t index = 0; index < 64; ++index) {
    const double d = quantiser[index / 8][index % 8];
    inverse_[index] = std::nextafter(1.0 / d, 2.0);
  }
}

void ForwardDct(std::span<std::int16_t, 64> block, const QuantiserDivisors& divisors) {
  // Row pass, on the transposed block: lane j is row j.
  Vector lanes[8];
  for (std::size_t k = 0; k < 8; ++k) {
    for (std::size_t j = 0; j < kLanes; ++j) lanes[k][j] = block[8 * j + k];
  }
  LastStage last;
  Butterflies(lanes, last);
  // Row j's output k is [j][k]; the column pass takes it back with lane k as column k.
  for (std::size_t k = 0; k < 8; ++k) {
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j][k] = Wrap(Output(last, k, j));
  }
  // Column pass: lane j is column j, and output k is coefficient [k][j], divided by its entry.
  Butterflies(lanes, last);
  for (std::size_t k = 0; k < 8; ++k) {
    const double* inverse = divisors.inverses(k);
    for (std::size_t j = 0; j < kLanes; ++j) {
      const double quotient = static_cast<double>(Output(last, k, j)) * inverse[j];
      block[8 * k + j] = Wrap(static_cast<std::int32_t>(quotient));
    }
  }
}

}  // namespace vidane::media
