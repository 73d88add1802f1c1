#include "media/disk_fake.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "avi/reader.h"
#include "media/disk_space.h"
#include "platform/temp_dir.h"
#include "vfw/bitmap_info.h"

namespace vidane::media {
namespace {

using platform::testing::TempDir;

void Grow(const std::string& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << std::string(bytes, 'x');
}

TEST(DiskFakeTest, ParsesItsWordsAndRefusesOthers) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::uint64_t> free, fail_after, riff;
  } cases[] = {
      {"", true, {}, {}, {}},
      {"free=7999999", true, 7'999'999, {}, {}},
      {"opendml-bytes=65536,writes-fail-after=0,free=8000000", true, 8'000'000, 0, 65'536},
      {"free=1,,free=2", true, 2, {}, {}},
      {"free", false, {}, {}, {}},
      {"free=", false, {}, {}, {}},
      {"free=-1", false, {}, {}, {}},
      {"free=12k", false, {}, {}, {}},
      {"full=1", false, {}, {}, {}},
      {"opendml-bytes=4095", false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseDiskFake(c.text);
    ASSERT_EQ(parsed.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed.value().free_bytes, c.free);
    EXPECT_EQ(parsed.value().writes_before_failing, c.fail_after);
    EXPECT_EQ(parsed.value().riff_size_limit, c.riff);
  }
}

// The fake disk fills as the file grows from its size when first asked about, and a file made
// anew under the same name starts again from its own size.
TEST(DiskFakeTest, FreeSpaceShrinksAsTheFileGrows) {
  TempDir dir;
  const std::string path = dir / "a.avi";
  Grow(path, 1000);  // headers written before the first question
  DiskFakeSettings settings;
  settings.free_bytes = 8'000'100;
  DiskFake fake(settings);
  EXPECT_EQ(fake.FreeBytes(path), 8'000'100u);
  EXPECT_TRUE(EnoughDiskSpace(fake.FreeBytes(path)));
  Grow(path, 101);
  EXPECT_EQ(fake.FreeBytes(path), 7'999'999u);
  EXPECT_FALSE(EnoughDiskSpace(fake.FreeBytes(path)));
  Grow(path, 9'000'000);
  EXPECT_EQ(fake.FreeBytes(path), 0u);
  std::ofstream(path, std::ios::trunc) << "new";
  EXPECT_EQ(fake.FreeBytes(path), 8'000'100u);
  // Without free= the real file system answers.
  DiskFake real({});
  EXPECT_EQ(real.FreeBytes(path).has_value(), FreeDiskBytes(path).has_value());
}

// Through the recorder's own environment: writes fail after the first K, and the RIFFs end at
// the lowered size.
TEST(DiskFakeTest, TheRecorderEnvironmentCarriesFailingWritesAndTheRiffSize) {
  TempDir dir;
  DiskFakeSettings settings;
  settings.writes_before_failing = 3;
  settings.riff_size_limit = 8192;
  auto fake = std::make_shared<DiskFake>(settings);
  AviRecorder recorder(fake->FrameRecorderEnvironment());
  const vfw::BitmapInfoHeader header = vfw::Rgb24Header(32, 24);
  ASSERT_TRUE(recorder.OpenFile(dir / "f.avi", header, 10, false, 0, 0, 0, false));
  const std::vector<std::uint8_t> frame(header.biSizeImage, 7);
  std::vector<bool> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(recorder.WriteFrame(frame.data(), header.biSizeImage, true, 0, 0));
  }
  // Three written, four lost and tolerated, the fifth loss ends it.
  EXPECT_EQ(results, (std::vector<bool>{true, true, true, true, true, true, true, false}));
  recorder.CloseFile();
  auto reader = avi::AviReader::Open(dir / "f.avi");
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader.value().streams()[0].chunks.size(), 3u);
  EXPECT_GE(reader.value().segments().size(), 2u);
}

}  // namespace
}  // namespace vidane::media
