// Files that grow past the RIFF size limit (lowered here so that small files cross it).
#include <gtest/gtest.h>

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
using testing::ProbeStream;
using testing::VideoStream;

constexpr std::int32_t kWidth = 32, kHeight = 24;  // 2304-byte frames

struct Case {
  const char* name;
  bool with_sound;
  std::uint32_t compression;  // of the video stream; key frames every third frame when not 0
  int frames;
};

// Each frame with its sound takes 2304 + 17640 bytes plus two 8-byte chunk headers, 19960 in all,
// so 120 of them need at least 37 RIFFs of 64 KiB, within the 64 index entries reserved. The
// silent case fits at most 28 frames in a RIFF, so its 90 frames need at least four.
TEST(AviOpenDmlTest, AFileCrossingTheLimitReadsWholeWithEveryFrame) {
  const Case cases[] = {
      {"uncompressed video and sound", true, 0, 120},
      {"compressed video with delta frames", false, MakeFourCC("VDNx"), 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "long.avi";
    const BitmapInfoHeader format = BitmapInfoHeader::Rgb24(kWidth, kHeight);
    std::vector<StreamSetup> streams{VideoStream(kWidth, kHeight, 10)};
    if (c.compression != 0) {
      BitmapInfoHeader compressed = format;
      // Only the declared format changes; the frame bytes stay those of NumberedFrame. Delta
      // frames need this, as the uncompressed case marks every frame as a key frame.
      compressed.compression = c.compression;
      streams[0].format = compressed.Encode();
    }
    if (c.with_sound) streams.push_back(testing::StereoSoundStream());
    WriterOptions options;
    options.riff_size_limit = 64 * 1024;
    options.index_room_entries = 64;
    auto writer = AviWriter::Create(path, streams, options);
    ASSERT_TRUE(writer.ok());
    auto key = [&](int i) { return c.compression == 0 || i % 3 == 0; };
    for (int i = 0; i < c.frames; ++i) {
      if (c.with_sound) {
        // A tenth of a second of sound, as long as one frame at 10 per second, so both streams
        // must end at frames / 10, which is 12 seconds for 120 frames.
        ASSERT_TRUE((*writer)->WriteChunk(1, std::vector<std::uint8_t>(4410 * 4, 1), true).ok());
      }
      ASSERT_TRUE((*writer)->WriteChunk(0, NumberedFrame(format, i), key(i)).ok());
    }
    ASSERT_TRUE((*writer)->Close().ok());

    auto probe = ProbeStream(path, "v:0");
    EXPECT_EQ(probe["nb_read_packets"], std::to_string(c.frames));
    EXPECT_EQ(probe["nb_frames"], std::to_string(c.frames));
    if (c.with_sound) {
      EXPECT_DOUBLE_EQ(testing::ProbeEndSeconds(path, "a:0"), c.frames / 10.0);
      EXPECT_DOUBLE_EQ(testing::ProbeEndSeconds(path, "v:0"), c.frames / 10.0);
    } else {
      const std::vector<std::string> flags = testing::ProbePacketFlags(path, "v:0");
      ASSERT_EQ(flags.size(), static_cast<std::size_t>(c.frames));
      for (int i = 0; i < c.frames; ++i) {
        // Frames 0, 3, 6 and so on must come back as key frames and the others must not.
        EXPECT_EQ(flags[i][0] == 'K', key(i)) << i;
      }
    }

    auto reader = AviReader::Open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_FALSE(reader->index_rebuilt());
    const auto& segments = reader->segments();
    ASSERT_GT(segments.size(), 3u);
    for (std::size_t i = 1; i < segments.size(); ++i) {
      // The distance between neighbouring starts bounds every RIFF except the last, which has no
      // successor to measure against.
      EXPECT_LE(segments[i].riff_offset - segments[i - 1].riff_offset, 64u * 1024) << i;
    }
    // Readers that know only the first RIFF find it whole, with its idx1 and frame count.
    EXPECT_TRUE(reader->has_idx1());
    const StreamInfo& video = reader->streams()[0];
    std::uint32_t first_riff_frames = 0;
    // Adds 1 for each chunk in segment 0. The main header counts just these frames, while the
    // stream's chunk list covers all segments.
    for (const ChunkEntry& chunk : video.chunks) first_riff_frames += chunk.segment == 0;
    EXPECT_EQ(reader->main_header().total_frames, first_riff_frames);
    // The stream has one super index entry per RIFF, which is why index_room_entries limits how
    // many RIFFs a file can have.
    EXPECT_EQ(video.super_index.size(), segments.size());
    ASSERT_EQ(video.chunks.size(), static_cast<std::size_t>(c.frames));
    for (int i = 0; i < c.frames; ++i) {
      EXPECT_TRUE(video.chunks[i].in_standard_index);
      EXPECT_EQ(video.chunks[i].key_frame, key(i));
      ASSERT_EQ(reader->ReadChunk(0, static_cast<std::size_t>(i)).value(), NumberedFrame(format, i));
    }
    if (c.with_sound) {
      // Sound length is counted in samples, not chunks or bytes: 120 chunks of 4410 give 529200.
      EXPECT_EQ(reader->streams()[1].Length(), 4410u * c.frames);
    }
  }
}

// With room for two RIFFs, the write that would need a third must fail, and the file must still
// close and read back with every frame accepted before that.
TEST(AviOpenDmlTest, AFullIndexRoomStopsTheFileWithAClearError) {
  TempDir dir;
  const std::string path = dir / "full.avi";
  const BitmapInfoHeader format = BitmapInfoHeader::Rgb24(kWidth, kHeight);
  WriterOptions options;
  options.riff_size_limit = 16 * 1024;
  options.index_room_entries = 2;  // two RIFFs
  auto writer = AviWriter::Create(path, {VideoStream(kWidth, kHeight, 10)}, options);
  ASSERT_TRUE(writer.ok());
  int written = 0;
  Status status;
  // At most 7 frames of 2312 bytes, chunk header included, fit in 16 KiB, so the refusal is due by
  // the 15th frame. The bound of 100 only keeps the loop finite if it never comes. `written`
  // counts accepted frames alone.
  while (written < 100 && (status = (*writer)->WriteChunk(0, NumberedFrame(format, written), true)).ok()) {
    ++written;
  }
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, EFBIG);
  EXPECT_NE(status.error().message.find("no room left in the OpenDML index"), std::string::npos);
  // Close must succeed even after a refused write, since it completes the file for the frames
  // already in it.
  ASSERT_TRUE((*writer)->Close().ok());
  EXPECT_EQ(ProbeStream(path, "v:0")["nb_read_packets"], std::to_string(written));
  auto reader = AviReader::Open(path);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->segments().size(), 2u);
  EXPECT_EQ(reader->streams()[0].chunks.size(), static_cast<std::size_t>(written));
}

}  // namespace
}  // namespace vidane::avi
