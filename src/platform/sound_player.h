// Plays sound files through the machine's sound output without making the caller wait: the file
// is read with libsndfile and played on ALSA's "default" device on a thread the player owns. A
// missing or unreadable file, or a machine without a sound device, is silence. Only regular files
// are played: anything else (a FIFO, a device) could keep the thread waiting forever, and is
// refused with a log line.
//
// A newer Play replaces a sound that has not started yet; one that is playing is played to its
// end. Destroying the player cuts a playing sound short and waits for its thread, for at most
// kStopWaitMs: a thread stuck in the sound device is left to end on its own (it owns everything it
// still uses).
//
// Threads: Play may be called from any thread; it never blocks on the sound.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/lock.h"
#include "platform/thread_annotations.h"

namespace vidane::platform {

class SoundPlayer {
 public:
  static constexpr std::uint32_t kStopWaitMs = 1000;

  SoundPlayer();
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  // Starts playing the file at `path` (any format libsndfile reads) and returns at once.
  void Play(const std::string& path);

 private:
  // What the player and its thread share; the thread keeps it alive should it outlive the player.
  struct State {
    Lock lock;
    std::condition_variable changed;
    std::optional<std::string> pending GUARDED_BY(lock);
    bool stopping GUARDED_BY(lock) = false;
    bool ended GUARDED_BY(lock) = false;
    bool Stopping() EXCLUDES(lock);
  };
  static void Run(const std::shared_ptr<State>& state) EXCLUDES(state->lock);
  // Plays one file to its end, or until the player is stopping.
  static void PlayFile(State& state, const std::string& path) EXCLUDES(state.lock);

  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;  // last: starts once the state exists
};

}  // namespace vidane::platform
