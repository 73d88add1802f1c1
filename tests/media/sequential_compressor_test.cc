/*
 * Runs a compression sequence from start through its frames to the end, with the built-in MJPG
 * codec in some tests and a fake codec in the others. FakeRegistry offers one codec entry and owns
 * the FakeBehaviour that its codecs refer to, so a test sets the answers there and reads back the
 * counts and settings the codec received. The behaviour is shared, not copied: a change applies to
 * a codec that is already running. Tests declare the registry before the compressor, so it is
 * destroyed after it.
 */
#include "media/sequential_compressor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "vfw/codec_registry.h"

namespace vidane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vfw::BitmapInfoHeader;

const vfw::FourCC kIv50 = vfw::MakeFourCC('I', 'V', '5', '0');
const vfw::FourCC kFake = vfw::MakeFourCC('F', 'A', 'K', 'E');

// The length comes from the header's biSizeImage, so a header that leaves this field at zero would
// give an empty frame.
Bytes Image(const BitmapInfoHeader& h, std::uint8_t value = 0x40) {
  return Bytes(h.biSizeImage, value);
}

// A codec whose answers a test chooses, and which records what it was sent.
struct FakeBehaviour {
  std::int32_t query = vfw::ICERR_OK;
  // A BITMAPINFOHEADER takes 40 bytes, so this is the smallest format size a start accepts; a
  // negative value plays an error code.
  std::int32_t format_size = 40;
  std::int32_t compress = vfw::ICERR_OK;
  std::uint32_t reported_size = 100;  // bytes each frame claims to take
  std::int32_t max_size = 1000;       // the buffer the sequence allocates
  std::vector<std::uint8_t> state;    // last settings block received
  int begins = 0;
  int ends = 0;
};

// Answers each codec call from the shared FakeBehaviour and does no compression. Since the counts
// live outside the codec, they survive its destruction and add up over several starts.
class FakeCodec final : public vfw::Codec {
 public:
  FakeCodec(const vfw::CodecInfo& info, vfw::CodecMode mode, FakeBehaviour& b)
      : Codec(info, mode), b_(b) {}
  std::int32_t CompressQuery(const BitmapInfoHeader&, const BitmapInfoHeader*) override {
    return b_.query;
  }
  std::int32_t CompressGetFormat(const BitmapInfoHeader& in, BitmapInfoHeader* out) override {
    // A null output asks for the size of the format rather than the format itself, so this one
    // method serves both steps of the negotiation.
    if (out == nullptr) return b_.format_size;
    *out = in;
    // Apart from the compression code the output header equals the input header, image size
    // included.
    out->biCompression = kFake;
    return vfw::ICERR_OK;
  }
  std::int32_t CompressGetSize(const BitmapInfoHeader&, const BitmapInfoHeader&) override {
    return b_.max_size;
  }
  std::int32_t CompressBegin(const BitmapInfoHeader&, const BitmapInfoHeader&) override {
    ++b_.begins;
    return vfw::ICERR_OK;
  }
  std::int32_t Compress(vfw::CompressParams& p) override {
    // A failing codec leaves the output size and flags as the caller set them.
    if (b_.compress != vfw::ICERR_OK) return b_.compress;
    // Only the size is claimed and no byte is written, so a test can report 1001 bytes for a
    // 1000-byte buffer without an actual overrun.
    p.output_size = b_.reported_size;
    // The fake makes a key frame exactly when asked to, so a rhythm seen in the results comes from
    // the compressor's requests and not from the codec.
    p.output_flags = (p.flags & vfw::kCompressKeyFrame) ? vfw::kFrameKeyFrame : 0;
    return vfw::ICERR_OK;
  }
  std::int32_t CompressEnd() override {
    ++b_.ends;
    return vfw::ICERR_OK;
  }
  // Returns the number of bytes taken, as a Video for Windows codec does for a settings block.
  std::int32_t SetState(std::span<const std::uint8_t> s) override {
    b_.state.assign(s.begin(), s.end());
    return static_cast<std::int32_t>(s.size());
  }

 private:
  FakeBehaviour& b_;
};

class FakeRegistry {
 public:
  FakeRegistry() : registry_(Entries()) {}
  const vfw::CodecRegistry& get() const { return registry_; }
  FakeBehaviour behaviour;

 private:
  std::vector<vfw::CodecEntry> Entries() {
    vfw::CodecEntry e;
    e.info.handler = kFake;
    e.info.name = "FAKE";
    e.compresses = true;
    // The function captures this registry's address and reads the behaviour when a codec is
    // created, so the registry must stay where it is while the entry is in use.
    e.create = [this](const vfw::CodecInfo& info, vfw::CodecMode mode) {
      return std::make_unique<FakeCodec>(info, mode, behaviour);
    };
    return {std::move(e)};
  }
  vfw::CodecRegistry registry_;
};

TEST(SequentialCompressorTest, MjpgFramesComeOutAsJpegsEachAKeyFrame) {
  SequentialCompressor c;
  EXPECT_FALSE(c.IsStarted());
  EXPECT_EQ(c.output_format(), nullptr);
  BitmapInfoHeader in = vfw::Rgb24Header(64, 48);
  ASSERT_TRUE(c.StartCompressor(vfw::kFourCCMjpg, 3, 0, 8000, in));
  ASSERT_TRUE(c.IsStarted());
  ASSERT_NE(c.output_format(), nullptr);
  // The unary plus yields the field's value, so the macro's reference parameter binds to a
  // temporary and not to the header's member.
  EXPECT_EQ(+c.output_format()->biCompression, vfw::kFourCCMjpg);
  EXPECT_EQ(+c.output_format()->biWidth, 64);
  EXPECT_EQ(+c.output_format()->biHeight, 48);
  const std::uint32_t bound = +c.output_format()->biSizeImage;

  Bytes image = Image(in);
  std::vector<int> results;
  for (int i = 0; i < 7; ++i) {
    CompressedFrame f = c.CompressFrame(image);
    ASSERT_NE(f.data, nullptr) << "frame " << i;
    ASSERT_GT(f.length, 4);
    EXPECT_EQ(f.data[0], 0xFF);  // a JPEG start-of-image marker
    EXPECT_EQ(f.data[1], 0xD8);
    results.push_back(f.result);
  }
  // The start asked for a key-frame interval of 3, and seven frames are enough to show it being
  // ignored: a codec of predicted frames would give 0, 1, 1, 0, 1, 1, 0.
  EXPECT_EQ(results, std::vector<int>(7, 0));  // Motion JPEG frames stand alone
  EXPECT_EQ(c.frame_count(), 7u);
  // The format's image size stays the codec's bound, whatever the frames took.
  EXPECT_EQ(+c.output_format()->biSizeImage, bound);

  EXPECT_TRUE(c.EndCompressor());
  EXPECT_FALSE(c.IsStarted());
  EXPECT_EQ(c.CompressFrame(image).data, nullptr);
}

// With a codec of predicted frames the result follows the key-frame interval: 0 for a key frame,
// 1 for the others.
TEST(SequentialCompressorTest, ResultsFollowTheKeyFrameRhythm) {
  FakeRegistry fake;
  fake.behaviour.reported_size = 100;
  SequentialCompressor c(fake.get());
  BitmapInfoHeader in = vfw::Rgb24Header(16, 16);
  ASSERT_TRUE(c.StartCompressor(kFake, 3, 0, -1, in));
  std::vector<int> results;
  for (int i = 0; i < 7; ++i) results.push_back(c.CompressFrame(Image(in)).result);
  // With an interval of 3 the key frames are numbers 0, 3 and 6, so the first frame is one and the
  // count starts again at each.
  EXPECT_EQ(results, (std::vector<int>{0, 1, 1, 0, 1, 1, 0}));
}

TEST(SequentialCompressorTest, RefusesWhatNoCodecHandles) {
  struct Case {
    const char* what;
    vfw::FourCC code;
    BitmapInfoHeader in;
  };
  BitmapInfoHeader eight_bit = vfw::Rgb24Header(64, 48);
  eight_bit.biBitCount = 8;
  const Case cases[] = {
      {"IV50 is not installed", kIv50, vfw::Rgb24Header(64, 48)},
      {"no code at all", 0, vfw::Rgb24Header(64, 48)},
      {"YUY2 only decompresses", vfw::kFourCCYuy2, vfw::Rgb24Header(64, 48)},
      {"MJPG refuses 8-bit input", vfw::kFourCCMjpg, eight_bit},
  };
  // A new compressor for each case keeps an earlier start from influencing the state checked after
  // the refusal.
  for (const Case& k : cases) {
    SequentialCompressor c;
    EXPECT_FALSE(c.StartCompressor(k.code, 0, 0, -1, k.in)) << k.what;
    EXPECT_FALSE(c.IsStarted()) << k.what;
    EXPECT_EQ(c.output_format(), nullptr) << k.what;
  }
  // A failed start also ends one that ran.
  SequentialCompressor c;
  ASSERT_TRUE(c.StartCompressor(vfw::kFourCCMjpg, 0, 0, -1, vfw::Rgb24Header(64, 48)));
  EXPECT_FALSE(c.StartCompressor(kIv50, 0, 0, -1, vfw::Rgb24Header(64, 48)));
  EXPECT_FALSE(c.IsStarted());
}

TEST(SequentialCompressorTest, SendsTheSettingsBlockAtEveryStart) {
  FakeRegistry fake;
  SequentialCompressor c(fake.get());
  BitmapInfoHeader in = vfw::Rgb24Header(16, 16);
  for (int start = 0; start < 2; ++start) {
    // Clearing the block here makes the second pass meaningful: if the settings went out only at
    // the first start, the size check below would find 0 bytes instead of 48.
    fake.behaviour.state.clear();
    ASSERT_TRUE(c.StartCompressor(kFake, 0, 0, -1, in));
    ASSERT_EQ(fake.behaviour.state.size(), 48u);
    // The block is zero except for the four-letter tag at its head and the two bytes set below,
    // and the whole of it is compared, so a stray value elsewhere fails too.
    Bytes expected(48, 0);
    std::memcpy(expected.data(), "MJPS", 4);
    expected[16] = 1;
    expected[28] = 1;
    EXPECT_EQ(fake.behaviour.state, expected);
  }
  EXPECT_EQ(fake.behaviour.begins, 2);
  EXPECT_EQ(fake.behaviour.ends, 1);  // the second start ended the first sequence
}

// Each case breaks one answer of the negotiation and leaves the other valid, so the refusal can be
// traced to that answer. A size of 39 is one byte below the limit.
TEST(SequentialCompressorTest, StartFailsOnAShortFormatOrARefusal) {
  struct Case {
    const char* what;
    std::int32_t query;
    std::int32_t format_size;
  };
  const Case cases[] = {
      {"input refused", vfw::ICERR_BADFORMAT, 40},
      {"format below 40 bytes", vfw::ICERR_OK, 39},
      {"format size an error", vfw::ICERR_OK, vfw::ICERR_UNSUPPORTED},
  };
  for (const Case& k : cases) {
    FakeRegistry fake;
    fake.behaviour.query = k.query;
    fake.behaviour.format_size = k.format_size;
    SequentialCompressor c(fake.get());
    EXPECT_FALSE(c.StartCompressor(kFake, 0, 0, -1, vfw::Rgb24Header(16, 16))) << k.what;
    EXPECT_FALSE(c.IsStarted()) << k.what;
  }
}

// A frame that comes back without data, or claims more bytes than the buffer holds, gives no
// data pointer: nobody may read past the buffer.
TEST(SequentialCompressorTest, NoDataForFailedOrOversizeFrames) {
  struct Case {
    const char* what;
    std::int32_t compress;
    std::uint32_t reported;
    bool data;
  };
  const Case cases[] = {
      {"a frame that fits", vfw::ICERR_OK, 100, true},
      {"a frame that fills the buffer", vfw::ICERR_OK, 1000, true},
      {"a frame larger than the buffer", vfw::ICERR_OK, 1001, false},
      {"an empty frame", vfw::ICERR_OK, 0, false},
      {"the codec failed", vfw::ICERR_ERROR, 100, false},
  };
  for (const Case& k : cases) {
    FakeRegistry fake;
    fake.behaviour.compress = k.compress;
    fake.behaviour.reported_size = k.reported;
    SequentialCompressor c(fake.get());
    BitmapInfoHeader in = vfw::Rgb24Header(16, 16);
    ASSERT_TRUE(c.StartCompressor(kFake, 0, 0, -1, in)) << k.what;
    // Taken before the frame, because a frame's size must not find its way into the format.
    const std::uint32_t kept = +c.output_format()->biSizeImage;
    CompressedFrame f = c.CompressFrame(Image(in));
    EXPECT_EQ(f.data != nullptr, k.data) << k.what;
    // Without data the length is the format's image size, not zero, so a caller has to test the
    // data pointer and can't go by the length.
    EXPECT_EQ(f.length, k.data ? static_cast<std::int32_t>(k.reported)
                               : static_cast<std::int32_t>(kept))
        << k.what;
    EXPECT_EQ(+c.output_format()->biSizeImage, kept) << k.what;
    // Failed and oversize frames count as well: the counter follows the calls, not the frames that
    // gave data.
    EXPECT_EQ(c.frame_count(), 1u) << k.what;
  }
}

}  // namespace
}  // namespace vidane::media
