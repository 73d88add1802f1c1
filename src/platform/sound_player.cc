/*
 * Plays one file at a time on a background thread. Play leaves a path in the shared State, Run
 * takes it out, and PlayFile decodes it in chunks to 16-bit samples for ALSA. State's lock is not
 * held during playback, so neither Play nor the destructor needs the sound device to make progress
 * before it can get the lock. The one condition variable works both ways: it tells the thread of a
 * new path or a stop, and the destructor of the thread's end.
 */
#include "platform/sound_player.h"

#include <alsa/asoundlib.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/log.h"
#include "platform/pcm_output.h"

namespace vidane::platform {

namespace {

// Frames written to the device per call; between calls the player notices that it should stop.
constexpr sf_count_t kChunkFrames = 1024;
// How much the device may buffer ahead, in microseconds.
constexpr unsigned kLatencyUs = 200000;

struct SoundFileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

}  // namespace

// The lambda copies the shared_ptr and not `this`, so a detached thread never touches a destroyed
// player.
SoundPlayer::SoundPlayer() : thread_([state = state_] { Run(state); }) {}

SoundPlayer::~SoundPlayer() {
  bool ended = false;
  {
    LockHolder holder(state_->lock);
    state_->stopping = true;
    state_->changed.notify_all();
    // The wait gives up the lock while it sleeps, which lets the thread see `stopping` and set
    // `ended`.
    ended = WaitUntil(state_->changed, state_->lock,
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs),
                      [this]() REQUIRES(state_->lock) { return state_->ended; });
  }
  if (ended) {
    thread_.join();
  } else {
    VIDANE_LOG_WARNING("sound", "the sound thread did not end within %u ms; left to end alone",
                       kStopWaitMs);
    // A std::thread destroyed while still joinable would terminate the process.
    thread_.detach();
  }
}

void SoundPlayer::Play(const std::string& path) {
  {
    LockHolder holder(state_->lock);
    // Only one path is kept: with a playing, Play(b) and then Play(c) leave c to follow a, and b
    // is never heard.
    state_->pending = path;
  }
  state_->changed.notify_all();
}

bool SoundPlayer::State::Stopping() {
  LockHolder holder(lock);
  return stopping;
}

void SoundPlayer::Run(const std::shared_ptr<State>& state) {
  for (;;) {
    std::string path;
    {
      LockHolder holder(state->lock);
      Wait(state->changed, state->lock,
           [&state]() REQUIRES(state->lock) { return state->stopping || state->pending.has_value(); });
      // Checked before the path is taken, so a sound still pending at destruction is dropped.
      if (state->stopping) break;
      path = std::move(*state->pending);
      // Moving the string out leaves the optional engaged; without the reset the next round would
      // not wait.
      state->pending.reset();
    }
    PlayFile(*state, path);
  }
  LockHolder holder(state->lock);
  state->ended = true;
  state->changed.notify_all();
}

void SoundPlayer::PlayFile(State& state, const std::string& path) {
  if (path.empty()) return;
  // Opening a FIFO to read would wait for a writer: nothing here waits before the type is known.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    VIDANE_LOG_INFO("sound", "%s: %s; not played", path.c_str(), std::strerror(errno));
    return;
  }
  struct stat st{};
  // The type is read from the open descriptor, so it is that of the very file that will be played,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    VIDANE_LOG_WARNING("sound", "%s: not a regular file; not played", path.c_str());
    ::close(fd);
    return;
  }
  SF_INFO info{};
  // The file closes the descriptor, whether it opens or not.
  std::unique_ptr<SNDFILE, SoundFileCloser> file(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
  if (!file || info.channels <= 0 || info.samplerate <= 0) return;
  QuietAlsaErrors();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) return;
  // The 1 lets ALSA resample when the device does not support the file's rate.
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
                         static_cast<unsigned>(info.channels),
                         static_cast<unsigned>(info.samplerate), 1, kLatencyUs) >= 0) {
    // Samples are interleaved, one per channel in each frame: stereo needs 1024 x 2 = 2048 shorts.
    std::vector<short> samples(static_cast<std::size_t>(kChunkFrames * info.channels));
    bool cut_short = false;
    for (;;) {
      if (state.Stopping()) {
        cut_short = true;
        break;
      }
      const sf_count_t frames = sf_readf_short(file.get(), samples.data(), kChunkFrames);
      if (frames <= 0) break;
      const short* at = samples.data();
      snd_pcm_sframes_t left = frames;
      while (left > 0) {
        // The device may take fewer frames than offered: if it takes 600 of 1024, 424 are left and
        // `at` moves on by 600 x channels samples. After an underrun a successful recover returns
        // 0, so the same frames are offered again.
        snd_pcm_sframes_t written = snd_pcm_writei(pcm, at, static_cast<snd_pcm_uframes_t>(left));
        if (written < 0) written = snd_pcm_recover(pcm, static_cast<int>(written), 1);
        if (written < 0) break;
        left -= written;
        at += written * info.channels;
      }
      if (left > 0) break;  // the device failed for good
    }
    if (cut_short) {
      // Drop discards what the device has buffered, so a stop is heard at once; drain below waits
      // until the buffered rest has been played.
      snd_pcm_drop(pcm);
    } else {
      snd_pcm_drain(pcm);
    }
  }
  snd_pcm_close(pcm);
}

}  // namespace vidane::platform
