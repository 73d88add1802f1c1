// Appending to an existing file: frames continue after its last one, with its own stream headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "avi/reader.h"
#include "avi/writer.h"
#include "avi_test_util.h"
#include "platform/file.h"
#include "platform/temp_dir.h"

namespace vidane::avi {
namespace {

using platform::testing::TempDir;
using testing::NumberedFrame;
using testing::ReadWholeFile;
using testing::VideoStream;

constexpr std::int32_t kWidth = 32, kHeight = 24;
constexpr int kFirstFrames = 50;
const BitmapInfoHeader kFormat = BitmapInfoHeader::Rgb24(kWidth, kHeight);

// 50 frames at 7 per second written by our writer; `close` false leaves the file as a killed
// writer would (a copy taken while it is still open).
void WriteFifty(const std::string& path, std::uint64_t riff_size_limit, bool close) {
  WriterOptions options;
  options.riff_size_limit = riff_size_limit;
  options.index_room_entries = 64;
  // The writer works on a ".tmp" file and `path` is a copy taken before the writer is destroyed,
  // so nothing its destructor does can reach the copy. That is what makes the unclosed case look
  // like a killed writer's file.
  auto writer = AviWriter::Create(path + ".tmp", {VideoStream(kWidth, kHeight, 7)}, options);
  ASSERT_TRUE(writer.ok());
  for (int i = 0; i < kFirstFrames; ++i) {
    ASSERT_TRUE((*writer)->WriteChunk(0, NumberedFrame(kFormat, i), true).ok());
  }
  if (close) {
    ASSERT_TRUE((*writer)->Close().ok());
  }
  std::filesystem::copy_file(path + ".tmp", path);
}

// One way to produce a 50-frame file. `make` returns void because the ASSERT macros inside it need
// that.
struct Origin {
  const char* name;
  std::function<void(const std::string&)> make;
  // When false, the contents of the first 50 frames are unknown to the test and only the appended
  // ones are compared.
  bool our_frames;  // frames 0-49 are NumberedFrame
};

// The first four cover both limits, each closed and unclosed. At 2304 bytes a frame, 50 frames
// take 115200 bytes, so the 24 KiB limit (24576) splits them over several RIFFs while 1 GiB keeps
// them in one.
const Origin kOrigins[] = {
    {"closed file", [](const std::string& p) { WriteFifty(p, std::uint64_t{1} << 30, true); }, true},
    {"OpenDML file", [](const std::string& p) { WriteFifty(p, 24 * 1024, true); }, true},
    {"file of a killed writer", [](const std::string& p) { WriteFifty(p, std::uint64_t{1} << 30, false); }, true},
    {"killed writer past the limit", [](const std::string& p) { WriteFifty(p, 24 * 1024, false); }, true},
    {"file written by ffmpeg",
     [](const std::string& p) {
       // Size, rate and pixel format match kFormat and the 7 frames per second of the other
       // origins, so the same expectations hold for this file.
       int rc = 0;
       testing::RunCommand("ffmpeg -v error -f lavfi -i testsrc=s=32x24:r=7 -frames:v 50 "
                           "-c:v rawvideo -pix_fmt bgr24 '" + p + "'", &rc);
       ASSERT_EQ(rc, 0);
     },
     false},
};

TEST(AviAppendTest, FramesContinueAfterTheLastOneWithTheFilesOwnStream) {
  for (const Origin& origin : kOrigins) {
    SCOPED_TRACE(origin.name);
    TempDir dir;
    const std::string path = dir / "clip.avi";
    origin.make(path);
    // A failed ASSERT inside `make` only leaves that function; without this check the test would
    // go on with a missing or partial file.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    WriterOptions options;
    options.riff_size_limit = 24 * 1024;  // the appended frames cross it as well
    auto writer = AviWriter::OpenForAppend(path, options);
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    auto video = (*writer)->FindStream(kStreamTypeVideo);
    ASSERT_TRUE(video.has_value());
    // A copy, taken before anything is appended, so its length must be the 50 frames already
    // there.
    const StreamHeader header = (*writer)->stream_header(*video);
    EXPECT_EQ(header.rate, 7u);
    EXPECT_EQ(header.scale, 1u);
    EXPECT_EQ(header.length, static_cast<std::uint32_t>(kFirstFrames));
    EXPECT_EQ((*writer)->chunk_count(*video), static_cast<std::uint64_t>(kFirstFrames));
    EXPECT_EQ(BitmapInfoHeader::Decode((*writer)->stream_format(*video).data()).width, kWidth);
    for (int i = kFirstFrames; i < kFirstFrames + 10; ++i) {
      // Numbering goes on from 50, so an appended frame that overwrote or displaced an earlier one
      // shows up in the comparison below.
      ASSERT_TRUE((*writer)->WriteChunk(*video, NumberedFrame(kFormat, i), true).ok());
    }
    ASSERT_TRUE((*writer)->Close().ok());
    EXPECT_EQ((*writer)->file_size(), platform::FileSize(path).value());

    auto probe = testing::ProbeStream(path, "v:0");
    EXPECT_EQ(probe["nb_read_packets"], "60");
    // nb_read_packets counts packets by reading the file, while nb_frames is what the file
    // declares; both must have moved from 50 to 60.
    EXPECT_EQ(probe["nb_frames"], "60");
    EXPECT_EQ(probe["r_frame_rate"], "7/1");
    auto reader = AviReader::Open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_FALSE(reader->index_rebuilt());  // the close indexed everything
    // Even the origin that was a single RIFF must have gained another, since its 115200 bytes of
    // frames were already past the 24 KiB limit.
    EXPECT_GT(reader->segments().size(), 1u);
    ASSERT_EQ(reader->streams()[*video].chunks.size(), 60u);
    for (int i = origin.our_frames ? 0 : kFirstFrames; i < 60; ++i) {
      ASSERT_EQ(reader->ReadChunk(*video, i).value(), NumberedFrame(kFormat, i)) << i;
    }
  }
}

// Opening, flushing and closing without a new chunk must not change a byte. This includes the
// unclosed origins, whose missing final index must not be added just because the file was opened.
TEST(AviAppendTest, AnAppendThatAddsNothingLeavesTheFileAsItWas) {
  for (const Origin& origin : kOrigins) {
    SCOPED_TRACE(origin.name);
    TempDir dir;
    const std::string path = dir / "clip.avi";
    origin.make(path);
    const std::vector<std::uint8_t> before = ReadWholeFile(path);
    auto writer = AviWriter::OpenForAppend(path);
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    EXPECT_EQ((*writer)->file_size(), before.size());
    ASSERT_TRUE((*writer)->FlushHeaders().ok());
    ASSERT_TRUE((*writer)->Close().ok());
    EXPECT_EQ((*writer)->file_size(), before.size());
    EXPECT_EQ(ReadWholeFile(path), before);
  }
}

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(AviAppendTest, AFileThatIsNotAnAviIsRefusedAndLeftUntouched) {
  // Strings with embedded zero bytes are given explicit lengths, or they would end at the first
  // zero. In the last case the list claims 0xF0 (240) bytes, but only 8 of the 28 bytes follow its
  // size field.
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"text", Bytes("frames: 50\n")},
      {"empty", {}},
      {"wave", Bytes(std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(28, '\0'))},
      {"AVI without a header list", Bytes(std::string("RIFF\x10\0\0\0AVI LIST\x04\0\0\0movi", 24))},
      {"header list past the end", Bytes(std::string("RIFF\x20\0\0\0AVI LIST\xF0\0\0\0hdrlavih", 28))},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string path = dir / "notes.avi";
    testing::WriteWholeFile(path, bytes);
    auto writer = AviWriter::OpenForAppend(path);
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.error().code, EINVAL);
    EXPECT_NE(writer.error().message.find("not an AVI file: " + path), std::string::npos)
        << writer.error().message;
    // The refusal must come before any write to the file.
    EXPECT_EQ(ReadWholeFile(path), bytes);
  }
  TempDir dir;
  // A missing file keeps its own error code, distinct from the EINVAL of a file with the wrong
  // contents.
  EXPECT_EQ(AviWriter::OpenForAppend(dir / "missing.avi").error().code, ENOENT);
  EXPECT_FALSE(AviWriter::OpenForAppend(dir.path()).ok());
}

}  // namespace
}  // namespace vidane::avi
