/*
 * Tests the frame-by-frame compression sequence: a start call, one call per frame and an end call,
 * all working on one CompressVars. The sequence decides when to ask for a key frame, derives a
 * size limit from the data rate and counts the frames made. A wrapper codec makes the requests
 * visible in the returned key flag, which plain Motion JPEG would not. The fixture prepares
 * complete settings in SetUp, and each test changes what it needs before it starts the sequence.
 */
#include "vfw/sequential_compression.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vfw/codec_registry.h"
#include "vfw/mjpg_codec.h"
#include "vfw/test_frames.h"

namespace vidane::vfw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Motion JPEG that reports a frame as a key frame only when one was asked for, as a codec with
// predicted frames does; the key-frame rhythm is the sequence's work, whatever the codec.
class PredictingMjpg : public Codec {
 public:
  // The base class is initialised before inner_, so it reads the info and mode while the parameter
  // still owns the codec; the move comes after.
  explicit PredictingMjpg(std::unique_ptr<Codec> inner)
      : Codec(inner->GetInfo(), inner->mode()), inner_(std::move(inner)) {}
  std::int32_t CompressQuery(const BitmapInfoHeader& in, const BitmapInfoHeader* out) override {
    return inner_->CompressQuery(in, out);
  }
  std::int32_t CompressGetFormat(const BitmapInfoHeader& in, BitmapInfoHeader* out) override {
    return inner_->CompressGetFormat(in, out);
  }
  std::int32_t CompressGetSize(const BitmapInfoHeader& in, const BitmapInfoHeader& out) override {
    return inner_->CompressGetSize(in, out);
  }
  std::int32_t CompressBegin(const BitmapInfoHeader& in, const BitmapInfoHeader& out) override {
    return inner_->CompressBegin(in, out);
  }
  std::int32_t Compress(CompressParams& p) override {
    const std::int32_t r = inner_->Compress(p);
    // Replaces the flags of the inner codec, which marks every frame as a key frame, with an echo
    // of the request. The result code passes through unchanged.
    p.output_flags = (p.flags & kCompressKeyFrame) != 0 ? kFrameKeyFrame : 0;
    return r;
  }
  std::int32_t CompressEnd() override { return inner_->CompressEnd(); }
  std::int32_t GetState(std::span<std::uint8_t> out) const override {
    return inner_->GetState(out);
  }
  std::int32_t SetState(std::span<const std::uint8_t> state) override {
    return inner_->SetState(state);
  }

 private:
  std::unique_ptr<Codec> inner_;
};

// Sets up a sequence the way a recorder does: open, ask for the output format, fill the
// settings, start.
class SequentialCompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto codec = OpenCodec(kCodecTypeVideo, kFourCCMjpg, CodecMode::kFastCompress);
    ASSERT_TRUE(codec) << codec.error().message;
    codec_ = std::make_unique<PredictingMjpg>(std::move(codec.value()));
    input_ = Rgb24Header(64, 48);
    ASSERT_EQ(codec_->CompressQuery(input_, nullptr), ICERR_OK);
    ASSERT_EQ(codec_->CompressGetFormat(input_, nullptr), 40);
    ASSERT_EQ(codec_->CompressGetFormat(input_, &output_), ICERR_OK);
    vars_.flags = kCompressVarsValid;
    // CompressVars gets plain pointers to codec_ and output_, which stay owned by the fixture.
    // Whoever replaces codec_ has to set this pointer again.
    vars_.codec = codec_.get();
    vars_.handler = kFourCCMjpg;
    vars_.output_format = &output_;
    // With an interval of 3, frames 0, 3 and 6 are key frames.
    vars_.key_interval = 3;
    vars_.quality = 9000;
  }

  // Compresses one frame; false when no data came back.
  bool Frame(const Bytes& image, std::uint32_t flags = 0, std::int32_t size_limit = 0) {
    // Both values go in and come out: size_ carries the limit in, with 0 for none, and the frame's
    // length out. Presetting key_ lets a test see whether a failed call touched it.
    key_ = true;
    size_ = size_limit;
    const std::uint8_t* data = SeqCompressFrame(vars_, flags, image, key_, size_);
    if (data == nullptr) return false;
    // Copies the bytes out, so that DecodeLast works on the fixture's own data and not on memory
    // behind a borrowed pointer.
    last_.assign(data, data + size_);
    return true;
  }

  Bytes DecodeLast() {
    auto codec = OpenCodec(kCodecTypeVideo, kFourCCMjpg, CodecMode::kDecompress);
    EXPECT_TRUE(codec);
    BitmapInfoHeader out = Rgb24Header(64, 48);
    // The compressor's output header serves as the decoder's input header, so this also checks
    // that the two formats fit together.
    EXPECT_EQ(codec.value()->DecompressBegin(output_, out), ICERR_OK);
    Bytes image(out.biSizeImage);
    EXPECT_EQ(codec.value()->Decompress(0, output_, last_, out, image), ICERR_OK);
    return image;
  }

  std::unique_ptr<Codec> codec_;
  BitmapInfoHeader input_;
  BitmapInfoHeader output_;
  CompressVars vars_;
  bool key_ = true;
  std::int32_t size_ = 0;
  Bytes last_;
};

TEST_F(SequentialCompressionTest, FramesComeOutDecodableWithKeyFramesEveryInterval) {
  ASSERT_TRUE(SeqCompressFrameStart(vars_, input_));
  const Bytes image = testing::PatternRgb24(64, 48);
  std::vector<bool> keys;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(Frame(image)) << i;
    keys.push_back(key_);
    EXPECT_GT(size_, 0);
    Bytes decoded = DecodeLast();
    // Pixel (5, 5) lies in the red top left quadrant, far from the blurred borders. The stride is
    // 64 × 3 = 192, which needs no padding.
    EXPECT_LE(testing::Distance(testing::PixelAt(decoded, 192, 48, 5, 5),
                                testing::PatternPixel(5, 5, 64, 48)),
              8)
        << i;
  }
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false, true}));
  EXPECT_EQ(vars_.frame, 7);

  // A key frame on request restarts the count.
  ASSERT_TRUE(Frame(image, kCompressKeyFrame));
  EXPECT_TRUE(key_);
  ASSERT_TRUE(Frame(image));
  EXPECT_FALSE(key_);

  SeqCompressFrameEnd(vars_);
  // After the end call a frame request returns no data, and the sequence has given up its output
  // buffer.
  EXPECT_FALSE(Frame(image));
  EXPECT_TRUE(vars_.sequence.output.empty());
}

// Motion JPEG itself has no predicted frames: every frame is a key frame, whatever the interval.
TEST_F(SequentialCompressionTest, EveryMotionJpegFrameIsAKeyFrame) {
  auto mjpg = OpenCodec(kCodecTypeVideo, kFourCCMjpg, CodecMode::kFastCompress);
  ASSERT_TRUE(mjpg) << mjpg.error().message;
  codec_ = std::move(mjpg.value());
  // The assignment above destroyed the wrapper that the settings pointed to, so the pointer must
  // be renewed before the start.
  vars_.codec = codec_.get();
  ASSERT_TRUE(SeqCompressFrameStart(vars_, input_));
  const Bytes image = testing::PatternRgb24(64, 48);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Frame(image)) << i;
    EXPECT_TRUE(key_) << i;
  }
}

TEST_F(SequentialCompressionTest, IntervalZeroMakesOnlyTheFirstFrameAKeyFrame) {
  vars_.key_interval = 0;
  ASSERT_TRUE(SeqCompressFrameStart(vars_, input_));
  const Bytes image = testing::PatternRgb24(64, 48);
  ASSERT_TRUE(Frame(image));
  EXPECT_TRUE(key_);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Frame(image));
    EXPECT_FALSE(key_);
  }
  // A new start begins again with a key frame.
  ASSERT_TRUE(SeqCompressFrameStart(vars_, input_));
  ASSERT_TRUE(Frame(image));
  EXPECT_TRUE(key_);
  // Six frames were made before the second start, so a count of 1 shows that starting resets it,
  // even without an end call in between.
  EXPECT_EQ(vars_.frame, 1);
}

TEST_F(SequentialCompressionTest, DataRateAndRequestedSizeLimitTheFrames) {
  Bytes noise(input_.biSizeImage);
  // Rapidly changing bytes compress badly, which leaves the size limits below something to cut.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * i % 251);
  ASSERT_TRUE(SeqCompressFrameStart(vars_, input_));
  ASSERT_TRUE(Frame(noise));
  const std::int32_t unlimited = size_;

  // A limit passed with the frame works without any data rate set.
  ASSERT_TRUE(Frame(noise, 0, unlimited / 2));
  EXPECT_LE(size_, unlimited / 2);

  // 30 frames per second at a rate of (unlimited / 3) × 30 bytes per second.
  vars_.frames_per_second = 30;
  // The rate is in units of 1024 bytes per second. If unlimited were 30720, the rate would be 300,
  // and 300 × 1024 / 30 allows 10240 bytes per frame, a third of the free size.
  vars_.data_rate = unlimited * 30 / 3 / 1024;
  ASSERT_TRUE(Frame(noise));
  EXPECT_LE(size_, vars_.data_rate * 1024 / 30);
}

TEST_F(SequentialCompressionTest, SettingsBlockIsSentAtTheStart) {
  vars_.state.assign(kMjpgStateSize, 0);
  // The codec takes a settings block as its own only if it begins with this tag.
  std::memcpy(vars_.state.data(), &kMjpgStateTag, 4);
  vars_.state[16] = 2;  // 4:2:2
  vars_.state[28] = 0;
  ASSERT_TRUE(SeqCompressFrameStart(vars_, input_));
  std::uint8_t block[kMjpgStateSize];
  ASSERT_EQ(codec_->GetState(block), static_cast<std::int32_t>(kMjpgStateSize));
  EXPECT_EQ(block[16], 2);
  EXPECT_EQ(block[28], 0);

  // A block the codec does not know changes nothing and does not stop the start.
  vars_.state.assign(48, 0);
  vars_.state[16] = 1;
  vars_.state[28] = 1;
  ASSERT_TRUE(SeqCompressFrameStart(vars_, input_));
  ASSERT_EQ(codec_->GetState(block), static_cast<std::int32_t>(kMjpgStateSize));
  // Still the 2 from the first start, not the 1 in the unknown block.
  EXPECT_EQ(block[16], 2);
}

TEST_F(SequentialCompressionTest, StartRefusesIncompleteSettingsAndWrongInput) {
  // Each copy lacks exactly one required setting, so every one of the three checks is reached
  // separately.
  CompressVars no_flag = vars_;
  no_flag.flags = 0;
  CompressVars no_codec = vars_;
  no_codec.codec = nullptr;
  CompressVars no_output = vars_;
  no_output.output_format = nullptr;
  for (CompressVars* v : {&no_flag, &no_codec, &no_output}) {
    EXPECT_FALSE(SeqCompressFrameStart(*v, input_));
    EXPECT_FALSE(v->sequence.running);
  }
  BitmapInfoHeader yuy2 = input_;
  yuy2.biCompression = kFourCCYuy2;
  EXPECT_FALSE(SeqCompressFrameStart(vars_, yuy2));
  EXPECT_FALSE(SeqCompressFrameStart(vars_, Rgb24Header(32, 48))) << "not the output's size";
}

TEST_F(SequentialCompressionTest, AFailedFrameLeavesKeyFlagAndSizeAlone) {
  ASSERT_TRUE(SeqCompressFrameStart(vars_, input_));
  // One byte short of a full image, which makes the codec refuse the frame.
  Bytes short_image(input_.biSizeImage - 1);
  EXPECT_FALSE(Frame(short_image, 0, 1234));
  EXPECT_TRUE(key_);
  EXPECT_EQ(size_, 1234);
  // The failed frame is not counted; otherwise the next one would no longer be first and would
  // come out without a key frame.
  EXPECT_EQ(vars_.frame, 0);
  // The next good frame is still the sequence's first, a key frame.
  ASSERT_TRUE(Frame(testing::PatternRgb24(64, 48)));
  EXPECT_TRUE(key_);
}

}  // namespace
}  // namespace vidane::vfw
