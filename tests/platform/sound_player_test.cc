// The sound player: whatever it is given (a real sound, a file that is no sound, no file) Play
// returns and the player ends cleanly, with or without a sound device on the machine.
#include "platform/sound_player.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/temp_dir.h"

namespace vidane::platform {
namespace {

// A mono 16-bit PCM WAV file of `samples` samples at 8000 Hz: a short click.
void WriteWav(const std::string& path, std::uint32_t samples) {
  const std::uint32_t data_bytes = samples * 2;
  std::vector<std::uint8_t> file(44 + data_bytes, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&file[at], &v, 4); };
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&file[at], &v, 2); };
  std::memcpy(&file[0], "RIFF", 4);
  put32(4, 36 + data_bytes);
  std::memcpy(&file[8], "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);  // PCM
  put16(22, 1);  // mono
  put32(24, 8000);
  put32(28, 16000);
  put16(32, 2);
  put16(34, 16);
  std::memcpy(&file[36], "data", 4);
  put32(40, data_bytes);
  for (std::uint32_t i = 0; i < samples; ++i) put16(44 + 2 * i, (i / 8) % 2 ? 0x2000 : 0xE000);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

TEST(SoundPlayerTest, AnythingGivenEndsQuietly) {
  testing::TempDir dir;
  const std::string click = dir / "click.wav";
  WriteWav(click, 800);  // 0.1 s
  const std::string noise = dir / "noise.wav";
  std::ofstream(noise) << "not a sound file";

  for (const std::string& path : {click, noise, dir / "missing.wav", std::string()}) {
    SCOPED_TRACE(path);
    SoundPlayer player;
    player.Play(path);
    player.Play(path);  // a second before the first has started replaces it
  }
  // A long sound is cut short when the player goes.
  const std::string long_sound = dir / "long.wav";
  WriteWav(long_sound, 8000 * 60);
  SoundPlayer player;
  player.Play(long_sound);
}

}  // namespace
}  // namespace vidane::platform
