// The sound player: whatever it is given (a real sound, a file that is no sound, no file) Play
// returns and the player ends cleanly, with or without a sound device on the machine.
#include "platform/sound_player.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log.h"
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

// A FIFO that nobody writes to would keep a reader waiting in open() forever, and the player's
// end with it: it is refused (and said so) without being opened for reading.
TEST(SoundPlayerTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  testing::TempDir dir;
  const std::string fifo = dir / "click.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> lines;
  std::mutex lines_lock;
  log::SetSinkForTesting([&](std::string_view category, log::Level, std::string_view line) {
    std::lock_guard<std::mutex> hold(lines_lock);
    if (category == "sound") lines.emplace_back(line);
  });

  std::future<void> ended = std::async(std::launch::async, [&fifo] {
    SoundPlayer player;
    player.Play(fifo);
    // Let the thread take the sound before the player goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  if (ended.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the player waited for the FIFO";
    // A writer lets the reader's open go on, so that the test can end.
    while (ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  ended.get();
  log::SetSinkForTesting({});
  std::lock_guard<std::mutex> hold(lines_lock);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fifo), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("not a regular file"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vidane::platform
