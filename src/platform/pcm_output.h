// PCM audio played as it comes on the machine's sound output (ALSA's "default" device), for a
// live stream such as a microphone's. The device is opened without blocking: what it cannot take
// at once is dropped rather than waited for, so a slow or stuck device never holds up the stream.
// A machine without a sound device gives no output object, and the caller stays silent.
// Threads: one writer at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace vidane::platform {

class PcmOutput {
 public:
  // Interleaved PCM of that shape (8-bit unsigned or 16-bit signed samples); null when the
  // machine has no sound device or it refuses the shape.
  static std::unique_ptr<PcmOutput> Open(std::uint32_t samples_per_second, std::uint16_t channels,
                                         std::uint16_t bits_per_sample);
  ~PcmOutput();
  PcmOutput(const PcmOutput&) = delete;
  PcmOutput& operator=(const PcmOutput&) = delete;

  // Plays the whole frames of `bytes` that the device takes now; returns how many it took.
  std::size_t Write(std::span<const std::uint8_t> bytes);

 private:
  PcmOutput(void* pcm, std::size_t frame_bytes) : pcm_(pcm), frame_bytes_(frame_bytes) {}
  void* const pcm_;
  const std::size_t frame_bytes_;
};

// ALSA reports its own errors (no card, no device) on the error output unless told not to.
void QuietAlsaErrors();

}  // namespace vidane::platform
