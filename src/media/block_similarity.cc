#include "media/block_similarity.h"

#include <cstdlib>

namespace vidane::media {

bool BlocksSimilar(std::span<const std::int16_t, 64> reference,
                   std::span<const std::int16_t, 64> current) {
  if (std::abs(reference[0] - current[0]) > kDcChangeThreshold) return false;
  std::int32_t differing = 0;
  for (std::size_t k = 1; k < kComparedCoefficients; ++k) {
    const std::int32_t limit = (k == 1 || k == 8) ? kLowAcChangeThreshold : kAcChangeThreshold;
    if (std::abs(reference[k] - current[k]) > limit && ++differing == kChangedAcCoefficients) {
      return false;
    }
  }
  return true;
}

}  // namespace vidane::media
