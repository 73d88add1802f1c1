// The divisors of the motion detector's DCT coefficients, and how a client's motion sensitivity
// chooses them.
//
// A quantiser with step q divides coefficient [i][j] (i the row, j the column of the 8 x 8
// coefficient block) by (q + 1) + (i + j) x q, except the DC coefficient [0][0], which is always
// divided by 69. A smaller step keeps finer detail, so more blocks count as changed.
//
// Sensitivity to step: step = 3154 / sensitivity, rounded to the nearest whole number (halves
// up) and kept within 1 to 255. The default sensitivity 166 gives step 19 (3154 = 19 x 166);
// doubling the sensitivity halves the step; over the positive values the step never rises as the
// sensitivity rises. 0 and negative values mean "not chosen" (a client that never loaded its
// preferences has 0) and give the default step 19 as well.
//
// Threads: pure functions and values; any thread.
#pragma once

#include <array>
#include <cstdint>

namespace vidane::media {

using Quantiser = std::array<std::array<std::int32_t, 8>, 8>;

inline constexpr std::int32_t kDcDivisor = 69;
inline constexpr std::int32_t kDefaultQuantiserStep = 19;
inline constexpr std::int32_t kDefaultMotionSensitivity = 166;
inline constexpr std::int32_t kMinQuantiserStep = 1;
inline constexpr std::int32_t kMaxQuantiserStep = 255;

// The quantiser of step q (1 to 255).
Quantiser BuildQuantiser(std::int32_t step);

// The step a client's sensitivity gives (see above); any 32-bit value is accepted.
std::int32_t QuantiserStepFor(std::int32_t sensitivity);

}  // namespace vidane::media
