#include "media/forward_dct.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vidane::media {

namespace {

// Both passes run the same butterflies on eight lanes at once: lane j of vector k is input k of
// the j-th row (row pass) or of the j-th column (column pass). The vectors are the compiler's
// vector types, so that each one lives in one register whatever the optimisation level. Sums and
// differences are taken on unsigned lanes, whose wrapping is defined; they are the 16-bit two's
// complement wrap bit for bit.
using Vector = std::uint16_t __attribute__((vector_size(16)));
using SignedVector = std::int16_t __attribute__((vector_size(16)));
using WideVector = std::int32_t __attribute__((vector_size(32)));
using RealVector = double __attribute__((vector_size(64)));

// A product by a fixed-point constant, formed in 32 bits and shifted right by 8 (arithmetic), kept
// as its low 16 bits: bits 8 to 23 of the product.
inline Vector Multiply(Vector a, std::int32_t constant) {
#if defined(__SSE2__)
  // The low and high halves of the 16 x 16-bit products, joined: x86 has no 32-bit lane product
  // before SSE4.1, and widening first would cost four times the instructions.
  const __m128i c = _mm_set1_epi16(static_cast<std::int16_t>(constant));  // all below 2^15
  const __m128i low = _mm_mullo_epi16(__m128i(a), c);
  const __m128i high = _mm_mulhi_epi16(__m128i(a), c);
  return Vector(_mm_or_si128(_mm_srli_epi16(low, 8), _mm_slli_epi16(high, 8)));
#else
  const WideVector wide = __builtin_convertvector(SignedVector(a), WideVector) * constant;
  return Vector(__builtin_convertvector(wide >> 8, SignedVector));
#endif
}

inline WideVector Widen(Vector a) { return __builtin_convertvector(SignedVector(a), WideVector); }

// What the butterflies leave for the last stage, whose output k is first[k] + second[k] for
// k = 0, 1, 2, 5 and first[k] - second[k] for k = 3, 4, 6, 7.
struct LastStage {
  Vector tmp10, tmp11, tmp13, z1, z2, z4, z11, z13;
};

inline LastStage Butterflies(const Vector (&in)[8]) {
  const Vector tmp0 = in[0] + in[7], tmp7 = in[0] - in[7];
  const Vector tmp1 = in[1] + in[6], tmp6 = in[1] - in[6];
  const Vector tmp2 = in[2] + in[5], tmp5 = in[2] - in[5];
  const Vector tmp3 = in[3] + in[4], tmp4 = in[3] - in[4];
  LastStage last;

  // Even part.
  last.tmp10 = tmp0 + tmp3;
  last.tmp13 = tmp0 - tmp3;
  last.tmp11 = tmp1 + tmp2;
  const Vector tmp12 = tmp1 - tmp2;
  last.z1 = Multiply(tmp12 + last.tmp13, kDctC4);

  // Odd part.
  const Vector odd10 = tmp4 + tmp5, odd11 = tmp5 + tmp6, odd12 = tmp6 + tmp7;
  const Vector z5 = Multiply(odd10 - odd12, kDctC6);
  last.z2 = Multiply(odd10, kDctC2MinusC6) + z5;
  last.z4 = Multiply(odd12, kDctC2PlusC6) + z5;
  const Vector z3 = Multiply(odd11, kDctC4);
  last.z11 = tmp7 + z3;
  last.z13 = tmp7 - z3;
  return last;
}

// Output k of the row pass, wrapped to 16 bits.
inline Vector RowOutput(const LastStage& s, std::size_t k) {
  switch (k) {
    case 0: return s.tmp10 + s.tmp11;
    case 1: return s.z11 + s.z4;
    case 2: return s.tmp13 + s.z1;
    case 3: return s.z13 - s.z2;
    case 4: return s.tmp10 - s.tmp11;
    case 5: return s.z13 + s.z2;
    case 6: return s.tmp13 - s.z1;
    default: return s.z11 - s.z4;
  }
}

// Output k of the column pass, formed in 32 bits.
inline WideVector ColumnOutput(const LastStage& s, std::size_t k) {
  switch (k) {
    case 0: return Widen(s.tmp10) + Widen(s.tmp11);
    case 1: return Widen(s.z11) + Widen(s.z4);
    case 2: return Widen(s.tmp13) + Widen(s.z1);
    case 3: return Widen(s.z13) - Widen(s.z2);
    case 4: return Widen(s.tmp10) - Widen(s.tmp11);
    case 5: return Widen(s.z13) + Widen(s.z2);
    case 6: return Widen(s.tmp13) - Widen(s.z1);
    default: return Widen(s.z11) - Widen(s.z4);
  }
}

// Interleaves of two vectors' lanes, in pairs of 16, 32 and 64 bits.
inline Vector Low16(Vector a, Vector b) { return __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
inline Vector High16(Vector a, Vector b) { return __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15); }
inline Vector Low32(Vector a, Vector b) { return __builtin_shufflevector(a, b, 0, 1, 8, 9, 2, 3, 10, 11); }
inline Vector High32(Vector a, Vector b) { return __builtin_shufflevector(a, b, 4, 5, 12, 13, 6, 7, 14, 15); }
inline Vector Low64(Vector a, Vector b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11); }
inline Vector High64(Vector a, Vector b) { return __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15); }

// out[j] lane k = in[k] lane j.
inline void Transpose(const Vector (&in)[8], Vector (&out)[8]) {
  const Vector a0 = Low16(in[0], in[1]), a1 = High16(in[0], in[1]);
  const Vector a2 = Low16(in[2], in[3]), a3 = High16(in[2], in[3]);
  const Vector a4 = Low16(in[4], in[5]), a5 = High16(in[4], in[5]);
  const Vector a6 = Low16(in[6], in[7]), a7 = High16(in[6], in[7]);
  const Vector b0 = Low32(a0, a2), b1 = High32(a0, a2), b2 = Low32(a1, a3), b3 = High32(a1, a3);
  const Vector b4 = Low32(a4, a6), b5 = High32(a4, a6), b6 = Low32(a5, a7), b7 = High32(a5, a7);
  out[0] = Low64(b0, b4);
  out[1] = High64(b0, b4);
  out[2] = Low64(b1, b5);
  out[3] = High64(b1, b5);
  out[4] = Low64(b2, b6);
  out[5] = High64(b2, b6);
  out[6] = Low64(b3, b7);
  out[7] = High64(b3, b7);
}

inline void Load(const std::int16_t* values, Vector (&out)[8]) {
  std::memcpy(out, values, sizeof out);
}

// The transform of the block whose column k is `columns[k]` (lane j: row j), with the column pass
// limited to the first `kRows` coefficient rows, written row-major to `out`.
template <std::size_t kRows>
void Transform(const Vector (&columns)[8], const QuantiserDivisors& divisors, std::int16_t* out) {
  // Row pass: lane j is row j, and output k is row j's coefficient k.
  const LastStage rows = Butterflies(columns);
  Vector outputs[8];
  for (std::size_t k = 0; k < 8; ++k) outputs[k] = RowOutput(rows, k);
  // The column pass takes them back with lane k as column k.
  Vector lanes[8];
  Transpose(outputs, lanes);
  // Column pass: lane j is column j, and output k is coefficient [k][j], divided by its entry.
  const LastStage cols = Butterflies(lanes);
  for (std::size_t k = 0; k < kRows; ++k) {
    RealVector inverse;
    std::memcpy(&inverse, divisors.inverses(k), sizeof inverse);
    const RealVector quotient = __builtin_convertvector(ColumnOutput(cols, k), RealVector) * inverse;
    const SignedVector wrapped =
        __builtin_convertvector(__builtin_convertvector(quotient, WideVector), SignedVector);
    std::memcpy(out + 8 * k, &wrapped, sizeof wrapped);
  }
}

}  // namespace

QuantiserDivisors::QuantiserDivisors(const Quantiser& quantiser) {
  for (std::size_t index = 0; index < 64; ++index) {
    const double d = quantiser[index / 8][index % 8];
    inverse_[index] = std::nextafter(1.0 / d, 2.0);
  }
}

void ForwardDct(std::span<std::int16_t, 64> block, const QuantiserDivisors& divisors) {
  Vector rows[8], columns[8];
  Load(block.data(), rows);
  Transpose(rows, columns);
  Transform<8>(columns, divisors, block.data());
}

void ForwardDctLowRows(std::span<const std::int16_t, 64> columns,
                       const QuantiserDivisors& divisors,
                       std::span<std::int16_t, kLowRowCoefficients> out) {
  Vector lanes[8];
  Load(columns.data(), lanes);
  Transform<kLowRowCoefficients / 8>(lanes, divisors, out.data());
}

}  // namespace vidane::media
