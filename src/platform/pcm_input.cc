/*
 * Captures interleaved PCM through a non-blocking ALSA handle. OpenAlsaCapture checks the shape,
 * configures and starts the device, then hands the handle to an AlsaCapture, which closes it when
 * destroyed. Each Read waits for sound, copies whole frames, and on a stream error tries to
 * restart the capture and returns 0.
 */
#include "platform/pcm_input.h"

#include <alsa/asoundlib.h>

#include "platform/log.h"
#include "platform/pcm_output.h"

namespace vidane::platform {

namespace {

// How much the device may hold before the reader takes it.
constexpr unsigned kLatencyUs = 200000;

class AlsaCapture final : public PcmInput {
 public:
  AlsaCapture(snd_pcm_t* pcm, std::size_t frame_bytes) : pcm_(pcm), frame_bytes_(frame_bytes) {}
  ~AlsaCapture() override {
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }
  AlsaCapture(const AlsaCapture&) = delete;
  AlsaCapture& operator=(const AlsaCapture&) = delete;

  std::size_t Read(std::span<std::uint8_t> bytes, std::chrono::milliseconds wait) override {
    // Rounds down to whole frames: for 16-bit stereo a frame is 4 bytes, so a 10-byte span asks
    // for 2 frames and at most 8 bytes are filled.
    const snd_pcm_uframes_t frames = bytes.size() / frame_bytes_;
    if (frames == 0) return 0;
    // A prepared capture stream gathers no sound until it is started.
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
    const int ready = snd_pcm_wait(pcm_, static_cast<int>(wait.count()));
    if (ready < 0) {
      // An overrun (the reader was late): start again and lose what was missed.
      Recover(ready);
      return 0;
    }
    if (ready == 0) return 0;
    const snd_pcm_sframes_t got = snd_pcm_readi(pcm_, bytes.data(), frames);
    if (got == -EAGAIN) return 0;
    if (got < 0) {
      Recover(static_cast<int>(got));
      return 0;
    }
    return static_cast<std::size_t>(got) * frame_bytes_;
  }

 private:
  // After an overrun snd_pcm_recover leaves the stream prepared but not running, hence the
  // explicit start. Errors it cannot handle come back negative and are logged.
  void Recover(int error) {
    if (snd_pcm_recover(pcm_, error, 1) < 0) {
      VIDANE_LOG_WARNING("sound", "the sound input failed: %s", snd_strerror(error));
      return;
    }
    snd_pcm_start(pcm_);
  }

  snd_pcm_t* const pcm_;
  const std::size_t frame_bytes_;
};

}  // namespace

std::unique_ptr<PcmInput> OpenAlsaCapture(std::uint32_t samples_per_second, std::uint16_t channels,
                                          std::uint16_t bits_per_sample) {
  if (channels == 0 || samples_per_second == 0 || (bits_per_sample != 8 && bits_per_sample != 16)) {
    return nullptr;
  }
  QuietAlsaErrors();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) {
    return nullptr;
  }
  if (snd_pcm_set_params(pcm, bits_per_sample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE,
                         SND_PCM_ACCESS_RW_INTERLEAVED, channels, samples_per_second, 1,
                         kLatencyUs) < 0) {
    // No AlsaCapture owns the handle yet, so the failure paths from here on close it themselves.
    snd_pcm_close(pcm);
    return nullptr;
  }
  if (snd_pcm_start(pcm) < 0) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  const std::size_t frame_bytes = static_cast<std::size_t>(channels) * (bits_per_sample / 8);
  return std::make_unique<AlsaCapture>(pcm, frame_bytes);
}

}  // namespace vidane::platform
