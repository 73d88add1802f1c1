// Compressed frames as recordings store them: frames from the codec layer written with the AVI
// writer, then read back by ffprobe and ffmpeg, which know nothing of our code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "avi/avi_test_util.h"
#include "avi/writer.h"
#include "platform/temp_dir.h"
#include "vfw/codec_registry.h"
#include "vfw/h264_codec.h"
#include "vfw/sequential_compression.h"
#include "vfw/test_frames.h"

namespace vidane::vfw {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct CodecCase {
  const char* name;
  FourCC code;
  const char* probed_codec;  // ffprobe's name for it
  bool intra_only;  // every frame stands alone, so every frame is a key frame
};

// An entry added here runs through both tests below, and its name becomes the test's suffix, so
// names must be unique and made of letters and digits.
const CodecCase kCodecs[] = {
    {"H264", kFourCCH264, "h264", false},
    {"MJPG", kFourCCMjpg, "mjpeg", true},
};

// A compression sequence writing into a new AVI file, as a recorder does.
class CompressedFile {
 public:
  // Opens the codec, starts the sequence and creates the file, in that order, because the stream
  // header is filled from the format the codec reports. Failures are recorded with EXPECT, since
  // gtest's ASSERT macros return from the function and cannot be used in a constructor.
  CompressedFile(const std::string& path, FourCC code, const BitmapInfoHeader& input,
                 std::int32_t key_interval) {
    auto codec = OpenCodec(kCodecTypeVideo, code, CodecMode::kFastCompress);
    EXPECT_TRUE(codec) << codec.error().message;
    if (!codec) return;
    codec_ = std::move(codec.value());
    EXPECT_EQ(codec_->CompressGetFormat(input, &output_), ICERR_OK);
    vars_.flags = kCompressVarsValid;
    vars_.codec = codec_.get();
    vars_.handler = code;
    // The sequence holds plain pointers to output_ and to the codec. Both are members next to
    // vars_, so they stay valid for as long as it does.
    vars_.output_format = &output_;
    vars_.key_interval = key_interval;
    EXPECT_TRUE(SeqCompressFrameStart(vars_, input));

    // The codec layer and the AVI writer have separate header types of the same name, so the
    // fields are carried over one by one.
    avi::BitmapInfoHeader format;
    format.width = output_.biWidth;
    format.height = output_.biHeight;
    format.bit_count = output_.biBitCount;
    format.compression = output_.biCompression;
    format.size_image = output_.biSizeImage;
    avi::StreamSetup stream;
    stream.header.type = avi::kStreamTypeVideo;
    stream.header.handler = code;
    stream.header.rate = 10;
    stream.header.frame_right = static_cast<std::int16_t>(output_.biWidth);
    stream.header.frame_bottom = static_cast<std::int16_t>(output_.biHeight);
    stream.format = format.Encode();
    auto writer = avi::AviWriter::Create(path, {stream});
    EXPECT_TRUE(writer) << writer.error().message;
    if (writer) writer_ = std::move(writer.value());
  }

  // The destructor body runs before the members are destroyed, so the sequence ends while codec_
  // and output_ still exist.
  ~CompressedFile() { SeqCompressFrameEnd(vars_); }

  // Compresses and writes one frame; its key-frame flag is kept for the checks.
  void Add(std::span<const std::uint8_t> image, std::uint32_t flags = 0) {
    bool key = false;
    std::int32_t size = 0;
    const std::uint8_t* data = SeqCompressFrame(vars_, flags, image, key, size);
    // keys_ grows only after a successful write, so its size is the number of the frame being
    // added. A failed ASSERT leaves Add alone; the calling test runs on.
    ASSERT_NE(data, nullptr) << "frame " << keys_.size();
    ASSERT_TRUE(writer_->WriteChunk(0, {data, static_cast<std::size_t>(size)}, key).ok());
    keys_.push_back(key);
  }

  // Call it after the last Add and before ffprobe or ffmpeg opens the file.
  void Close() { ASSERT_TRUE(writer_->Close().ok()); }
  const std::vector<bool>& keys() const { return keys_; }

 private:
  std::unique_ptr<Codec> codec_;
  BitmapInfoHeader output_;
  CompressVars vars_;
  std::unique_ptr<avi::AviWriter> writer_;
  std::vector<bool> keys_;
};

class CompressedAviTest : public ::testing::TestWithParam<CodecCase> {
 protected:
  platform::testing::TempDir dir_;
};

TEST_P(CompressedAviTest, EveryFrameDecodesAndTheIndexKeepsTheKeyFrames) {
  const CodecCase& c = GetParam();
  const std::string path = dir_.path() + "/moving.avi";
  constexpr int kWidth = 320, kHeight = 240, kFrames = 14;
  {
    // The inner scope ends the sequence and destroys the writer before the stream checks further
    // down.
    CompressedFile file(path, c.code, Rgb24Header(kWidth, kHeight), /*key_interval=*/5);
    testing::MovingScene scene(kWidth, kHeight);
    for (int i = 0; i < kFrames; ++i) {
      // With an interval of 5, frames 0 and 5 are key frames by themselves. The request at 7
      // restarts the count, so the next one is 12 and not 10.
      file.Add(scene.Frame(i), i == 7 ? kCompressKeyFrame : 0);
    }
    file.Close();
    // A codec with predicted frames keys the first frame, every interval after the last key frame
    // and the frame asked for; a codec of stand-alone frames keys every frame.
    std::vector<bool> expected = {true, false, false, false, false, true, false,
                                  true, false, false, false, false, true, false};
    if (c.intra_only) expected.assign(kFrames, true);
    EXPECT_EQ(file.keys(), expected);

    const std::vector<std::string> flags = avi::testing::ProbePacketFlags(path, "v:0");
    // Fatal on a mismatch, because the loop below indexes flags by frame number.
    ASSERT_EQ(flags.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
      // ffprobe puts K first in a packet's flags when the container marks it as a key frame, so
      // this compares the file's own marking with what the codec reported.
      EXPECT_EQ(flags[i].starts_with("K"), expected[i]) << "frame " << i << ": " << flags[i];
    }
  }
  auto stream = avi::testing::ProbeStream(path, "v:0");
  EXPECT_EQ(stream["codec_name"], c.probed_codec);
  EXPECT_EQ(stream["width"], std::to_string(kWidth));
  EXPECT_EQ(stream["height"], std::to_string(kHeight));
  EXPECT_EQ(stream["nb_read_packets"], std::to_string(kFrames));

  // Decoding the whole file gives every frame and no complaint.
  int rc = 0;
  // The null muxer decodes the stream and throws the pictures away. With the log level at error
  // and stderr joined to stdout, the captured text is empty unless ffmpeg met a problem.
  const std::string errors =
      avi::testing::RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(errors, "");
  // nb_read_packets above counts stored chunks; nb_read_frames counts pictures that really came
  // out of the decoder, so a chunk that cannot be decoded shows up here.
  const std::string decoded = avi::testing::RunCommand(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" +
      path + "'");
  EXPECT_EQ(std::atoi(decoded.c_str()), kFrames) << decoded;
}

// Both row orders and both RGB depths come out upright: the quadrant pattern decoded by ffmpeg.
TEST_P(CompressedAviTest, PicturesComeOutUpright) {
  const CodecCase& c = GetParam();
  constexpr int kWidth = 64, kHeight = 48;
  struct Input {
    const char* what;
    BitmapInfoHeader format;
    Bytes image;
  };
  BitmapInfoHeader rgb32 = Rgb24Header(kWidth, kHeight);
  rgb32.biBitCount = 32;
  // Four bytes a pixel need no row padding: 64 * 48 * 4 = 12288 bytes.
  Bytes image32(static_cast<std::size_t>(kWidth) * kHeight * 4);
  const Bytes image24 = testing::PatternRgb24(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const testing::Bgr p =
          testing::PixelAt(image24, static_cast<int>(Rgb24Stride(kWidth)), kHeight, x, y);
      // y counts from the top of the picture while the rows are stored bottom-up, so picture row 0
      // goes to stored row 47, at byte 47 * 64 * 4 = 12032.
      std::uint8_t* q = &image32[(static_cast<std::size_t>(kHeight - 1 - y) * kWidth + x) * 4];
      // RGB bitmaps store blue first. The fourth byte of the pixel keeps the zero it was created
      // with.
      q[0] = static_cast<std::uint8_t>(p.b);
      q[1] = static_cast<std::uint8_t>(p.g);
      q[2] = static_cast<std::uint8_t>(p.r);
    }
  }
  // A negative height marks top-down rows. The three entries show the same picture, so one set of
  // expected colours serves them.
  const Input inputs[] = {
      {"RGB24 bottom-up", Rgb24Header(kWidth, kHeight), image24},
      {"RGB24 top-down", Rgb24Header(kWidth, -kHeight),
       testing::PatternRgb24(kWidth, kHeight, /*bottom_up=*/false)},
      {"RGB32 bottom-up", rgb32, image32},
  };
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.what);
    const std::string path = dir_.path() + "/pattern.avi";
    CompressedFile file(path, c.code, in.format, 0);
    file.Add(in.image);
    file.Close();
    // stderr is not joined here, because stdout carries the raw picture and a message mixed into
    // it would shift the pixels.
    const std::string raw = avi::testing::RunCommand("ffmpeg -nostdin -v error -i '" + path +
                                                     "' -frames:v 1 -f rawvideo -pix_fmt bgr24 -");
    // 64 * 48 * 3 = 9216 bytes, rows packed without padding. A short result must stop the test
    // before PixelAt reads from it.
    ASSERT_EQ(raw.size(), static_cast<std::size_t>(kWidth) * kHeight * 3);
    const std::span<const std::uint8_t> pixels(reinterpret_cast<const std::uint8_t*>(raw.data()),
                                               raw.size());
    // The points are the quadrant centres (16,12), (48,12), (16,36) and (48,36), far from the
    // edges where lossy coding blends colours. A flipped picture swaps the upper and lower pairs.
    for (auto [x, y] :
         {std::pair{kWidth / 4, kHeight / 4}, std::pair{3 * kWidth / 4, kHeight / 4},
          std::pair{kWidth / 4, 3 * kHeight / 4}, std::pair{3 * kWidth / 4, 3 * kHeight / 4}}) {
      // ffmpeg writes raw video top row first, hence the false for bottom-up.
      const testing::Bgr got = testing::PixelAt(pixels, kWidth * 3, kHeight, x, y, false);
      // The tolerance leaves room for the colour conversion and the lossy coding.
      EXPECT_LE(testing::Distance(got, testing::PatternPixel(x, y, kWidth, kHeight)), 40)
          << "at " << x << "," << y << ": " << got.b << " " << got.g << " " << got.r;
    }
  }
}

// The suffix makes names such as Codecs/CompressedAviTest.PicturesComeOutUpright/H264, which can
// be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Codecs, CompressedAviTest, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vidane::vfw
