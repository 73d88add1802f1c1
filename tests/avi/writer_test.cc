/*
 * Writes small AVI files into a temporary directory and reads them back, through AviReader and,
 * for much of the content, through ffprobe or ffmpeg as an independent judge. Create takes a path
 * and a list of streams, WriteChunk names a stream by its position in that list, and Close adds
 * the index. Most tests keep the writer in an inner scope, so it is closed and destroyed before a
 * reader opens the path. The refresh test reads while the writer is still open, and the last one
 * makes writes fail part way.
 */
#include "avi/writer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <sstream>
#include <string>
#include <vector>

#include "avi/reader.h"
#include "avi_test_util.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/temp_dir.h"

namespace vidane::avi {
namespace {

using platform::testing::TempDir;
using testing::NumberedFrame;
using testing::ProbePacketFlags;
using testing::ProbeStream;
using testing::VideoStream;

// One picture size and frame rate to write. The rate is the fraction rate / scale, so 30000 / 1001
// is about 29.97 frames per second, and probed_rate is that same fraction as ffprobe prints it.
struct VideoCase {
  std::int32_t width, height;
  std::uint32_t rate, scale;
  int frames;
  const char* probed_rate;
};

TEST(AviWriterTest, UncompressedVideoReadsBackThroughFfprobeAndOurReader) {
  const VideoCase cases[] = {
      {64, 48, 6, 1, 5, "6/1"},                // 1000 / 150 ms, whole frames per second
      {33, 17, 30000, 1001, 3, "30000/1001"},  // rows padded to four bytes, odd sizes
      {1280, 720, 10, 1, 2, "10/1"},
  };
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    TempDir dir;
    const std::string path = dir / "clip.avi";
    // The same header sizes the frames written and the frames expected. At 33 pixels a row has 99
    // bytes of colour and is stored in 100, so a frame of 17 rows takes 1,700 bytes.
    const BitmapInfoHeader format = BitmapInfoHeader::Rgb24(c.width, c.height);
    {
      auto writer = AviWriter::Create(path, {VideoStream(c.width, c.height, c.rate, c.scale)});
      ASSERT_TRUE(writer.ok()) << writer.error().message;
      for (int i = 0; i < c.frames; ++i) {
        ASSERT_TRUE((*writer)->WriteChunk(0, NumberedFrame(format, i), true).ok());
      }
      // Closed by hand rather than by the destructor, so that its status can be checked and
      // file_size() can still be asked afterwards.
      ASSERT_TRUE((*writer)->Close().ok());
      // The writer's own count must agree with the disk after Close, so it has to include the
      // index that Close appends.
      EXPECT_EQ((*writer)->file_size(), platform::FileSize(path).value());
    }
    auto probe = ProbeStream(path, "v:0");
    EXPECT_EQ(probe["codec_name"], "rawvideo");
    EXPECT_EQ(probe["pix_fmt"], "bgr24");
    EXPECT_EQ(probe["width"], std::to_string(c.width));
    EXPECT_EQ(probe["height"], std::to_string(c.height));
    EXPECT_EQ(probe["r_frame_rate"], c.probed_rate);
    // ffprobe gets this number by reading packets through to the end, so it checks the chunks
    // themselves and not a count in a header.
    EXPECT_EQ(probe["nb_read_packets"], std::to_string(c.frames));

    auto reader = AviReader::Open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_TRUE(reader->has_idx1());
    // Asked along with has_idx1, because a reader could find an index and still build its own.
    EXPECT_FALSE(reader->index_rebuilt());
    EXPECT_EQ(reader->main_header().total_frames, static_cast<std::uint32_t>(c.frames));
    EXPECT_EQ(reader->main_header().flags & kAvifHasIndex, kAvifHasIndex);
    ASSERT_EQ(reader->streams().size(), 1u);
    const StreamInfo& video = reader->streams()[0];
    EXPECT_EQ(video.header.length, static_cast<std::uint32_t>(c.frames));
    EXPECT_EQ(video.header.rate, c.rate);
    EXPECT_EQ(video.header.scale, c.scale);
    // The digits are the stream number and "db" marks uncompressed pictures; a compressed stream
    // gets "dc", as the key frame test shows.
    EXPECT_EQ(video.chunk_id, MakeFourCC("00db"));
    // Stops the test on a wrong count, since the loop below asks for chunks 0 to c.frames - 1.
    ASSERT_EQ(video.chunks.size(), static_cast<std::size_t>(c.frames));
    for (int i = 0; i < c.frames; ++i) {
      EXPECT_EQ(reader->ReadChunk(0, static_cast<std::size_t>(i)).value(), NumberedFrame(format, i));
    }
  }
}

TEST(AviWriterTest, BottomUpFramesAreShownUpright) {
  TempDir dir;
  const std::string path = dir / "upright.avi";
  const BitmapInfoHeader format = BitmapInfoHeader::Rgb24(8, 4);
  // Stored bottom-up: the first two rows in memory are the bottom of the picture (black), the
  // last two its top (white).
  std::vector<std::uint8_t> frame(format.size_image, 0);
  // A row is 8 x 3 = 24 bytes and needs no padding, so the frame has 96 bytes. The fill starts at
  // byte 48, which is the first byte of the third row in memory.
  std::fill(frame.begin() + frame.size() / 2, frame.end(), 0xFF);
  {
    auto writer = AviWriter::Create(path, {testing::VideoStream(8, 4, 1)});
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE((*writer)->WriteChunk(0, frame, true).ok());
  }  // closed by its destructor
  // ffmpeg writes the frame as raw RGB with the top row first, and od turns it into decimal
  // numbers. -An drops the offsets, which would be parsed as pixel values, and -v stops od from
  // shortening repeated lines to an asterisk, which would end the parsing early.
  const std::string rgb = testing::RunCommand("ffmpeg -v error -i '" + path +
                                              "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - | od -An -tu1 -v");
  std::vector<int> values;
  std::istringstream in(rgb);
  for (int v; in >> v;) values.push_back(v);
  // Must hold before front() and back() are used, which are undefined on an empty vector; that is
  // what a failed ffmpeg run would leave.
  ASSERT_EQ(values.size(), 8u * 4 * 3);
  EXPECT_EQ(values.front(), 255);  // the top row comes out first
  EXPECT_EQ(values.back(), 0);
}

TEST(AviWriterTest, KeyFrameFlagsReachTheIndex) {
  TempDir dir;
  const std::string path = dir / "keys.avi";
  StreamSetup video = VideoStream(16, 16, 25);
  // The format is kept as encoded bytes, so it is decoded, changed and encoded again. With a
  // compression code set, the writer no longer treats the stream as uncompressed, which shows in
  // the chunk id below.
  BitmapInfoHeader compressed = BitmapInfoHeader::Decode(video.format.data());
  compressed.compression = MakeFourCC("VDNx");
  video.format = compressed.Encode();
  video.header.handler = MakeFourCC("VDNx");
  const std::vector<bool> keys = {true, false, false, true, false, false};
  {
    auto writer = AviWriter::Create(path, {video});
    ASSERT_TRUE(writer.ok());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The sizes run from 100 to 105 bytes, so even and odd ones alternate. RIFF pads odd chunks
      // to an even length, and an index that missed the padding would point to the wrong place
      // from the third chunk on.
      ASSERT_TRUE((*writer)->WriteChunk(0, std::vector<std::uint8_t>(100 + i, 1), keys[i]).ok());
    }
    ASSERT_TRUE((*writer)->Close().ok());
  }
  auto reader = AviReader::Open(path);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->streams()[0].chunk_id, MakeFourCC("00dc"));
  const std::vector<std::string> flags = ProbePacketFlags(path, "v:0");
  // Guards the indexing below, where one flag string is taken for each frame written.
  ASSERT_EQ(flags.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(reader->streams()[0].chunks[i].key_frame, keys[i]) << i;
    // ffprobe starts the flags of a key frame with K and puts another character there for the
    // rest, so the first character is enough.
    EXPECT_EQ(flags[i][0] == 'K', keys[i]) << i << ": " << flags[i];
  }
}

TEST(AviWriterTest, VideoAndSoundInterleavedKeepBothDurations) {
  TempDir dir;
  const std::string path = dir / "av.avi";
  const BitmapInfoHeader format = BitmapInfoHeader::Rgb24(32, 24);
  constexpr int kFrames = 20;               // 10 frames per second: 2 s
  // One chunk is 4,410 samples of 4 bytes, or 17,640 bytes. Twenty of them last 2 s, the same as
  // the 20 frames.
  constexpr std::size_t kSoundChunk = 4410 * 4;  // 0.1 s of 16-bit stereo
  {
    auto writer = AviWriter::Create(path, {VideoStream(32, 24, 10), testing::StereoSoundStream()});
    ASSERT_TRUE(writer.ok());
    for (int i = 0; i < kFrames; ++i) {
      // Stream 1 is the sound because it comes second in the list given to Create. Each turn
      // writes a tenth of a second of sound and then the frame for that tenth.
      ASSERT_TRUE((*writer)->WriteChunk(1, std::vector<std::uint8_t>(kSoundChunk, 3), true).ok());
      ASSERT_TRUE((*writer)->WriteChunk(0, NumberedFrame(format, i), true).ok());
    }
    // Sound length is counted in samples, not chunks or bytes: 20 x 4,410 = 88,200. The writer's
    // header in memory is already up to date before Close.
    EXPECT_EQ((*writer)->stream_header(1).length, 88200u);
    ASSERT_TRUE((*writer)->Close().ok());
  }
  auto video = ProbeStream(path, "v:0");
  auto sound = ProbeStream(path, "a:0");
  EXPECT_EQ(video["nb_read_packets"], "20");
  EXPECT_EQ(video["duration"], "2.000000");
  EXPECT_EQ(sound["codec_name"], "pcm_s16le");
  EXPECT_EQ(sound["sample_rate"], "44100");
  EXPECT_EQ(sound["channels"], "2");
  EXPECT_EQ(sound["nb_frames"], "88200");  // samples
  // 88,200 samples at 44,100 per second end at 2.0 s. A length given in chunks or bytes would move
  // this end away from that of the video.
  EXPECT_DOUBLE_EQ(testing::ProbeEndSeconds(path, "a:0"), 2.0);
  EXPECT_DOUBLE_EQ(testing::ProbeEndSeconds(path, "v:0"), 2.0);

  auto reader = AviReader::Open(path);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(reader->streams().size(), 2u);
  EXPECT_EQ(reader->main_header().flags & kAvifIsInterleaved, kAvifIsInterleaved);
  EXPECT_EQ(reader->main_header().total_frames, 20u);  // video frames, not chunks
  EXPECT_EQ(reader->streams()[1].chunk_id, MakeFourCC("01wb"));
  EXPECT_EQ(reader->streams()[1].Length(), 88200u);
  EXPECT_EQ(reader->streams()[1].header.length, 88200u);
  EXPECT_EQ(reader->streams()[0].Length(), 20u);
  EXPECT_EQ(WaveFormat::Decode(reader->streams()[1].format.data()).samples_per_sec, 44100u);
}

// The headers on disk follow the data within the refresh interval, without a close.
TEST(AviWriterTest, HeadersCatchUpWithinTheRefreshInterval) {
  platform::ManualClock clock(5000);
  // Installed before the writer is made, so that the refresh interval is measured on the manual
  // clock. The writer is declared later and so destroyed first, while this clock is still in
  // place.
  platform::ScopedProcessClock use_clock(clock);
  TempDir dir;
  const std::string path = dir / "live.avi";
  const BitmapInfoHeader format = BitmapInfoHeader::Rgb24(16, 8);
  auto writer = AviWriter::Create(path, {VideoStream(16, 8, 10)});
  ASSERT_TRUE(writer.ok());
  // Opens the path afresh at each call, so it sees what has reached the file and not what the open
  // writer holds in memory.
  auto on_disk = [&] {
    auto reader = AviReader::Open(path);
    EXPECT_TRUE(reader.ok());
    return reader->streams()[0].header.length;
  };
  // ASSERT_TRUE returns from the function it stands in, so this lambda returns nothing, and a
  // failure leaves the lambda but not the test.
  auto write = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE((*writer)->WriteChunk(0, NumberedFrame(format, 0), true).ok());
    }
  };
  write(1);
  EXPECT_EQ(on_disk(), 1u);  // the first chunk is counted at once
  write(3);
  // The first refresh happened at 5000 and the clock now reads 5999. The fifth chunk comes 999 ms
  // after it, so the header still says 1.
  clock.Advance(999);
  write(1);
  EXPECT_EQ(on_disk(), 1u);
  // At 6000 a full 1,000 ms have passed. It takes another write to bring the header up to date,
  // and it then counts all six chunks at once.
  clock.Advance(1);
  write(1);
  EXPECT_EQ(on_disk(), 6u);
  write(2);
  // The two chunks just written fall inside a new interval, so without this call the header would
  // still say 6.
  ASSERT_TRUE((*writer)->FlushHeaders().ok());
  EXPECT_EQ(on_disk(), 8u);
  auto reader = AviReader::Open(path);
  ASSERT_TRUE(reader.ok());
  // The reader lists the chunks although there is no idx1 yet, so it must find them from the data
  // itself.
  EXPECT_EQ(reader->streams()[0].chunks.size(), 8u);
  EXPECT_EQ(reader->main_header().total_frames, 8u);
  EXPECT_EQ(reader->main_header().flags & kAvifHasIndex, 0u);  // no idx1 until the close
}

TEST(AviWriterTest, RefusesBadStreamsPathsAndWritesAfterClose) {
  TempDir dir;
  EXPECT_EQ(AviWriter::Create(dir / "none.avi", {}).error().code, EINVAL);
  // Create does not make missing directories. The error keeps the system's code, and its message
  // names the path.
  auto missing = AviWriter::Create(dir / "missing/clip.avi", {VideoStream(8, 8, 1)});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_NE(missing.error().message.find("missing/clip.avi"), std::string::npos);

  auto writer = AviWriter::Create(dir / "clip.avi", {VideoStream(8, 8, 1)});
  ASSERT_TRUE(writer.ok());
  // With one stream the only valid number is 0. The refused write does no lasting harm, as the
  // Close after it succeeds.
  EXPECT_EQ((*writer)->WriteChunk(1, std::vector<std::uint8_t>(4), true).error().code, EINVAL);
  ASSERT_TRUE((*writer)->Close().ok());
  // A second Close does nothing and succeeds, while a write after closing fails with EBADF.
  EXPECT_TRUE((*writer)->Close().ok());
  EXPECT_EQ((*writer)->WriteChunk(0, std::vector<std::uint8_t>(4), true).error().code, EBADF);
  // A file closed without chunks is still a valid (empty) AVI file.
  auto reader = AviReader::Open(dir / "clip.avi");
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  EXPECT_TRUE(reader->streams()[0].chunks.empty());
}

// The file system fills in the middle of a frame, so that not even the index fits after it: the
// close still brings the headers up to date and cuts the broken frame off, and both readers read
// every whole frame.
TEST(AviWriterTest, AFileSystemFullBeforeTheIndexStillClosesReadable) {
  TempDir dir;
  const std::string path = dir / "full.avi";
  const BitmapInfoHeader format = BitmapInfoHeader::Rgb24(8, 8);
  auto writer = AviWriter::Create(path, {VideoStream(8, 8, 10)});
  ASSERT_TRUE(writer.ok());
  constexpr int kFrames = 200;  // an index of 3,200 bytes
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE((*writer)->WriteChunk(0, NumberedFrame(format, i), true).ok());
  }
  // A file size limit stands in for the full file system: the next frame gets 50 bytes in.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limited = old;
  // A frame takes 8 x 8 x 3 = 192 bytes after an 8-byte chunk header, so 50 bytes break it off
  // inside the pixels. Even with the broken frame removed there is no room for an index of 200 x
  // 16 bytes. Only the soft limit is lowered, as a lowered hard limit could not be raised again
  // without privileges.
  limited.rlim_cur = (*writer)->file_size() + 50;
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error that the writer can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  // Both results are stored and checked after the limit is lifted, because it holds for the whole
  // process, including any file the test framework writes.
  const bool written = (*writer)->WriteChunk(0, NumberedFrame(format, kFrames), true).ok();
  const Status closed = (*writer)->Close();
  // Must come before the readers below: ffprobe runs as a child process and would inherit the
  // lowered limit.
  setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_FALSE(closed.ok());  // the index did not fit: the failure is told

  auto reader = AviReader::Open(path);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader.value().streams()[0].chunks.size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(reader.value().main_header().total_frames, static_cast<std::uint32_t>(kFrames));
  EXPECT_EQ(reader.value().streams()[0].header.length, static_cast<std::uint32_t>(kFrames));
  EXPECT_EQ(ProbeStream(path, "v:0")["nb_read_packets"], std::to_string(kFrames));
}

}  // namespace
}  // namespace vidane::avi
