// The reader finds every chunk when the index is missing or short, and refuses what is not AVI.
#include "avi/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "avi/writer.h"
#include "avi_test_util.h"
#include "platform/byte_order.h"
#include "platform/temp_dir.h"

namespace vidane::avi {
namespace {

using platform::testing::TempDir;
using testing::NumberedFrame;

constexpr int kFrames = 12;
const BitmapInfoHeader kFormat = BitmapInfoHeader::Rgb24(16, 8);

// A closed file of 12 frames, key frames every fourth; returns its bytes and where idx1 starts.
std::vector<std::uint8_t> WriteClip(const std::string& path, std::size_t* idx1_offset) {
  auto writer = AviWriter::Create(path, {testing::VideoStream(16, 8, 5)});
  EXPECT_TRUE(writer.ok());
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_TRUE((*writer)->WriteChunk(0, NumberedFrame(kFormat, i), i % 4 == 0).ok());
  }
  EXPECT_TRUE((*writer)->Close().ok());
  std::vector<std::uint8_t> bytes = testing::ReadWholeFile(path);
  const std::uint8_t tag[] = {'i', 'd', 'x', '1'};
  *idx1_offset = static_cast<std::size_t>(
      std::find_end(bytes.begin(), bytes.end(), std::begin(tag), std::end(tag)) - bytes.begin());
  return bytes;
}

struct Damage {
  const char* name;
  // Changes the file's bytes; returns how many frames are left whole.
  int (*apply)(std::vector<std::uint8_t>& bytes, std::size_t idx1_offset);
  bool idx1_left;
};

const Damage kDamages[] = {
    {"idx1 cut off",
     [](std::vector<std::uint8_t>& b, std::size_t idx1) {
       b.resize(idx1);
       return kFrames;
     },
     false},
    {"idx1 listing only the first 5 frames",
     [](std::vector<std::uint8_t>& b, std::size_t idx1) {
       platform::PutU32(&b[idx1 + 4], 5 * Idx1Entry::kSize);
       b.resize(idx1 + 8 + 5 * Idx1Entry::kSize);
       platform::PutU32(&b[4], static_cast<std::uint32_t>(b.size() - 8));
       return kFrames;
     },
     true},
    {"last frame cut in half, sizes left behind",
     [](std::vector<std::uint8_t>& b, std::size_t idx1) {
       b.resize(idx1 - kFormat.size_image / 2);
       return kFrames - 1;
     },
     false},
};

TEST(AviReaderTest, AMissingOrShortIndexIsRebuiltByScanning) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    const std::string path = dir / "clip.avi";
    std::size_t idx1 = 0;
    std::vector<std::uint8_t> bytes = WriteClip(path, &idx1);
    const int whole = damage.apply(bytes, idx1);
    testing::WriteWholeFile(path, bytes);

    auto reader = AviReader::Open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_TRUE(reader->index_rebuilt());
    EXPECT_EQ(reader->has_idx1(), damage.idx1_left);
    const StreamInfo& video = reader->streams()[0];
    ASSERT_EQ(video.chunks.size(), static_cast<std::size_t>(whole));
    EXPECT_EQ(video.Length(), static_cast<std::uint64_t>(whole));
    for (int i = 0; i < whole; ++i) {
      EXPECT_EQ(reader->ReadChunk(0, i).value(), NumberedFrame(kFormat, i)) << i;
    }
    // Key flags come from the index where it has them; scanned chunks count as key frames.
    if (damage.idx1_left) {
      EXPECT_FALSE(video.chunks[1].key_frame);
    }
    EXPECT_EQ(reader->segments()[0].data_end,
              video.chunks.back().offset + 8 + video.chunks.back().size);
    // (ffprobe passes a cut chunk on as a short packet; only whole files are compared.)
    if (whole == kFrames) {
      EXPECT_EQ(testing::ProbeStream(path, "v:0")["nb_read_packets"], std::to_string(whole));
    }
  }
}

// A file still being written: the headers say how far it got, and no chunk is listed.
TEST(AviReaderTest, HeadersAloneFollowAFileBeingWritten) {
  TempDir dir;
  const std::string path = dir / "growing.avi";
  auto writer = AviWriter::Create(path, {testing::VideoStream(16, 8, 5)});
  ASSERT_TRUE(writer.ok());
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE((*writer)->WriteChunk(0, NumberedFrame(kFormat, i), true).ok());
  ASSERT_TRUE((*writer)->FlushHeaders().ok());
  auto reader = AviReader::OpenHeaders(path);
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  ASSERT_EQ(reader->streams().size(), 1u);
  EXPECT_EQ(reader->streams()[0].header.length, 5u);
  EXPECT_TRUE(reader->streams()[0].chunks.empty());
  EXPECT_EQ(reader->main_header().total_frames, 5u);
}

TEST(AviReaderTest, ChunksOutOfRangeAreRefused) {
  TempDir dir;
  const std::string path = dir / "clip.avi";
  std::size_t idx1 = 0;
  WriteClip(path, &idx1);
  auto reader = AviReader::Open(path);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->ReadChunk(0, kFrames).error().code, EINVAL);
  EXPECT_EQ(reader->ReadChunk(1, 0).error().code, EINVAL);
  EXPECT_FALSE(reader->FindStream(kStreamTypeAudio).has_value());
  EXPECT_EQ(reader->FindStream(kStreamTypeVideo), 0u);
}

}  // namespace
}  // namespace vidane::avi
