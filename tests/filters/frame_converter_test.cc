/*
 * Checks how FrameConverter turns frames into RGB24, through a decompressor or by dropping the
 * fourth byte of RGB32 pixels. Prepare() takes the input header and whether a decoder is wanted;
 * Decode() or ConvertRgb32() then fills the buffer that Output() describes. FakeRegistry()
 * supplies a FakeCodec that counts its calls in a CodecLog owned by the test, which shows when a
 * decompressor is kept, replaced or closed. The remaining tests use the installed codecs or no
 * codec.
 */
#include "filters/frame_converter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "filters/push_source.h"
#include "vfw/codec.h"
#include "vfw/codec_registry.h"
#include "vfw/test_frames.h"

namespace vidane::filters {
namespace {

using dshow::BitmapInfoHeader;
using testing::Header;

constexpr std::uint32_t kFake = dshow::MakeFourcc('F', 'A', 'K', 'E');
constexpr std::uint32_t kMjpg = dshow::MakeFourcc('M', 'J', 'P', 'G');

// Counts what the converter asks of its decompressor.
struct CodecLog {
  int opened = 0;
  int begun = 0;
  int ended = 0;
  int destroyed = 0;
  // Set by the test rather than counted: DecompressBegin() returns it, so a test can make the
  // codec refuse a format.
  std::int32_t begin_result = vfw::ICERR_OK;
  std::int32_t last_begin_width = 0;
};

class FakeCodec final : public vfw::Codec {
 public:
  FakeCodec(const vfw::CodecInfo& info, vfw::CodecMode mode, CodecLog* log)
      : Codec(info, mode), log_(log) {
    // Counts each instance created, whatever it is used for. The tests therefore compare
    // `destroyed` with `opened` instead of expecting a fixed number of instances.
    ++log_->opened;
  }
  ~FakeCodec() override { ++log_->destroyed; }

  std::int32_t DecompressQuery(const vfw::BitmapInfoHeader& in,
                               const vfw::BitmapInfoHeader*) override {
    return in.biCompression == kFake ? vfw::ICERR_OK : vfw::ICERR_BADFORMAT;
  }
  std::int32_t DecompressBegin(const vfw::BitmapInfoHeader& in,
                               const vfw::BitmapInfoHeader&) override {
    ++log_->begun;
    log_->last_begin_width = in.biWidth;
    return log_->begin_result;
  }
  std::int32_t Decompress(std::uint32_t, const vfw::BitmapInfoHeader&,
                          std::span<const std::uint8_t> input, const vfw::BitmapInfoHeader&,
                          std::span<std::uint8_t> output) override {
    if (input.empty()) return vfw::ICERR_ERROR;
    // Filling the whole output with the first input byte lets a test check both ends of the buffer
    // with a one-byte frame.
    for (std::uint8_t& b : output) b = input[0];
    return vfw::ICERR_OK;
  }
  std::int32_t DecompressEnd() override {
    ++log_->ended;
    return vfw::ICERR_OK;
  }

 private:
  CodecLog* log_;
};

vfw::CodecRegistry FakeRegistry(CodecLog* log) {
  vfw::CodecEntry entry;
  entry.info.handler = kFake;
  entry.info.name = "fake";
  entry.decompresses = true;
  // The lambda keeps the raw pointer and hands it to each codec it creates, so the log must
  // outlive the registry and the converter. The tests declare it first for that reason.
  entry.create = [log](const vfw::CodecInfo& info, vfw::CodecMode mode) {
    return std::make_unique<FakeCodec>(info, mode, log);
  };
  return vfw::CodecRegistry({entry});
}

TEST(Rgb24OutputHeaderTest, RowsArePaddedAndTheHeightKeepsItsSign) {
  struct Case {
    std::int32_t width, height;
    // Rows are rounded up to 4 bytes: 175 pixels take 525 bytes, padded to 528, and ten rows make
    // 5280. A height of -10 gives the same positive size.
    std::uint32_t size;
  };
  for (const Case& c :
       {Case{320, 240, 230400}, Case{175, 10, 5280}, Case{175, -10, 5280}, Case{1, 1, 4}}) {
    BitmapInfoHeader in = Header(c.width, c.height, 16, kMjpg);
    // Nonzero values here prove that the output header does not copy these fields from the input.
    in.biXPelsPerMeter = 99;
    in.biClrUsed = 5;
    const BitmapInfoHeader out = Rgb24OutputHeader(in);
    EXPECT_EQ(out.biSize, 40u);
    EXPECT_EQ(out.biWidth, c.width);
    EXPECT_EQ(out.biHeight, c.height);
    EXPECT_EQ(out.biPlanes, 1);
    EXPECT_EQ(out.biBitCount, 24);
    EXPECT_EQ(out.biCompression, 0u);
    EXPECT_EQ(out.biSizeImage, c.size) << c.width << "x" << c.height;
    EXPECT_EQ(out.biXPelsPerMeter, 0);
    EXPECT_EQ(out.biClrUsed, 0u);
  }
}

TEST(FrameConverterTest, OneDecompressorPerFormatRenewedWhenTheHeaderChanges) {
  CodecLog log;
  vfw::CodecRegistry codecs = FakeRegistry(&log);
  {
    // The inner scope destroys the converter before the final counts are read.
    FrameConverter converter(codecs);
    const BitmapInfoHeader a = Header(32, 16, 16, kFake);
    ASSERT_EQ(converter.Prepare(a, true), com::S_OK);
    // An equal header keeps the running decompressor, so `begun` stays at 1.
    ASSERT_EQ(converter.Prepare(a, true), com::S_OK);
    EXPECT_EQ(log.begun, 1);
    const std::uint8_t frame[] = {0x5A};
    ASSERT_EQ(converter.Decode(frame), com::S_OK);
    FrameData out = converter.Output();
    // 32 pixels of 3 bytes make 96-byte rows, already a multiple of 4, and there are 16 of them.
    ASSERT_EQ(out.size, 96u * 16u);
    EXPECT_EQ(out.data[0], 0x5A);
    EXPECT_EQ(out.data[out.size - 1], 0x5A);

    // Any byte of the header counts, even one the decoder does not read.
    BitmapInfoHeader b = a;
    b.biXPelsPerMeter = 1;
    ASSERT_EQ(converter.Prepare(b, true), com::S_OK);
    EXPECT_EQ(log.ended, 1);
    // Only the instance now in use may still be alive; the replaced one must be gone.
    EXPECT_EQ(log.destroyed, log.opened - 1);
    EXPECT_EQ(log.begun, 2);

    const BitmapInfoHeader c = Header(64, 8, 16, kFake);
    ASSERT_EQ(converter.Prepare(c, true), com::S_OK);
    EXPECT_EQ(log.ended, 2);
    EXPECT_EQ(log.last_begin_width, 64);
    EXPECT_EQ(converter.Output().size, 192u * 8u);
  }
  // Destruction ends and closes the last one.
  EXPECT_EQ(log.ended, 3);
  EXPECT_EQ(log.destroyed, log.opened);
}

TEST(FrameConverterTest, ARefusedBeginRefusesTheFormatUntilItChanges) {
  CodecLog log;
  log.begin_result = vfw::ICERR_BADFORMAT;
  vfw::CodecRegistry codecs = FakeRegistry(&log);
  FrameConverter converter(codecs);
  const BitmapInfoHeader a = Header(32, 16, 16, kFake);
  EXPECT_EQ(converter.Prepare(a, true), com::E_FAIL);
  EXPECT_FALSE(converter.HasDecoder());
  // A codec that refuses to begin is closed at once, not kept until the next format.
  EXPECT_EQ(log.destroyed, log.opened);
  // The same header is not prepared again: no second begin, and decoding is refused.
  EXPECT_EQ(converter.Prepare(a, true), com::S_OK);
  EXPECT_EQ(log.begun, 1);
  const std::uint8_t frame[] = {1};
  EXPECT_EQ(converter.Decode(frame), com::E_FAIL);

  log.begin_result = vfw::ICERR_OK;
  // It is the new width that brings the second attempt. With header `a` again, the changed
  // `begin_result` would never be asked for.
  EXPECT_EQ(converter.Prepare(Header(16, 16, 16, kFake), true), com::S_OK);
  EXPECT_EQ(converter.Decode(frame), com::S_OK);
}

TEST(FrameConverterTest, RealMotionJpegDecodesThroughTheInstalledCodecs) {
  FrameConverter converter;
  const std::vector<std::uint8_t> jpeg = vfw::testing::PatternJpeg(48, 32);
  ASSERT_EQ(converter.Prepare(Header(48, 32, 24, kMjpg), true), com::S_OK);
  ASSERT_EQ(converter.Decode(jpeg), com::S_OK);
  FrameData out = converter.Output();
  std::span<const std::uint8_t> image(out.data, out.size);
  // JPEG is lossy, so pixels may differ a little. Points near opposite corners would also reveal a
  // flipped or shifted picture.
  EXPECT_LE(vfw::testing::Distance(vfw::testing::PixelAt(image, 144, 32, 2, 2),
                                   vfw::testing::PatternPixel(2, 2, 48, 32)),
            12);
  EXPECT_LE(vfw::testing::Distance(vfw::testing::PixelAt(image, 144, 32, 45, 30),
                                   vfw::testing::PatternPixel(45, 30, 48, 32)),
            12);
  // Truncated data does not decode.
  EXPECT_EQ(converter.Decode(std::span(jpeg).first(40)), com::E_FAIL);
}

TEST(FrameConverterTest, ConversionNeedsAWholeFrameAndAPositiveSize) {
  FrameConverter converter;
  ASSERT_EQ(converter.Prepare(Header(4, 2, 32), false), com::S_OK);
  std::vector<std::uint8_t> frame(4 * 2 * 4);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  // 4 x 2 pixels of 4 bytes need 32 bytes; one byte less is refused.
  EXPECT_EQ(converter.ConvertRgb32(std::span(frame).first(31)), com::E_FAIL);
  ASSERT_EQ(converter.ConvertRgb32(frame), com::S_OK);
  FrameData out = converter.Output();
  ASSERT_EQ(out.size, 24u);  // 12-byte rows, no padding needed
  // The first row with source bytes 3, 7, 11 and 15 left out.
  const std::uint8_t want[] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14};
  EXPECT_EQ(std::vector<std::uint8_t>(out.data, out.data + 12),
            std::vector<std::uint8_t>(std::begin(want), std::end(want)));

  // A top-down frame is not converted and hands on what the buffer held.
  ASSERT_EQ(converter.Prepare(Header(4, -2, 32), false), com::S_OK);
  EXPECT_EQ(converter.ConvertRgb32(frame), com::S_OK);
}

TEST(FrameConverterTest, HugeFormatsAreRefusedAndTriedAgainNextTime) {
  FrameConverter converter;
  const BitmapInfoHeader huge = Header(100000, 100000, 32);
  EXPECT_EQ(converter.Prepare(huge, false), com::E_OUTOFMEMORY);
  // Unlike a refused begin, a failed allocation is not remembered: the same header fails again
  // instead of returning S_OK. At 100000 * 100000 pixels, even 3 bytes each make 30000000000
  // bytes, more than 32 bits can count.
  EXPECT_EQ(converter.Prepare(huge, false), com::E_OUTOFMEMORY);
  EXPECT_EQ(converter.Prepare(Header(8, 8, 32), false), com::S_OK);
  // The failure leaves the converter usable: 8 rows of 24 bytes.
  EXPECT_EQ(converter.Output().size, 192u);
}

}  // namespace
}  // namespace vidane::filters
