// A writer killed with SIGKILL leaves a file that ffprobe and our reader read up to its last frame.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "avi/reader.h"
#include "avi/writer.h"
#include "avi_test_util.h"
#include "platform/temp_dir.h"

namespace vidane::avi {
namespace {

using platform::testing::TempDir;
using testing::NumberedFrame;

constexpr std::int32_t kWidth = 32, kHeight = 24;

struct Case {
  const char* name;
  std::uint64_t riff_size_limit;
  bool with_sound;
  int frames;
};

// Writes `frames` frames in a child process, which then waits to be killed; returns once it is
// gone, its file as it left it.
void WriteInKilledChild(const std::string& path, const Case& c) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    std::vector<StreamSetup> streams{testing::VideoStream(kWidth, kHeight, 10)};
    if (c.with_sound) streams.push_back(testing::StereoSoundStream());
    WriterOptions options;
    options.riff_size_limit = c.riff_size_limit;
    options.index_room_entries = 64;
    auto writer = AviWriter::Create(path, streams, options);
    if (!writer.ok()) ::_exit(1);
    const BitmapInfoHeader format = BitmapInfoHeader::Rgb24(kWidth, kHeight);
    for (int i = 0; i < c.frames; ++i) {
      if (c.with_sound && !(*writer)->WriteChunk(1, std::vector<std::uint8_t>(4410 * 4), true).ok()) {
        ::_exit(1);
      }
      if (!(*writer)->WriteChunk(0, NumberedFrame(format, i), true).ok()) ::_exit(1);
    }
    char done = 1;
    (void)!::write(ready[1], &done, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char done = 0;
  const bool wrote = ::read(ready[0], &done, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(wrote) << "the writer failed";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(AviCrashTest, AKilledWriterLeavesAFileReadUpToItsLastFrame) {
  const Case cases[] = {
      {"in the first RIFF", std::uint64_t{1} << 30, false, 30},
      {"in an extension RIFF", 32 * 1024, false, 60},
      {"video and sound past the limit", 64 * 1024, true, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "killed.avi";
    WriteInKilledChild(path, c);

    // The headers were last brought up to date with the first frame (or a new RIFF): the rest
    // is found anyway.
    EXPECT_EQ(testing::ProbeStream(path, "v:0")["nb_read_packets"], std::to_string(c.frames));
    if (c.with_sound) {
      EXPECT_DOUBLE_EQ(testing::ProbeEndSeconds(path, "a:0"), c.frames / 10.0);
    }
    auto reader = AviReader::Open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_TRUE(reader->index_rebuilt());
    const BitmapInfoHeader format = BitmapInfoHeader::Rgb24(kWidth, kHeight);
    ASSERT_EQ(reader->streams()[0].chunks.size(), static_cast<std::size_t>(c.frames));
    EXPECT_EQ(reader->ReadChunk(0, c.frames - 1).value(), NumberedFrame(format, c.frames - 1));
  }
}

}  // namespace
}  // namespace vidane::avi
