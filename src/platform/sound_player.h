// Plays sound files through the machine's sound output without making the caller wait: the file
// is read with libsndfile and played on ALSA's "default" device on a thread the player owns. A
// missing or unreadable file, or a machine without a sound device, is silence: nothing is
// reported and nothing is printed.
//
// A newer Play replaces a sound that has not started yet; one that is playing is played to its
// end. Destroying the player cuts a playing sound short and waits for its thread.
//
// Threads: Play may be called from any thread; it never blocks on the sound.
#pragma once

#include <condition_variable>
#include <optional>
#include <string>
#include <thread>

#include "platform/lock.h"
#include "platform/thread_annotations.h"

namespace vidane::platform {

class SoundPlayer {
 public:
  SoundPlayer();
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  // Starts playing the file at `path` (any format libsndfile reads) and returns at once.
  void Play(const std::string& path) EXCLUDES(lock_);

 private:
  void Run() EXCLUDES(lock_);
  // Plays one file to its end, or until the player is stopping.
  void PlayFile(const std::string& path) EXCLUDES(lock_);
  bool Stopping() EXCLUDES(lock_);

  Lock lock_;
  std::condition_variable wake_;
  std::optional<std::string> pending_ GUARDED_BY(lock_);
  bool stopping_ GUARDED_BY(lock_) = false;
  std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace vidane::platform
