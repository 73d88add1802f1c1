/*
 * Averages the magnitudes in a buffer, reading 16-bit samples when the format says so and single
 * bytes for any other depth.
 */
#include "filters/audio_level.h"

#include <cstdlib>
#include <cstring>

namespace vidane::filters {

std::optional<std::uint32_t> AudioLevel(const dshow::WaveFormatEx& format,
                                        std::span<const std::uint8_t> buffer) {
  if (buffer.empty()) return std::nullopt;
  if (format.wBitsPerSample == 16) {
    const std::size_t samples = buffer.size() / 2;
    if (samples == 0) return std::nullopt;
    // The sum is kept wide so that long buffers cannot wrap it.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < samples; ++i) {
      std::int16_t s;
      // Copied bytewise, since the buffer need not be aligned for 16-bit reads.
      std::memcpy(&s, buffer.data() + 2 * i, sizeof s);
      // Widened before abs, so that -32768 becomes 32768.
      sum += static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(s)));
    }
    const auto mean = static_cast<std::uint32_t>(sum / samples);
    return (mean * 128u) >> 15;
  }
  std::uint64_t sum = 0;
  // Byte 0 counts as 127 and byte 255 as 128.
  for (std::uint8_t b : buffer) sum += static_cast<std::uint32_t>(std::abs(127 - b));
  return static_cast<std::uint32_t>(sum / buffer.size());
}

}  // namespace vidane::filters
