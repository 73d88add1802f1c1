/*
 * Records small frames through AviRecorder into a temporary folder, then opens the result again
 * with AviReader to check headers, chunks, key flags and sizes. A recording must be finished, by
 * CloseFile or by the recorder's destructor, before its file is read back, copied or appended to.
 * Tests that need a full disk, a failing write or an early RIFF limit pass a RecorderEnvironment
 * whose hooks and writer settings stand in for the real conditions. The last two tests call the
 * recorded-file check and the disk space functions directly.
 */
#include "media/avi_recorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "avi/reader.h"
#include "avi_test_util.h"
#include "media/disk_space.h"
#include "media/recorded_file_check.h"
#include "platform/temp_dir.h"

namespace vidane::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using platform::testing::TempDir;

// A row is 32 x 3 = 96 bytes, already a multiple of four, so it needs no padding and a frame is 96
// x 24 = 2304 bytes.
constexpr std::int32_t kWidth = 32, kHeight = 24;
const vfw::BitmapInfoHeader kHeader = vfw::Rgb24Header(kWidth, kHeight);
const vfw::FourCC kIv50 = vfw::MakeFourCC('I', 'V', '5', '0');

// All bytes are equal, so the value alone tells which write a chunk read back came from.
Bytes Frame(std::uint8_t value) { return Bytes(kHeader.biSizeImage, value); }

// Returns the recorder's answer, which means "go on recording" and not "frame stored": it is also
// true for a lost frame that is tolerated. Tests that care compare write_errors() or the file size
// too.
bool Write(AviRecorder& r, std::uint8_t value = 0x33) {
  Bytes f = Frame(value);
  return r.WriteFrame(f.data(), static_cast<std::uint32_t>(f.size()), true, 0, 0);
}

avi::AviReader Read(const std::string& path) {
  auto reader = avi::AviReader::Open(path);
  EXPECT_TRUE(reader.ok()) << (reader.ok() ? "" : reader.error().message);
  return std::move(reader.value());
}

// GoogleTest builds a new fixture for each test, so each test has its own dir_.
class AviRecorderTest : public ::testing::Test {
 protected:
  std::string Path(const char* name = "r.avi") { return dir_ / name; }
  TempDir dir_;
};

TEST_F(AviRecorderTest, WritesAnUncompressedStreamWithTheGivenInformation) {
  AviRecorder r;
  // The frame rate is passed as 1000 / 250 = 4, for one frame every 250 ms. The quality of 5000
  // has no effect without compression; the header check below expects 0xFFFFFFFF.
  ASSERT_TRUE(r.OpenFile(Path(), kHeader, 1000 / 250, false, 0, 5000, 0, false));
  EXPECT_EQ(r.CurrentFileSize(), 0u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Write(r, static_cast<std::uint8_t>(i)));
    // While a new file is being recorded the size counts frame data only: 2304, 4608, 6912, 9216.
    // Headers and index are left out until the file is closed.
    EXPECT_EQ(r.CurrentFileSize(), (i + 1) * kHeader.biSizeImage);
  }
  EXPECT_TRUE(r.CloseFile());
  // After closing, the size is that of the finished file on disk, headers and index included.
  EXPECT_EQ(r.CurrentFileSize(), fs::file_size(Path()));
  EXPECT_TRUE(r.path().empty());

  avi::AviReader reader = Read(Path());
  ASSERT_EQ(reader.streams().size(), 1u);
  const avi::StreamInfo& s = reader.streams()[0];
  EXPECT_EQ(s.header.type, avi::kStreamTypeVideo);
  EXPECT_EQ(s.header.handler, 0u);
  EXPECT_EQ(s.header.rate, 4u);
  EXPECT_EQ(s.header.scale, 1u);
  EXPECT_EQ(s.header.quality, 0xFFFFFFFFu);
  EXPECT_EQ(s.header.length, 4u);
  EXPECT_EQ(s.header.frame_right, kWidth);
  EXPECT_EQ(s.header.frame_bottom, kHeight);
  const avi::BitmapInfoHeader f = avi::BitmapInfoHeader::Decode(s.format.data());
  EXPECT_EQ(f.compression, 0u);
  EXPECT_EQ(f.bit_count, 24);
  EXPECT_EQ(f.height, kHeight);  // bottom-up rows
  ASSERT_EQ(s.chunks.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    auto data = reader.ReadChunk(0, i);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data.value(), Frame(static_cast<std::uint8_t>(i)));
    EXPECT_TRUE(s.chunks[i].key_frame);
  }
}

TEST_F(AviRecorderTest, AFileWithoutFramesIsRemoved) {
  AviRecorder r;
  ASSERT_TRUE(r.OpenFile(Path(), kHeader, 10, false, 0, 0, 0, false));
  // The file is created on opening, not at the first frame, so closing has something to remove.
  EXPECT_TRUE(fs::exists(Path()));
  r.CloseFile();
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_EQ(r.CurrentFileSize(), 0u);
}

TEST_F(AviRecorderTest, AppendContinuesTheFilesOwnStream) {
  {
    // The scope ends without CloseFile, so the destructor has to finish the file; the append below
    // depends on that.
    AviRecorder first;
    ASSERT_TRUE(first.OpenFile(Path(), kHeader, 7, false, 0, 0, 0, false));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(Write(first, static_cast<std::uint8_t>(i)));
  }
  const auto size = fs::file_size(Path());

  // Nothing added: the file stays as it was.
  AviRecorder r;
  ASSERT_TRUE(r.OpenFile(Path(), kHeader, 25, false, 0, 0, 0, true));
  EXPECT_EQ(r.next_frame(), 50u);
  EXPECT_EQ(r.CurrentFileSize(), size);
  EXPECT_EQ(r.stream_info().rate, 7u);  // the file's own, not the 25 asked
  // No frame was written in this session, yet the file must survive: removal on closing applies to
  // new files without frames, not to appended ones.
  r.CloseFile();
  ASSERT_TRUE(fs::exists(Path()));
  EXPECT_EQ(fs::file_size(Path()), size);

  ASSERT_TRUE(r.OpenFile(Path(), kHeader, 25, false, 0, 0, 0, true));
  ASSERT_TRUE(Write(r, 0xEE));
  // Appending counts on from the whole old file, headers included, plus the new frame data.
  EXPECT_EQ(r.CurrentFileSize(), size + kHeader.biSizeImage);
  r.CloseFile();
  avi::AviReader reader = Read(Path());
  ASSERT_EQ(reader.streams()[0].chunks.size(), 51u);
  EXPECT_EQ(reader.streams()[0].header.rate, 7u);
  EXPECT_EQ(reader.ReadChunk(0, 50).value(), Frame(0xEE));
  // The last old frame is checked beside the new one to show that appending overwrote nothing.
  EXPECT_EQ(reader.ReadChunk(0, 49).value(), Frame(49));
}

TEST_F(AviRecorderTest, AppendToAMissingFileCreatesIt) {
  AviRecorder r;
  ASSERT_TRUE(r.OpenFile(Path(), kHeader, 10, false, 0, 0, 0, true));
  EXPECT_EQ(r.CurrentFileSize(), 0u);
  EXPECT_EQ(r.next_frame(), 0u);
  ASSERT_TRUE(Write(r));
  r.CloseFile();
  EXPECT_EQ(Read(Path()).streams()[0].chunks.size(), 1u);
}

// What append cannot continue is refused and left exactly as it was.
TEST_F(AviRecorderTest, AppendRefusesFilesItCannotContinue) {
  const std::string text = Path("notes.avi");
  { std::ofstream(text) << "not a video"; }
  {
    AviRecorder other;
    // A valid AVI file, but its 64 x 48 frames do not match the 32 x 24 format asked for below.
    ASSERT_TRUE(other.OpenFile(Path("big.avi"), vfw::Rgb24Header(64, 48), 10, false, 0, 0, 0,
                               false));
    Bytes f(vfw::Rgb24ImageSize(64, 48), 1);
    ASSERT_TRUE(other.WriteFrame(f.data(), static_cast<std::uint32_t>(f.size()), true, 0, 0));
  }
  for (const std::string& path : {text, Path("big.avi")}) {
    const auto before = fs::file_size(path);
    AviRecorder r;
    EXPECT_FALSE(r.OpenFile(path, kHeader, 10, false, 0, 0, 0, true)) << path;
    EXPECT_EQ(r.CurrentFileSize(), 0u);
    // Closing after a refused open must not treat the file as an empty recording and delete it.
    r.CloseFile();
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(fs::file_size(path), before) << path;
  }
}

TEST_F(AviRecorderTest, FreeSpaceBelowEightMillionBytesStopsTheRecording) {
  struct Case {
    std::optional<std::uint64_t> free;
    bool writes;
  };
  // The limit is inclusive: exactly 8,000,000 bytes is enough. An unknown amount of free space
  // does not stop the recording.
  const Case cases[] = {{7'999'999, false}, {8'000'000, true}, {std::nullopt, true}};
  for (const Case& c : cases) {
    RecorderEnvironment env;
    env.free_bytes = [&](const std::string&) { return c.free; };
    AviRecorder r(env);
    ASSERT_TRUE(r.OpenFile(Path(), kHeader, 10, false, 0, 0, 0, false));
    // Lack of space ends the recording at once, without the four tolerated losses that failed
    // writes get.
    EXPECT_EQ(Write(r), c.writes) << (c.free ? *c.free : 0);
    r.CloseFile();
    // A refused first frame leaves a new file without frames, which closing removes.
    EXPECT_EQ(fs::exists(Path()), c.writes);
  }
}

TEST_F(AviRecorderTest, FreeSpaceIsAskedOnTheFirstFrameThenEveryEleventhCall) {
  std::vector<int> asked;
  int call = 0;
  RecorderEnvironment env;
  env.free_bytes = [&](const std::string&) -> std::optional<std::uint64_t> {
    // The lambda reads the loop's counter by reference. It is 0 during OpenFile, so a question
    // asked there would show up as a 0 in the list.
    asked.push_back(call);
    return 1'000'000'000;
  };
  AviRecorder r(env);
  ASSERT_TRUE(r.OpenFile(Path(), kHeader, 10, false, 0, 0, 0, false));
  for (call = 1; call <= 24; ++call) ASSERT_TRUE(Write(r));
  EXPECT_EQ(asked, (std::vector<int>{1, 12, 23}));
  // A new file is checked at its first frame whatever the shared count says.
  ASSERT_TRUE(r.OpenFile(Path("b.avi"), kHeader, 10, false, 0, 0, 0, false));
  asked.clear();
  // The last question came at call 23, so the regular count would not ask again before the 34th
  // call; an answer here comes from the new file.
  call = 100;
  ASSERT_TRUE(Write(r));
  EXPECT_EQ(asked, (std::vector<int>{100}));
}

TEST_F(AviRecorderTest, FourFailedWritesAreToleratedTheFifthEndsIt) {
  int writes = 0;
  RecorderEnvironment env;
  env.write_frame = [&](avi::AviWriter& w, std::span<const std::uint8_t> data, bool key) {
    ++writes;
    // The first write reaches the real writer, so the file holds one frame and is kept on closing.
    if (writes >= 2) return Status(Error{EIO, "injected write failure"});
    return w.WriteChunk(0, data, key);
  };
  AviRecorder r(env);
  ASSERT_TRUE(r.OpenFile(Path(), kHeader, 10, false, 0, 0, 0, false));
  ASSERT_TRUE(Write(r));
  const std::uint32_t size = r.CurrentFileSize();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Write(r)) << "failure " << i + 1;
  EXPECT_FALSE(Write(r));
  // The fifth failure, the one that ends the recording, is counted as well.
  EXPECT_EQ(r.write_errors(), 5u);
  EXPECT_EQ(r.CurrentFileSize(), size);  // lost frames add nothing
  r.CloseFile();
  EXPECT_EQ(Read(Path()).streams()[0].chunks.size(), 1u);
}

TEST_F(AviRecorderTest, MjpgFramesCarryTheCodecsFormatAndKeyFlags) {
  AviRecorder r;
  ASSERT_TRUE(r.OpenFile(Path(), kHeader, 10, true, vfw::kFourCCMjpg, 8000, 2, false));
  EXPECT_TRUE(r.compressing());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Write(r, static_cast<std::uint8_t>(i * 40)));
  r.CloseFile();
  avi::AviReader reader = Read(Path());
  const avi::StreamInfo& s = reader.streams()[0];
  EXPECT_EQ(s.header.handler, vfw::kFourCCMjpg);
  EXPECT_EQ(s.header.quality, 8000u);
  EXPECT_EQ(avi::BitmapInfoHeader::Decode(s.format.data()).compression, vfw::kFourCCMjpg);
  ASSERT_EQ(s.chunks.size(), 5u);
  std::vector<bool> keys;
  for (const auto& c : s.chunks) keys.push_back(c.key_frame);
  // Motion JPEG frames stand alone: each is a key frame, whatever the key-frame interval.
  EXPECT_EQ(keys, std::vector<bool>(5, true));
  // A JPEG image starts with the marker bytes 0xFF 0xD8, so this shows that compressed data was
  // stored, not the raw frame of zeros.
  EXPECT_EQ(reader.ReadChunk(0, 0).value()[0], 0xFF);
}

// A frame the compressor gives no data for (here: cut short) is skipped and counted like a failed
// write; nothing reaches the file.
TEST_F(AviRecorderTest, AFrameWithoutCompressedDataIsSkippedAndCounted) {
  AviRecorder r;
  ASSERT_TRUE(r.OpenFile(Path(), kHeader, 10, true, vfw::kFourCCMjpg, -1, 0, false));
  ASSERT_TRUE(Write(r));
  const std::uint32_t size = r.CurrentFileSize();
  // Half a frame, 1152 bytes where the format needs 2304.
  Bytes short_frame(kHeader.biSizeImage / 2, 0x10);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(r.WriteFrame(short_frame.data(), static_cast<std::uint32_t>(short_frame.size()),
                             true, 0, 0));
  }
  EXPECT_EQ(r.write_errors(), 4u);
  EXPECT_EQ(r.CurrentFileSize(), size);
  EXPECT_FALSE(
      r.WriteFrame(short_frame.data(), static_cast<std::uint32_t>(short_frame.size()), true, 0, 0));
  r.CloseFile();
  EXPECT_EQ(Read(Path()).streams()[0].chunks.size(), 1u);
}

TEST_F(AviRecorderTest, AnUnknownCodecRecordsUncompressed) {
  AviRecorder r;
  // Opening succeeds although no compressor is found; the requested quality of 5000 is dropped
  // along with the codec.
  ASSERT_TRUE(r.OpenFile(Path(), kHeader, 10, true, kIv50, 5000, 0, false));
  EXPECT_FALSE(r.compressing());
  EXPECT_EQ(r.stream_info().handler, 0u);
  EXPECT_EQ(r.stream_info().quality, 0xFFFFFFFFu);
  ASSERT_TRUE(Write(r, 7));
  r.CloseFile();
  avi::AviReader reader = Read(Path());
  EXPECT_EQ(avi::BitmapInfoHeader::Decode(reader.streams()[0].format.data()).compression, 0u);
  EXPECT_EQ(reader.ReadChunk(0, 0).value(), Frame(7));
}

// Past the first RIFF's limit (lowered here) the file goes on in OpenDML extension RIFFs and
// stays one file that ffprobe reads whole.
TEST_F(AviRecorderTest, AFileCrossingTheOpenDmlLimitReadsWhole) {
  RecorderEnvironment env;
  // Each frame takes 2304 bytes plus an 8-byte chunk header, so 65536 / 2312 leaves room for at
  // most 28 frames in a RIFF.
  env.writer.riff_size_limit = 64 * 1024;
  env.writer.index_room_entries = 64;
  AviRecorder r(env);
  ASSERT_TRUE(r.OpenFile(Path(), kHeader, 10, false, 0, 0, 0, false));
  constexpr int kFrames = 100;  // about 230 KB: four RIFFs
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(Write(r, static_cast<std::uint8_t>(i)));
  r.CloseFile();
  avi::AviReader reader = Read(Path());
  EXPECT_GT(reader.segments().size(), 2u);
  ASSERT_EQ(reader.streams()[0].chunks.size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(reader.ReadChunk(0, kFrames - 1).value(), Frame(kFrames - 1));
  // ffprobe counts the packets independently, so an error shared by the project's own writer and
  // reader would still show.
  EXPECT_EQ(avi::testing::ProbeStream(Path(), "v:0")["nb_read_packets"],
            std::to_string(kFrames));
}

TEST_F(AviRecorderTest, CheckRecordedFileRemovesOnlyUnreadableFiles) {
  {
    AviRecorder r;
    ASSERT_TRUE(r.OpenFile(Path("good.avi"), kHeader, 10, false, 0, 0, 0, false));
    ASSERT_TRUE(Write(r));
  }
  fs::copy_file(Path("good.avi"), Path("cut.avi"));
  // Thirty bytes keep the 12-byte RIFF header but end inside the header list, so the file looks
  // like AVI and still cannot be read.
  fs::resize_file(Path("cut.avi"), 30);
  { std::ofstream(Path("text.avi")) << "hello"; }
  struct Case {
    std::string name;
    std::int32_t result;
    bool kept;
  };
  // A missing file gives 0, like a good one; only a file that exists and cannot be read gives 1
  // and is removed.
  const Case cases[] = {
      {"good.avi", 0, true}, {"cut.avi", 1, false}, {"text.avi", 1, false}, {"none.avi", 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRecordedFile(Path(c.name.c_str())), c.result) << c.name;
    EXPECT_EQ(fs::exists(Path(c.name.c_str())), c.kept) << c.name;
  }
}

TEST(DiskSpaceTest, ThresholdAndAnswerOfTheFileSystem) {
  EXPECT_FALSE(EnoughDiskSpace(7'999'999));
  EXPECT_TRUE(EnoughDiskSpace(8'000'000));
  EXPECT_TRUE(EnoughDiskSpace(std::nullopt));
  TempDir dir;
  // The file need not exist yet, only its folder. A missing folder gives no value, which
  // EnoughDiskSpace takes as enough.
  EXPECT_TRUE(FreeDiskBytes(dir / "not-yet.avi").has_value());
  EXPECT_FALSE(FreeDiskBytes("/no/such/folder/x.avi").has_value());
}

}  // namespace
}  // namespace vidane::media
