/*
 * Checks the H.264 codec in two ways: by direct calls that ask which formats it takes and gives,
 * and through a compression sequence that feeds it a moving scene. The fixture opens the codec,
 * fills the sequence variables and starts the sequence; its frame helper then keeps the last
 * compressed frame and key flag for the checks. Tests look at the NAL unit types and sizes of
 * those frames and do not decode them. A sequence has to be ended before the fixture opens another
 * codec, because the variables point at the old one.
 */
#include "vfw/h264_codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <set>
#include <vector>

#include "vfw/codec_registry.h"
#include "vfw/sequential_compression.h"
#include "vfw/test_frames.h"

namespace vidane::vfw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// On failure the error is recorded and null comes back, so most callers assert on the pointer
// before they use it.
std::unique_ptr<Codec> OpenH264(CodecMode mode = CodecMode::kFastCompress) {
  auto codec = OpenCodec(kCodecTypeVideo, kFourCCH264, mode);
  EXPECT_TRUE(codec) << codec.error().message;
  return codec ? std::move(codec.value()) : nullptr;
}

// The NAL unit types of an Annex B frame, in order; empty when a unit lacks its start code.
std::vector<int> NalTypes(std::span<const std::uint8_t> frame) {
  std::vector<int> types;
  std::size_t i = 0;
  // Only the beginning of the frame is checked for a start code; what follows is scanned.
  if (frame.size() < 4 || frame[0] != 0 || frame[1] != 0) return {};
  // The bound keeps frame[i + 3], the byte after a start code, inside the frame.
  while (i + 3 < frame.size()) {
    // This finds both forms of start code. For 00 00 00 01 there is no match at the first zero,
    // and the scan matches one byte later. H.264 escapes this pattern inside a unit, so a match is
    // a real boundary.
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
      // The low five bits of the header byte hold the type: 0x67 gives 7, a sequence parameter
      // set, and 0x65 gives 5, an IDR slice.
      types.push_back(frame[i + 3] & 0x1F);
      i += 3;
    } else {
      ++i;
    }
  }
  return types;
}

TEST(H264CodecTest, AcceptsEvenSizedRgbAndYuvInput) {
  struct Case {
    const char* what;
    BitmapInfoHeader in;
    bool accepted;
  };
  const Case cases[] = {
      {"RGB24 bottom-up", Rgb24Header(320, 240), true},
      {"RGB24 top-down", Rgb24Header(320, -240), true},
      {"RGB32", testing::FrameFormat(kCompressionRgb, 320, 240, 32), true},
      {"YUY2", testing::FrameFormat(kFourCCYuy2, 320, 240, 16), true},
      {"I420", testing::FrameFormat(kFourCCI420, 320, 240, 12), true},
      {"RGB16", testing::FrameFormat(kCompressionRgb, 320, 240, 16), false},
      {"MJPG", testing::FrameFormat(kFourCCMjpg, 320, 240, 24), false},
      {"odd width", Rgb24Header(321, 240), false},
      {"odd height", Rgb24Header(320, 239), false},
      {"empty", Rgb24Header(0, 240), false},
  };
  std::unique_ptr<Codec> codec = OpenH264();
  ASSERT_TRUE(codec);
  for (const Case& c : cases) {
    // A null output asks about the input format alone.
    EXPECT_EQ(codec->CompressQuery(c.in, nullptr) == ICERR_OK, c.accepted) << c.what;
  }
}

TEST(H264CodecTest, GivesAnH264FormatOfTheInputSize) {
  std::unique_ptr<Codec> codec = OpenH264();
  ASSERT_TRUE(codec);
  const BitmapInfoHeader in = Rgb24Header(320, -240);
  // Without an output header the call returns the number of bytes the format needs, here a 40-byte
  // header.
  EXPECT_EQ(codec->CompressGetFormat(in, nullptr), 40);
  BitmapInfoHeader out;
  ASSERT_EQ(codec->CompressGetFormat(in, &out), ICERR_OK);
  EXPECT_EQ(out.biSize, 40u);
  EXPECT_EQ(out.biCompression, kFourCCH264);
  EXPECT_EQ(out.biWidth, 320);
  // The input was top-down with height -240; the compressed format carries the plain positive
  // height.
  EXPECT_EQ(out.biHeight, 240);
  // A buffer allocated from biSizeImage must hold the largest frame the codec can announce.
  EXPECT_GE(static_cast<std::int32_t>(out.biSizeImage), codec->CompressGetSize(in, out));
  EXPECT_EQ(codec->CompressQuery(in, &out), ICERR_OK);

  BitmapInfoHeader mjpg = out;
  mjpg.biCompression = kFourCCMjpg;
  EXPECT_EQ(codec->CompressQuery(in, &mjpg), ICERR_BADFORMAT);
  BitmapInfoHeader smaller = out;
  smaller.biWidth = 160;
  EXPECT_EQ(codec->CompressBegin(in, smaller), ICERR_BADFORMAT);
  // A codec opened for queries may describe formats but must refuse to begin compressing.
  EXPECT_EQ(OpenH264(CodecMode::kQuery)->CompressBegin(in, out), ICERR_UNSUPPORTED);
}

// Drives the codec as a recorder does: through a compression sequence.
class H264SequenceTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 240;

  // The ASSERTs return from Start only, so after a failure here the calling test still goes on to
  // its next line.
  void Start(std::int32_t key_interval, std::int32_t quality = kQualityDefault,
             std::int32_t data_rate = 0, BitmapInfoHeader input = Rgb24Header(kWidth, kHeight)) {
    // This destroys the codec of an earlier Start, so a test that starts again first calls
    // SeqCompressFrameEnd while that codec still exists.
    codec_ = OpenH264();
    ASSERT_TRUE(codec_);
    ASSERT_EQ(codec_->CompressGetFormat(input, &output_), ICERR_OK);
    vars_.flags = kCompressVarsValid;
    vars_.codec = codec_.get();
    vars_.handler = kFourCCH264;
    vars_.output_format = &output_;
    vars_.key_interval = key_interval;
    vars_.quality = quality;
    vars_.data_rate = data_rate;
    // The data rate is shared out over these: 20 KB/s at 10 frames a second leaves 20 * 1024 / 10
    // = 2048 bytes a frame.
    vars_.frames_per_second = 10;
    ASSERT_TRUE(SeqCompressFrameStart(vars_, input));
  }

  // Compresses frame `number` of the moving scene; false when no data came back.
  bool Frame(int number, std::uint32_t flags = 0) {
    // Set to true beforehand, so a false seen by a test was written by the call.
    key_ = true;
    std::int32_t size = 0;
    const std::uint8_t* data = SeqCompressFrame(vars_, flags, scene_.Frame(number), key_, size);
    if (data == nullptr) return false;
    // The data is copied so that it stays readable whatever the sequence does with its buffer
    // later.
    last_.assign(data, data + size);
    return true;
  }

  // Some tests have already ended their sequence by now, so ending it a second time must do no
  // harm.
  void TearDown() override { SeqCompressFrameEnd(vars_); }

  testing::MovingScene scene_{kWidth, kHeight};
  std::unique_ptr<Codec> codec_;
  BitmapInfoHeader output_;
  CompressVars vars_;
  bool key_ = false;
  Bytes last_;
};

TEST_F(H264SequenceTest, KeyFramesAtTheIntervalAndOnRequestCarryTheParameterSets) {
  Start(/*key_interval=*/5);
  // 0 starts the stream, 5 follows by the interval, 7 is requested, and 12 is five frames after 7.
  const std::set<int> expected_keys = {0, 5, 7, 12};
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(Frame(i, i == 7 ? kCompressKeyFrame : 0)) << i;
    const bool expect_key = expected_keys.count(i) != 0;
    EXPECT_EQ(key_, expect_key) << "frame " << i;
    const std::vector<int> types = NalTypes(last_);
    ASSERT_FALSE(types.empty()) << "frame " << i << " is not an Annex B stream";
    const std::set<int> kinds(types.begin(), types.end());
    if (expect_key) {
      // Sequence and picture parameter sets first, then the IDR slice.
      EXPECT_EQ(types[0], 7) << i;
      EXPECT_TRUE(kinds.count(8) && kinds.count(5)) << i;
    } else {
      // Type 1 is a slice of a non-IDR picture. A predicted frame must hold one and must not
      // repeat the sequence parameter set.
      EXPECT_TRUE(kinds.count(1) && !kinds.count(5) && !kinds.count(7)) << i;
    }
  }
}

TEST_F(H264SequenceTest, PredictedFramesOfAMovingSceneAreMuchSmallerThanKeyFrames) {
  // Interval 0 asks for no periodic key frames, so frames 1 to 5 stay predicted.
  Start(/*key_interval=*/0);
  ASSERT_TRUE(Frame(0));
  const std::size_t key_size = last_.size();
  for (int i = 1; i < 6; ++i) {
    ASSERT_TRUE(Frame(i));
    EXPECT_FALSE(key_);
    // Smaller than a quarter of the key frame, which would not hold if frames were coded without
    // reference to earlier ones.
    EXPECT_LT(last_.size() * 4, key_size) << "frame " << i;
  }
}

TEST_F(H264SequenceTest, HigherQualityGivesLargerFrames) {
  std::vector<std::size_t> sizes;
  for (std::int32_t quality : {0, 5000, 10000}) {
    Start(0, quality);
    ASSERT_TRUE(Frame(0));
    sizes.push_back(last_.size());
    // The next pass replaces the codec, so the sequence has to end here.
    SeqCompressFrameEnd(vars_);
  }
  EXPECT_LT(sizes[0], sizes[1]);
  EXPECT_LT(sizes[1], sizes[2]);
}

TEST_F(H264SequenceTest, ADataRateKeepsTheAverageFrameNearItsShare) {
  // 20 KB/s at 10 frames a second: 2048 bytes a frame, far below what quality 10000 would take.
  Start(/*key_interval=*/0, /*quality=*/10000, /*data_rate=*/20);
  std::size_t total = 0;
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(Frame(i));
    total += last_.size();
  }
  // The limit is 3072 bytes, half as much again as the share of 2048. The average over 40 frames
  // includes the costly first key frame.
  EXPECT_LT(total / kFrames, 2048u * 3 / 2);
}

TEST_F(H264SequenceTest, EveryInputFormatCompresses) {
  const BitmapInfoHeader inputs[] = {
      Rgb24Header(kWidth, -kHeight),
      testing::FrameFormat(kCompressionRgb, kWidth, kHeight, 32),
      testing::FrameFormat(kFourCCYuy2, kWidth, kHeight, 16),
      testing::FrameFormat(kFourCCI420, kWidth, kHeight, 12),
  };
  for (const BitmapInfoHeader& in : inputs) {
    Start(0, kQualityDefault, 0, in);
    // 320 * 240 * 4 = 307200 bytes, what the 32-bit format needs. The other formats need less, so
    // one size does for them too.
    const Bytes image(static_cast<std::size_t>(kWidth) * kHeight * 4, 0x80);
    std::int32_t size = 0;
    bool key = false;
    const std::uint8_t* data = SeqCompressFrame(vars_, 0, image, key, size);
    ASSERT_NE(data, nullptr) << FourCCText(in.biCompression) << " " << in.biBitCount;
    EXPECT_TRUE(key);
    EXPECT_GT(size, 0);
    // A frame shorter than the format says is refused, never read past.
    const Bytes short_image(100);
    // 100 bytes are far below what these formats need for a frame.
    EXPECT_EQ(SeqCompressFrame(vars_, 0, short_image, key, size), nullptr);
    SeqCompressFrameEnd(vars_);
  }
}

TEST_F(H264SequenceTest, ANewSequenceStartsWithAKeyFrame) {
  Start(/*key_interval=*/0);
  ASSERT_TRUE(Frame(0));
  ASSERT_TRUE(Frame(1));
  EXPECT_FALSE(key_);
  // Started again on the same variables without an end in between. With interval 0 frame 2 would
  // otherwise be predicted, so its key flag shows that the restart took effect.
  ASSERT_TRUE(SeqCompressFrameStart(vars_, Rgb24Header(kWidth, kHeight)));
  ASSERT_TRUE(Frame(2));
  EXPECT_TRUE(key_);
}

TEST(H264CodecTest, HasNoSettingsBlock) {
  std::unique_ptr<Codec> codec = OpenH264();
  ASSERT_TRUE(codec);
  std::vector<std::uint8_t> block(48, 0);
  block[16] = 1;
  block[28] = 1;
  // SetState returns 0 although the block is not empty, meaning that none of it was taken;
  // GetState likewise reports a state of 0 bytes.
  EXPECT_EQ(codec->SetState(block), 0);
  EXPECT_EQ(codec->GetState({}), 0);
}

}  // namespace
}  // namespace vidane::vfw
