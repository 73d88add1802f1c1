#include "platform/sound_player.h"

#include <alsa/asoundlib.h>
#include <sndfile.h>

#include <cstdarg>
#include <mutex>
#include <vector>

namespace vidane::platform {

namespace {

// ALSA prints its own errors (no card, no device) unless told otherwise; a still's sound is not
// worth a line on the server's error output.
void QuietAlsaErrors(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                     const char* /*fmt*/, ...) {}

void SilenceAlsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(QuietAlsaErrors); });
}

// Frames written to the device per call; between calls the player notices that it should stop.
constexpr sf_count_t kChunkFrames = 1024;
// How much the device may buffer ahead, in microseconds.
constexpr unsigned kLatencyUs = 200000;

}  // namespace

SoundPlayer::SoundPlayer() : thread_([this] { Run(); }) {}

SoundPlayer::~SoundPlayer() {
  {
    LockHolder holder(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SoundPlayer::Play(const std::string& path) {
  {
    LockHolder holder(lock_);
    pending_ = path;
  }
  wake_.notify_all();
}

bool SoundPlayer::Stopping() {
  LockHolder holder(lock_);
  return stopping_;
}

void SoundPlayer::Run() {
  for (;;) {
    std::string path;
    {
      LockHolder holder(lock_);
      Wait(wake_, lock_, [this]() REQUIRES(lock_) { return stopping_ || pending_.has_value(); });
      if (stopping_) return;
      path = std::move(*pending_);
      pending_.reset();
    }
    PlayFile(path);
  }
}

void SoundPlayer::PlayFile(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return;
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf_close(file);
    return;
  }
  SilenceAlsa();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
    sf_close(file);
    return;
  }
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
                         static_cast<unsigned>(info.channels),
                         static_cast<unsigned>(info.samplerate), 1, kLatencyUs) >= 0) {
    std::vector<short> samples(static_cast<std::size_t>(kChunkFrames * info.channels));
    bool cut_short = false;
    for (;;) {
      if (Stopping()) {
        cut_short = true;
        break;
      }
      const sf_count_t frames = sf_readf_short(file, samples.data(), kChunkFrames);
      if (frames <= 0) break;
      const short* at = samples.data();
      snd_pcm_sframes_t left = frames;
      while (left > 0) {
        snd_pcm_sframes_t written = snd_pcm_writei(pcm, at, static_cast<snd_pcm_uframes_t>(left));
        if (written < 0) written = snd_pcm_recover(pcm, static_cast<int>(written), 1);
        if (written < 0) break;
        left -= written;
        at += written * info.channels;
      }
      if (left > 0) break;  // the device failed for good
    }
    if (cut_short) {
      snd_pcm_drop(pcm);
    } else {
      snd_pcm_drain(pcm);
    }
  }
  snd_pcm_close(pcm);
  sf_close(file);
}

}  // namespace vidane::platform
