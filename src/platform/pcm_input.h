// PCM audio captured from the machine's sound input (ALSA's "default" capture device). Reads
// wait a bounded time for sound, so a reader that is asked to stop never hangs on a silent or
// stuck device. A machine without a sound input gives no input object, which is not a fault.
// PcmInput is an interface so that the capture filter can be tested without a sound card.
// Threads: one reader at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace vidane::platform {

class PcmInput {
 public:
  virtual ~PcmInput() = default;
  // Waits at most `wait` for captured sound and copies the whole frames there are (up to the
  // size of `bytes`) into `bytes`; returns how many bytes it copied, 0 when none came in time.
  virtual std::size_t Read(std::span<std::uint8_t> bytes, std::chrono::milliseconds wait) = 0;
};

// Opens a capture of interleaved PCM of that shape (8-bit unsigned or 16-bit signed samples),
// already capturing; null when there is no such device or it refuses the shape.
using PcmInputOpener = std::function<std::unique_ptr<PcmInput>(
    std::uint32_t samples_per_second, std::uint16_t channels, std::uint16_t bits_per_sample)>;

// The opener of ALSA's "default" capture device.
std::unique_ptr<PcmInput> OpenAlsaCapture(std::uint32_t samples_per_second, std::uint16_t channels,
                                          std::uint16_t bits_per_sample);

}  // namespace vidane::platform
