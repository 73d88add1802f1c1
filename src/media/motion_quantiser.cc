#include "media/motion_quantiser.h"

#include <algorithm>

namespace vidane::media {

namespace {

// Sensitivity times step is this constant, so that the default sensitivity gives the default step.
constexpr std::int64_t kSensitivityTimesStep =
    std::int64_t{kDefaultMotionSensitivity} * kDefaultQuantiserStep;

}  // namespace

Quantiser BuildQuantiser(std::int32_t step) {
  step = std::clamp(step, kMinQuantiserStep, kMaxQuantiserStep);
  Quantiser q{};
  for (std::int32_t i = 0; i < 8; ++i) {
    for (std::int32_t j = 0; j < 8; ++j) q[i][j] = (step + 1) + (i + j) * step;
  }
  q[0][0] = kDcDivisor;
  return q;
}

std::int32_t QuantiserStepFor(std::int32_t sensitivity) {
  if (sensitivity <= 0) return kDefaultQuantiserStep;
  const std::int64_t s = sensitivity;
  const std::int64_t step = (2 * kSensitivityTimesStep + s) / (2 * s);  // nearest, halves up
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(step, kMinQuantiserStep, kMaxQuantiserStep));
}

}  // namespace vidane::media
