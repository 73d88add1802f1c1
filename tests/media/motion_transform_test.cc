// The motion detector's arithmetic: the quantiser and the sensitivity that chooses it, the exact
// division by its entries, and the forward DCT on blocks checked by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "media/forward_dct.h"
#include "media/motion_quantiser.h"

namespace vidane::media {
namespace {

using Block = std::array<std::int16_t, 64>;

Block Transformed(Block block, std::int32_t step = kDefaultQuantiserStep) {
  ForwardDct(block, QuantiserDivisors(BuildQuantiser(step)));
  return block;
}

TEST(MotionQuantiserTest, DefaultStepEntries) {
  const Quantiser q = BuildQuantiser(kDefaultQuantiserStep);
  EXPECT_EQ(q[0][0], 69);
  EXPECT_EQ(q[0][1], 39);
  EXPECT_EQ(q[1][0], 39);
  EXPECT_EQ(q[7][7], 286);
  EXPECT_EQ(q[2][5], 20 + 19 * 7);
  // The DC divisor stays whatever the step.
  EXPECT_EQ(BuildQuantiser(1)[0][0], 69);
  EXPECT_EQ(BuildQuantiser(1)[0][1], 3);
  EXPECT_EQ(BuildQuantiser(255)[7][7], 256 + 14 * 255);
}

TEST(MotionQuantiserTest, SensitivityMapsToStep) {
  struct Case {
    std::int32_t sensitivity;
    std::int32_t step;
  };
  const Case cases[] = {
      {166, 19},
      {332, 10},
      {83, 38},
      {1577, 2},
      {3154, 1},
      {6308, 1},
      {12, 255},
      {13, 243},
      {1, 255},
      {0, 19},
      {-1, 19},
      {std::numeric_limits<std::int32_t>::min(), 19},
      {std::numeric_limits<std::int32_t>::max(), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuantiserStepFor(c.sensitivity), c.step) << "sensitivity " << c.sensitivity;
  }
}

// Over the positive sensitivities; 0 and below stand for "not chosen" (the table above).
TEST(MotionQuantiserTest, StepNeverRisesWithSensitivityAndStaysInRange) {
  std::int32_t previous = kMaxQuantiserStep;
  auto check = [&previous](std::int32_t sensitivity) {
    const std::int32_t step = QuantiserStepFor(sensitivity);
    EXPECT_LE(step, previous) << "sensitivity " << sensitivity;
    EXPECT_GE(step, kMinQuantiserStep);
    EXPECT_LE(step, kMaxQuantiserStep);
    previous = step;
  };
  for (std::int64_t s = 1; s <= 10000; ++s) check(static_cast<std::int32_t>(s));
  for (std::int64_t s = 10000; s <= std::numeric_limits<std::int32_t>::max(); s = s * 3 + 1) {
    check(static_cast<std::int32_t>(s));
  }
  check(std::numeric_limits<std::int32_t>::max());
}

TEST(QuantiserDivisorsTest, MatchesTruncatingDivisionForEveryColumnOutput) {
  // A column output is the sum or difference of two 16-bit values.
  for (const std::int32_t step : {1, 2, 19, 100, 255}) {
    const Quantiser q = BuildQuantiser(step);
    const QuantiserDivisors divisors(q);
    for (const std::size_t index : {0u, 1u, 2u, 9u, 17u, 36u, 63u}) {
      const std::int32_t d = q[index / 8][index % 8];
      for (std::int32_t v = -65536; v <= 65536; ++v) {
        if (divisors.Divide(v, index) != v / d) {
          FAIL() << v << " / " << d << " gave " << divisors.Divide(v, index);
        }
      }
    }
  }
}

TEST(ForwardDctTest, ConstantBlockGivesOnlyTheDcTerm) {
  struct Case {
    std::int16_t sample;
    std::int16_t dc;
  };
  // DC = 64 x sample / 69, truncated towards zero.
  const Case cases[] = {{0, 0}, {10, 9}, {-10, -9}, {127, 117}, {-128, -118}, {2, 1}};
  for (const Case& c : cases) {
    Block block;
    block.fill(c.sample);
    const Block out = Transformed(block);
    EXPECT_EQ(out[0], c.dc) << "sample " << c.sample;
    for (std::size_t k = 1; k < 64; ++k)
      EXPECT_EQ(out[k], 0) << "sample " << c.sample << " k " << k;
  }
}

TEST(ForwardDctTest, IntermediatesWrapAtSixteenBits) {
  // Each row sums to 8 x 5000 = 40000, which wraps to -25536. The column pass doubles that twice
  // (-51072 wraps to 14464, then 28928) and forms 28928 + 28928 = 57856 in 32 bits: 57856 / 69.
  Block block;
  block.fill(5000);
  const Block out = Transformed(block);
  EXPECT_EQ(out[0], 838);
  for (std::size_t k = 1; k < 64; ++k) EXPECT_EQ(out[k], 0) << "k " << k;
}

TEST(ForwardDctTest, LeftRightSplitGivesOddRowCoefficients) {
  // Left half +64, right half -64: each row's odd part gives 643, -192, 86, -25 at columns 1, 3,
  // 5, 7; the column pass multiplies by 8 and divides by 39, 77, 115 and 153.
  Block block;
  for (std::size_t k = 0; k < 64; ++k) block[k] = (k % 8) < 4 ? 64 : -64;
  const Block out = Transformed(block);
  Block expected{};
  expected[1] = 5144 / 39;   // 131
  expected[3] = -1536 / 77;  // -19, truncated towards zero
  expected[5] = 688 / 115;   // 5
  expected[7] = -200 / 153;  // -1
  EXPECT_EQ(out, expected);

  // With step 2 the same block keeps much finer steps.
  Block fine{};
  fine[1] = 5144 / 5;
  fine[3] = -1536 / 9;
  fine[5] = 688 / 13;
  fine[7] = -200 / 17;
  EXPECT_EQ(Transformed(block, 2), fine);
}

TEST(ForwardDctTest, TopBottomSplitGivesTheTransposedCoefficients) {
  // The same split turned on its side lands in column 0 with the divisors of rows 1, 3, 5, 7.
  Block block;
  for (std::size_t k = 0; k < 64; ++k) block[k] = (k / 8) < 4 ? 64 : -64;
  const Block out = Transformed(block);
  Block expected{};
  expected[8] = 5144 / 39;
  expected[24] = -1536 / 77;
  expected[40] = 688 / 115;
  expected[56] = -200 / 153;
  EXPECT_EQ(out, expected);
}


// The transform as plain scalar arithmetic, one row or column at a time, to hold the vector code
// to on blocks whose sums and products wrap everywhere.
Block ScalarReference(Block block, const Quantiser& q) {
  auto wrap = [](std::int32_t v) { return static_cast<std::int16_t>(v); };
  auto mul = [&](std::int16_t a, std::int32_t c) { return wrap((std::int32_t{a} * c) >> 8); };
  auto pass = [&](const std::int16_t* v, std::size_t stride) {
    std::int16_t d[8];
    for (std::size_t i = 0; i < 8; ++i) d[i] = v[i * stride];
    const std::int16_t t0 = wrap(d[0] + d[7]), t7 = wrap(d[0] - d[7]);
    const std::int16_t t1 = wrap(d[1] + d[6]), t6 = wrap(d[1] - d[6]);
    const std::int16_t t2 = wrap(d[2] + d[5]), t5 = wrap(d[2] - d[5]);
    const std::int16_t t3 = wrap(d[3] + d[4]), t4 = wrap(d[3] - d[4]);
    const std::int16_t t10 = wrap(t0 + t3), t13 = wrap(t0 - t3), t11 = wrap(t1 + t2),
                       t12 = wrap(t1 - t2);
    const std::int16_t z1 = mul(wrap(t12 + t13), kDctC4);
    const std::int16_t o10 = wrap(t4 + t5), o11 = wrap(t5 + t6), o12 = wrap(t6 + t7);
    const std::int16_t z5 = mul(wrap(o10 - o12), kDctC6);
    const std::int16_t z2 = wrap(mul(o10, kDctC2MinusC6) + z5);
    const std::int16_t z4 = wrap(mul(o12, kDctC2PlusC6) + z5);
    const std::int16_t z3 = mul(o11, kDctC4);
    const std::int16_t z11 = wrap(t7 + z3), z13 = wrap(t7 - z3);
    return std::array<std::int32_t, 8>{t10 + t11, z11 + z4, t13 + z1, z13 - z2,
                                       t10 - t11, z13 + z2, t13 - z1, z11 - z4};
  };
  for (std::size_t r = 0; r < 8; ++r) {
    const auto out = pass(&block[8 * r], 1);
    for (std::size_t k = 0; k < 8; ++k) block[8 * r + k] = wrap(out[k]);
  }
  for (std::size_t c = 0; c < 8; ++c) {
    const auto out = pass(&block[c], 8);
    for (std::size_t k = 0; k < 8; ++k) block[8 * k + c] = wrap(out[k] / q[k][c]);
  }
  return block;
}

TEST(ForwardDctTest, MatchesScalarArithmeticOnWrappingBlocks) {
  std::uint32_t x = 12345;
  auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  for (std::int32_t step : {1, kDefaultQuantiserStep, 255}) {
    const Quantiser q = BuildQuantiser(step);
    const QuantiserDivisors divisors(q);
    for (int n = 0; n < 500; ++n) {
      // Full 16-bit samples half of the time (every sum wraps), camera-like ones otherwise.
      Block block;
      for (auto& v : block)
        v = static_cast<std::int16_t>(n % 2 ? next() & 0xFFFF : (next() & 0xFF) - 128);
      const Block expected = ScalarReference(block, q);
      EXPECT_EQ(Transformed(block, step), expected) << "step " << step << " block " << n;
      // The low rows alone, from the same block given column by column.
      Block columns;
      for (std::size_t r = 0; r < 8; ++r)
        for (std::size_t c = 0; c < 8; ++c) columns[8 * c + r] = block[8 * r + c];
      std::array<std::int16_t, kLowRowCoefficients> low;
      ForwardDctLowRows(columns, divisors, low);
      for (std::size_t k = 0; k < kLowRowCoefficients; ++k)
        ASSERT_EQ(low[k], expected[k]) << "step " << step << " block " << n << " k " << k;
    }
  }
}

}  // namespace
}  // namespace vidane::media
