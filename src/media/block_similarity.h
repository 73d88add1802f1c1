// Whether a block of quantised DCT coefficients still looks like the same block of the reference.
//
// A block changed when its DC coefficients differ by more than 30, or when at least three of the
// next fifteen coefficients (k = 1 to 15, row-major) differ: by more than 5 at k = 1 and k = 8
// (the two lowest AC coefficients), by more than 3 elsewhere. Coefficients 16 to 63 are not
// looked at.
//
// Threads: pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vidane::media {

inline constexpr std::int32_t kDcChangeThreshold = 30;
inline constexpr std::int32_t kLowAcChangeThreshold = 5;
inline constexpr std::int32_t kAcChangeThreshold = 3;
inline constexpr std::int32_t kChangedAcCoefficients = 3;
inline constexpr std::size_t kComparedCoefficients = 16;

bool BlocksSimilar(std::span<const std::int16_t, kComparedCoefficients> reference,
                   std::span<const std::int16_t, kComparedCoefficients> current);
// The same for whole blocks of 64 coefficients.
inline bool BlocksSimilar(std::span<const std::int16_t, 64> reference,
                          std::span<const std::int16_t, 64> current) {
  return BlocksSimilar(reference.first<kComparedCoefficients>(),
                       current.first<kComparedCoefficients>());
}

}  // namespace vidane::media
