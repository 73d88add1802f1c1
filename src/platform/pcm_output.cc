/*
 * Plays interleaved PCM through a non-blocking ALSA handle, dropping sound the device has no room
 * for. Open checks the shape, silences ALSA's own error output and wraps the configured handle in
 * a PcmOutput. Write then feeds it whole frames until all are taken, the device is full or an
 * error stops it.
 */
#include "platform/pcm_output.h"

#include <alsa/asoundlib.h>

#include <mutex>

#include "platform/log.h"

namespace vidane::platform {

namespace {

void IgnoreAlsaError(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                     const char* /*fmt*/, ...) {}

// How much the device may hold ahead of what plays now.
constexpr unsigned kLatencyUs = 200000;

snd_pcm_t* Pcm(void* pcm) { return static_cast<snd_pcm_t*>(pcm); }

}  // namespace

// ALSA's error handler is process-wide, so one installation serves playback and capture alike;
// call_once lets several threads open devices at once.
void QuietAlsaErrors() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(IgnoreAlsaError); });
}

std::unique_ptr<PcmOutput> PcmOutput::Open(std::uint32_t samples_per_second, std::uint16_t channels,
                                           std::uint16_t bits_per_sample) {
  // Also keeps the frame size above zero, since Write divides by it; the smallest shape, 8-bit
  // mono, gives 1 byte.
  if (channels == 0 || samples_per_second == 0 || (bits_per_sample != 8 && bits_per_sample != 16)) {
    return nullptr;
  }
  QuietAlsaErrors();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
    VIDANE_LOG_INFO("sound", "no sound output; live audio stays silent");
    return nullptr;
  }
  if (snd_pcm_set_params(pcm, bits_per_sample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE,
                         SND_PCM_ACCESS_RW_INTERLEAVED, channels, samples_per_second, 1,
                         kLatencyUs) < 0) {
    VIDANE_LOG_WARNING("sound", "the sound output refuses %u Hz, %u channels, %u bits",
                       samples_per_second, static_cast<unsigned>(channels),
                       static_cast<unsigned>(bits_per_sample));
    snd_pcm_close(pcm);
    return nullptr;
  }
  const std::size_t frame_bytes = static_cast<std::size_t>(channels) * (bits_per_sample / 8);
  return std::unique_ptr<PcmOutput>(new PcmOutput(pcm, frame_bytes));
}

PcmOutput::~PcmOutput() {
  // Discards queued sound instead of playing it out, so closing does not wait for the buffered 200
  // ms.
  snd_pcm_drop(Pcm(pcm_));
  snd_pcm_close(Pcm(pcm_));
}

std::size_t PcmOutput::Write(std::span<const std::uint8_t> bytes) {
  snd_pcm_uframes_t frames = bytes.size() / frame_bytes_;
  const std::uint8_t* at = bytes.data();
  std::size_t taken = 0;
  while (frames > 0) {
    snd_pcm_sframes_t written = snd_pcm_writei(Pcm(pcm_), at, frames);
    if (written == -EAGAIN) break;  // the device is full: the rest is dropped
    // A successful recovery returns 0, so the check below ends the loop in that case too.
    if (written < 0) written = snd_pcm_recover(Pcm(pcm_), static_cast<int>(written), 1);
    if (written <= 0) break;
    const auto done = static_cast<snd_pcm_uframes_t>(written);
    frames -= done;
    // Frames become bytes only here: 100 frames of 16-bit stereo move the pointer by 400, while
    // `taken` grows by 100.
    at += done * frame_bytes_;
    taken += done;
  }
  return taken;
}

}  // namespace vidane::platform
