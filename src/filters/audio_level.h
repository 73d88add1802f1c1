// The level of one buffer of PCM audio, as the tee filter's meter reports it: for 16-bit samples
// the mean magnitude of the buffer's samples scaled to 0..128 (full scale 32768 is 128, 16384 is
// 64); for 8-bit samples the mean distance of the bytes from 127.
// Threads: a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "dshow/formats.h"

namespace vidane::filters {

// Nothing for an empty buffer, or a 16-bit one without a whole sample.
std::optional<std::uint32_t> AudioLevel(const dshow::WaveFormatEx& format,
                                        std::span<const std::uint8_t> buffer);

}  // namespace vidane::filters
