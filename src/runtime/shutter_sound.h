// Where the shutter sound of a still goes: a sink that plays a sound file without making the still
// wait for it. The server plays it through the machine's sound output (platform/sound_player.h);
// tests record what was asked for.
//
// Threads: Play may be called from any thread; it never blocks on the sound and never reports a
// failure (a missing file or sound device is silence).
#pragma once

#include <string>

namespace vidane::runtime {

class ShutterSound {
 public:
  virtual ~ShutterSound() = default;
  // Starts playing the file at `path` and returns at once.
  virtual void Play(const std::string& path) = 0;
};

// A ShutterSound that hands the path to a player with a `Play(const std::string&)` of its own
// (platform::SoundPlayer in the server).
template <class Player>
class PlayerShutterSound final : public ShutterSound {
 public:
  void Play(const std::string& path) override { player_.Play(path); }

 private:
  Player player_;
};

}  // namespace vidane::runtime
