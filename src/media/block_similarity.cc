#include "media/block_similarity.h"

#include <cstring>

namespace vidane::media {

namespace {

// The sixteen compared coefficients as two vectors of eight, widened to 32 bits so that no
// difference of two 16-bit values wraps.
using Coefficients = std::int32_t __attribute__((vector_size(32)));
using Narrow = std::int16_t __attribute__((vector_size(16)));

// How far each coefficient may move before it counts; the DC coefficient counts on its own.
constexpr Coefficients kLimitsLow = {kDcChangeThreshold,  kLowAcChangeThreshold,
                                     kAcChangeThreshold,  kAcChangeThreshold,
                                     kAcChangeThreshold,  kAcChangeThreshold,
                                     kAcChangeThreshold,  kAcChangeThreshold};
constexpr Coefficients kLimitsHigh = {kLowAcChangeThreshold, kAcChangeThreshold,
                                      kAcChangeThreshold,    kAcChangeThreshold,
                                      kAcChangeThreshold,    kAcChangeThreshold,
                                      kAcChangeThreshold,    kAcChangeThreshold};

// Lanes whose difference is beyond their limit are -1, the others 0.
inline Coefficients Beyond(const std::int16_t* reference, const std::int16_t* current,
                           Coefficients limits) {
  Narrow r, c;
  std::memcpy(&r, reference, sizeof r);
  std::memcpy(&c, current, sizeof c);
  Coefficients d = __builtin_convertvector(r, Coefficients) - __builtin_convertvector(c, Coefficients);
  d = d < 0 ? -d : d;
  return d > limits;
}

}  // namespace

static_assert(kComparedCoefficients == 16);

bool BlocksSimilar(std::span<const std::int16_t, kComparedCoefficients> reference,
                   std::span<const std::int16_t, kComparedCoefficients> current) {
  const Coefficients low = Beyond(reference.data(), current.data(), kLimitsLow);
  const Coefficients high = Beyond(reference.data() + 8, current.data() + 8, kLimitsHigh);
  // Lane 0 of `high` is an AC coefficient: take the DC lane out of the count and judge it alone.
  const Coefficients dc = __builtin_shufflevector(low, Coefficients{}, 0, 8, 8, 8, 8, 8, 8, 8);
  Coefficients sum = low - dc + high;
  sum += __builtin_shufflevector(sum, sum, 4, 5, 6, 7, 0, 1, 2, 3);
  sum += __builtin_shufflevector(sum, sum, 2, 3, 0, 1, 2, 3, 0, 1);
  sum += __builtin_shufflevector(sum, sum, 1, 0, 1, 0, 1, 0, 1, 0);
  return (dc[0] | (-sum[0] >= kChangedAcCoefficients)) == 0;
}

}  // namespace vidane::media
