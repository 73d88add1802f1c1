/*
 * Exercises the Motion JPEG codec through the generic codec interface, in both directions. The
 * decompression fixture begins a stream, decodes frames into one image buffer and compares the
 * pixels with a four-colour pattern; the compression fixture does the reverse and decodes its
 * output with a second codec instance. Both keep the stream's headers as members, because each
 * call must pass headers that agree with those given at the begin call. Further tests cover format
 * negotiation, the query-only mode and the 48-byte settings block.
 */
#include "vfw/mjpg_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "vfw/codec_registry.h"
#include "vfw/jpeg_frame.h"
#include "vfw/test_frames.h"

namespace vidane::vfw {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Distance;
using testing::PatternPixel;
using testing::PixelAt;

BitmapInfoHeader MjpgFormat(int width, int height) {
  BitmapInfoHeader h;
  h.biWidth = width;
  h.biHeight = height;
  h.biBitCount = 24;
  h.biCompression = kFourCCMjpg;
  h.biSizeImage = static_cast<std::uint32_t>(width * height * 3);
  return h;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The message is read
// only in the failing branch, so error() is not called on a codec that opened.
std::unique_ptr<Codec> Open(CodecMode mode) {
  auto codec = OpenCodec(kCodecTypeVideo, kFourCCMjpg, mode);
  EXPECT_TRUE(codec) << codec.error().message;
  return codec ? std::move(codec.value()) : nullptr;
}

// Every pixel away from the quadrant borders (where JPEG blurs) matches the pattern.
void ExpectPattern(std::span<const std::uint8_t> image, int width, int height, bool bottom_up,
                   int tolerance = 12) {
  const int stride = static_cast<int>(Rgb24Stride(width));
  int bad = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Leaves out a band around both centre lines: at width 64 the columns 25 to 39 are skipped.
      if (std::abs(x - width / 2) < 8 || std::abs(y - height / 2) < 8) continue;
      if (Distance(PixelAt(image, stride, height, x, y, bottom_up),
                   PatternPixel(x, y, width, height)) > tolerance) {
        // Counting first gives one failure line per image instead of one for each wrong pixel.
        ++bad;
      }
    }
  }
  EXPECT_EQ(bad, 0) << width << "x" << height << (bottom_up ? " bottom-up" : " top-down");
}

// Keeps the codec, the two stream headers and the output image together. gtest builds a new
// fixture for each test, so no stream carries over from one test to the next.
class MjpgDecompressTest : public ::testing::Test {
 protected:
  // Begins a stream of width × height frames to RGB24 with the given output row order.
  void Begin(int width, int height, bool bottom_up = true) {
    in_ = MjpgFormat(width, height);
    out_ = Rgb24Header(width, bottom_up ? height : -height);
    // A failed ASSERT leaves only this helper, not the calling test, so image_ then keeps its
    // earlier content.
    ASSERT_EQ(codec_->DecompressBegin(in_, out_), ICERR_OK);
    // The 0xAB fill makes bytes that the decoder never wrote recognisable, which the row padding
    // check relies on.
    image_.assign(out_.biSizeImage, 0xAB);
  }
  std::int32_t Decode(std::span<const std::uint8_t> frame) {
    return codec_->Decompress(0, in_, frame, out_, image_);
  }

  std::unique_ptr<Codec> codec_ = Open(CodecMode::kDecompress);
  BitmapInfoHeader in_;
  BitmapInfoHeader out_;
  Bytes image_;
};

TEST_F(MjpgDecompressTest, DecodesToBottomUpOrTopDownRows) {
  Bytes jpeg = testing::PatternJpeg(64, 48);
  Begin(64, 48);
  ASSERT_EQ(Decode(jpeg), ICERR_OK);
  ExpectPattern(image_, 64, 48, true);

  // The row order is part of the output header fixed at the begin call, so changing it takes an
  // end and a new begin.
  ASSERT_EQ(codec_->DecompressEnd(), ICERR_OK);
  Begin(64, 48, /*bottom_up=*/false);
  ASSERT_EQ(Decode(jpeg), ICERR_OK);
  ExpectPattern(image_, 64, 48, false);
}

TEST_F(MjpgDecompressTest, OddWidthsFillPaddedRowsAndLeaveThePadding) {
  // Rows are padded to a multiple of four bytes, and these widths give each possible padding: 33
  // pixels take 99 bytes plus 1, 50 take 150 plus 2, 67 take 201 plus 3.
  for (int width : {33, 50, 67}) {
    Bytes jpeg = testing::PatternJpeg(width, 40);
    Begin(width, 40);
    ASSERT_EQ(image_.size(), Rgb24Stride(width) * 40u);
    ASSERT_EQ(Decode(jpeg), ICERR_OK) << width;
    ExpectPattern(image_, width, 40, true);
    const std::size_t stride = Rgb24Stride(width);
    for (std::size_t row = 0; row < 40; ++row) {
      for (std::size_t pad = 3 * width; pad < stride; ++pad) {
        ASSERT_EQ(image_[row * stride + pad], 0xAB) << width << " row " << row;
      }
    }
    codec_->DecompressEnd();
  }
}

TEST_F(MjpgDecompressTest, DecodesFramesWithoutHuffmanTables) {
  Bytes jpeg = testing::PatternJpeg(64, 48);
  Begin(64, 48);
  ASSERT_EQ(Decode(jpeg), ICERR_OK);
  Bytes with_tables = image_;
  ASSERT_EQ(Decode(testing::WithoutHuffmanTables(jpeg)), ICERR_OK);
  // The images must be equal byte for byte, with no tolerance: the picture data is the same, and
  // the removed tables are the standard ones the codec has to supply.
  EXPECT_EQ(image_, with_tables);
}

TEST_F(MjpgDecompressTest, DecodesAFrameFollowedByOldBufferContent) {
  Bytes jpeg = testing::PatternJpeg(64, 48);
  Bytes buffer = jpeg;
  // The filler 0x5A contains no FF byte, so nothing after the real end marker looks like another
  // marker.
  buffer.resize(jpeg.size() * 3, 0x5A);
  Begin(64, 48);
  ASSERT_EQ(Decode(buffer), ICERR_OK);
  ExpectPattern(image_, 64, 48, true);
}

TEST_F(MjpgDecompressTest, DamagedFramesFailWithoutHarm) {
  Bytes jpeg = testing::PatternJpeg(64, 48);
  Begin(64, 48);
  Bytes garbage(4096);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 131);
  // The cuts run from an empty frame to one that lacks only its last byte, which leaves the end
  // marker's FF without its D9.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{20},
                          jpeg.size() / 2, jpeg.size() - 1}) {
    EXPECT_EQ(Decode(std::span(jpeg).first(cut)), ICERR_ERROR) << "cut at " << cut;
  }
  EXPECT_EQ(Decode(garbage), ICERR_ERROR);
  // Garbage behind a valid start marker, and a header that promises more than the frame has.
  Bytes fake = {0xFF, 0xD8};
  fake.insert(fake.end(), garbage.begin(), garbage.end());
  EXPECT_EQ(Decode(fake), ICERR_ERROR);

  // Broken tables in a frame whose structure is whole. The codec must read the next good frame.
  Bytes broken_tables = jpeg;
  // Finds the first quantisation table segment. The byte at i + 4, behind the marker and the two
  // length bytes, holds the table number in its low half, and JPEG allows only 0 to 3 there.
  for (std::size_t i = 2; i + 4 < broken_tables.size(); ++i) {
    if (broken_tables[i] == 0xFF && broken_tables[i + 1] == 0xDB) {
      broken_tables[i + 4] = 0x0F;  // quantisation table number 15
      break;
    }
  }
  // Proves that the structural scan lets this frame through, so the error below has to come from
  // the decoding step.
  ASSERT_TRUE(ScanJpegFrame(broken_tables));
  EXPECT_EQ(Decode(broken_tables), ICERR_ERROR);
  ASSERT_EQ(Decode(jpeg), ICERR_OK);
  ExpectPattern(image_, 64, 48, true);
}

TEST_F(MjpgDecompressTest, RandomDamageGivesAPictureOrAnErrorAndNothingWorse) {
  const Bytes jpeg = testing::PatternJpeg(64, 48);
  Begin(64, 48);
  std::uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so a failing round can be repeated. The low
  // bits of such a generator have short periods, hence the shift by 8.
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return seed >> 8;
  };
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = jpeg;
    for (int flips = 1 + next() % 4; flips > 0; --flips) {
      // Since C++17 the right side of an assignment is evaluated first, so the value is drawn
      // before the position and the damage does not vary between compilers.
      damaged[next() % damaged.size()] = static_cast<std::uint8_t>(next());
    }
    // About a third of the rounds also cut the frame at a random length, which may be zero.
    if (next() % 3 == 0) damaged.resize(next() % damaged.size());
    std::int32_t r = Decode(damaged);
    // Damage can hit the size fields in the frame header, and a frame of another size is answered
    // with ICERR_BADFORMAT.
    EXPECT_TRUE(r == ICERR_OK || r == ICERR_ERROR || r == ICERR_BADFORMAT) << r;
  }
  ASSERT_EQ(Decode(jpeg), ICERR_OK);
  ExpectPattern(image_, 64, 48, true);
}

TEST_F(MjpgDecompressTest, RefusesFramesAndBuffersThatDoNotFitTheStream) {
  Begin(64, 48);
  EXPECT_EQ(Decode(testing::PatternJpeg(32, 48)), ICERR_BADFORMAT);
  EXPECT_EQ(Decode(testing::PatternJpeg(128, 96)), ICERR_BADFORMAT);

  Bytes jpeg = testing::PatternJpeg(64, 48);
  // One byte less than the 192 × 48 = 9216 that the stream needs.
  Bytes small(out_.biSizeImage - 1);
  EXPECT_EQ(codec_->Decompress(0, in_, jpeg, out_, small), ICERR_BADSIZE);
  BitmapInfoHeader other = MjpgFormat(32, 48);
  // The headers passed with a frame are checked against those of the begin call, in size as well
  // as in row order.
  EXPECT_EQ(codec_->Decompress(0, other, jpeg, out_, image_), ICERR_BADFORMAT);
  BitmapInfoHeader flipped = Rgb24Header(64, -48);
  EXPECT_EQ(codec_->Decompress(0, in_, jpeg, flipped, image_), ICERR_BADFORMAT);

  codec_->DecompressEnd();
  EXPECT_EQ(Decode(jpeg), ICERR_ERROR) << "no stream begun";
}

TEST(MjpgFormatTest, QueriesAndFormats) {
  std::unique_ptr<Codec> codec = Open(CodecMode::kDecompress);
  BitmapInfoHeader in = MjpgFormat(320, 240);
  EXPECT_EQ(codec->DecompressQuery(in, nullptr), ICERR_OK);
  // Without an output header the call returns the number of bytes such a header needs, here the 40
  // of a BITMAPINFOHEADER.
  EXPECT_EQ(codec->DecompressGetFormat(in, nullptr), 40);
  BitmapInfoHeader out;
  ASSERT_EQ(codec->DecompressGetFormat(in, &out), ICERR_OK);
  EXPECT_EQ(out, Rgb24Header(320, 240));
  // 320 pixels take 960 bytes, already a multiple of four, and 960 × 240 = 230400.
  EXPECT_EQ(out.biSizeImage, 230400u);
  EXPECT_EQ(codec->DecompressQuery(in, &out), ICERR_OK);

  struct Case {
    const char* what;
    BitmapInfoHeader in;
    BitmapInfoHeader out;
  };
  // Each refused case departs from a valid pair in one respect, so a refusal can be traced to that
  // property.
  BitmapInfoHeader yuy2 = in;
  yuy2.biCompression = kFourCCYuy2;
  BitmapInfoHeader zero_width = in;
  zero_width.biWidth = 0;
  BitmapInfoHeader huge = in;
  huge.biWidth = kMaxDimension + 1;
  BitmapInfoHeader rgb32 = Rgb24Header(320, 240);
  rgb32.biBitCount = 32;
  std::vector<Case> refused = {
      {"another code", yuy2, out},  {"zero width", zero_width, out},
      {"too wide", huge, out},      {"other output size", in, Rgb24Header(320, 200)},
      {"32-bit output", in, rgb32},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(codec->DecompressQuery(c.in, &c.out), ICERR_BADFORMAT) << c.what;
    // Query and begin must agree: a format refused by the first may not start a stream through the
    // second.
    EXPECT_EQ(codec->DecompressBegin(c.in, c.out), ICERR_BADFORMAT) << c.what;
  }
  BitmapInfoHeader lower = in;
  lower.biCompression = MakeFourCC('m', 'j', 'p', 'g');
  EXPECT_EQ(codec->DecompressQuery(lower, nullptr), ICERR_OK);
}

TEST(MjpgFormatTest, QueryModeAnswersButDoesNotBegin) {
  std::unique_ptr<Codec> codec = Open(CodecMode::kQuery);
  BitmapInfoHeader in = MjpgFormat(64, 48);
  BitmapInfoHeader out = Rgb24Header(64, 48);
  EXPECT_EQ(codec->DecompressQuery(in, &out), ICERR_OK);
  EXPECT_EQ(codec->DecompressBegin(in, out), ICERR_UNSUPPORTED);
  EXPECT_EQ(codec->CompressBegin(out, MjpgFormat(64, 48)), ICERR_UNSUPPORTED);
}

// Begin negotiates the output format and starts the stream; Compress then runs one frame and
// stores result and flags in members, so that it can return the JPEG bytes themselves.
class MjpgCompressTest : public ::testing::Test {
 protected:
  void Begin(int width, int height, int bits = 24) {
    in_ = Rgb24Header(width, height);
    in_.biBitCount = static_cast<std::uint16_t>(bits);
    // The size follows from the actual bit depth, and the absolute height keeps top-down input,
    // whose height is negative, from wrapping round.
    in_.biSizeImage = DibStride(width, bits) * static_cast<std::uint32_t>(std::abs(height));
    ASSERT_EQ(codec_->CompressGetFormat(in_, nullptr), 40);
    // The codec fills out_ itself, and its biSizeImage then sizes the buffer, so the output
    // capacity is the codec's own estimate.
    ASSERT_EQ(codec_->CompressGetFormat(in_, &out_), ICERR_OK);
    ASSERT_EQ(codec_->CompressBegin(in_, out_), ICERR_OK);
    buffer_.resize(out_.biSizeImage);
  }
  // Compresses `image` and returns the JPEG frame (empty on failure).
  Bytes Compress(std::span<const std::uint8_t> image, std::int32_t quality = kQualityDefault,
                 std::uint32_t limit = 0, std::uint32_t flags = 0) {
    CompressParams p;
    p.flags = flags;
    p.input_format = &in_;
    p.input = image;
    p.output_format = &out_;
    p.output = buffer_;
    p.quality = quality;
    p.frame_size_limit = limit;
    last_result_ = codec_->Compress(p);
    last_flags_ = p.output_flags;
    if (last_result_ != ICERR_OK) return {};
    // The buffer is larger than a usual frame; only the first output_size bytes belong to this
    // one.
    return Bytes(buffer_.begin(), buffer_.begin() + p.output_size);
  }
  // Decodes `jpeg` with a separate instance to bottom-up RGB24.
  Bytes DecodeBack(const Bytes& jpeg, int width, int height) {
    std::unique_ptr<Codec> decoder = Open(CodecMode::kDecompress);
    BitmapInfoHeader in = MjpgFormat(width, height);
    BitmapInfoHeader out = Rgb24Header(width, height);
    EXPECT_EQ(decoder->DecompressBegin(in, out), ICERR_OK);
    Bytes image(out.biSizeImage);
    EXPECT_EQ(decoder->Decompress(0, in, jpeg, out, image), ICERR_OK);
    return image;
  }

  std::unique_ptr<Codec> codec_ = Open(CodecMode::kFastCompress);
  BitmapInfoHeader in_;
  BitmapInfoHeader out_;
  Bytes buffer_;
  std::int32_t last_result_ = ICERR_OK;
  std::uint32_t last_flags_ = 0;
};

TEST_F(MjpgCompressTest, OutputFormatIsMjpgOfTheSameSize) {
  Begin(320, -240);
  EXPECT_EQ(out_.biCompression, kFourCCMjpg);
  EXPECT_EQ(out_.biWidth, 320);
  // The input is top-down with height -240, but the compressed format carries the plain positive
  // height.
  EXPECT_EQ(out_.biHeight, 240);
  EXPECT_EQ(out_.biSize, 40u);
  EXPECT_EQ(codec_->CompressGetSize(in_, out_), static_cast<std::int32_t>(out_.biSizeImage));
  EXPECT_GE(out_.biSizeImage, 320u * 240u * 3u);
}

TEST_F(MjpgCompressTest, RoundTripsBottomUpTopDownAnd32BitInput) {
  struct Case {
    int width, height, bits;
  };
  // Together the cases cover both row orders, padded rows (50 pixels are 150 bytes in a row of
  // 152) and four-byte pixels.
  for (Case c : {Case{64, 48, 24}, Case{64, -48, 24}, Case{50, 30, 24}, Case{64, 48, 32}}) {
    Begin(c.width, c.height, c.bits);
    const int h = std::abs(c.height);
    Bytes image;
    if (c.bits == 24) {
      image = testing::PatternRgb24(c.width, h, c.height > 0);
    } else {
      image.assign(in_.biSizeImage, 0);
      Bytes rgb = testing::PatternRgb24(c.width, h);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < c.width; ++x) {
          for (int k = 0; k < 3; ++k) {
            // The 24-bit source is indexed by its padded stride, while 32-bit rows need no
            // padding. The fourth byte of each pixel stays 0.
            image[y * c.width * 4 + x * 4 + k] = rgb[y * Rgb24Stride(c.width) + x * 3 + k];
          }
        }
      }
    }
    Bytes jpeg = Compress(image);
    ASSERT_EQ(last_result_, ICERR_OK);
    // The default quality (75) leaves flat colours a little further off than the test frames'.
    ExpectPattern(DecodeBack(jpeg, c.width, h), c.width, h, true, 24);
    codec_->CompressEnd();
  }
}

TEST_F(MjpgCompressTest, QualityAndSizeLimit) {
  Begin(160, 120);
  // Detail makes size depend on quality.
  Bytes image(in_.biSizeImage);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * i % 251);
  // Quality runs up to 10000 in Video for Windows, so these calls ask for 10 and 95 percent.
  Bytes low = Compress(image, 1000);
  Bytes high = Compress(image, 9500);
  ASSERT_FALSE(low.empty());
  ASSERT_FALSE(high.empty());
  EXPECT_LT(low.size(), high.size());

  const std::uint32_t limit = static_cast<std::uint32_t>(high.size() / 2);
  Bytes limited = Compress(image, 9500, limit);
  EXPECT_LE(limited.size(), limit);
  // An empty frame would also meet the size limit, so the checks inside DecodeBack confirm that a
  // decodable one came out.
  EXPECT_FALSE(DecodeBack(limited, 160, 120).empty());
}

TEST_F(MjpgCompressTest, EveryFrameIsAKeyFrameAskedOrNot) {
  Begin(32, 32);
  Bytes image = testing::PatternRgb24(32, 32);
  Compress(image, kQualityDefault, 0, kCompressKeyFrame);
  EXPECT_EQ(last_flags_, kFrameKeyFrame);
  Compress(image);
  EXPECT_EQ(last_flags_, kFrameKeyFrame);
}

TEST_F(MjpgCompressTest, RefusesWrongInput) {
  EXPECT_EQ(codec_->CompressQuery(MjpgFormat(32, 32), nullptr), ICERR_BADFORMAT);
  BitmapInfoHeader rgb16 = Rgb24Header(32, 32);
  rgb16.biBitCount = 16;
  EXPECT_EQ(codec_->CompressQuery(rgb16, nullptr), ICERR_BADFORMAT);
  BitmapInfoHeader narrower = MjpgFormat(16, 32);
  EXPECT_EQ(codec_->CompressQuery(Rgb24Header(32, 32), &narrower), ICERR_BADFORMAT);

  Bytes image = testing::PatternRgb24(32, 32);
  Compress(image);
  EXPECT_EQ(last_result_, ICERR_ERROR) << "not begun";
  Begin(32, 32);
  Compress(std::span(image).first(image.size() - 1));
  EXPECT_EQ(last_result_, ICERR_BADSIZE);
  buffer_.resize(100);
  Compress(image);
  EXPECT_EQ(last_result_, ICERR_BADSIZE);
}

TEST(MjpgStateTest, SettingsBlockRoundTripsAndForeignBlocksAreIgnored) {
  std::unique_ptr<Codec> codec = Open(CodecMode::kFastCompress);
  // An empty span asks for the block's size without writing anything.
  ASSERT_EQ(codec->GetState({}), 48);
  std::uint8_t block[48];
  ASSERT_EQ(codec->GetState(block), 48);
  EXPECT_EQ(block[16], 1) << "4:2:0";
  EXPECT_EQ(block[28], 1) << "fast DCT in fast-compression mode";

  block[16] = 0;
  block[28] = 0;
  EXPECT_EQ(codec->SetState(block), 48);
  std::uint8_t back[48];
  ASSERT_EQ(codec->GetState(back), 48);
  EXPECT_EQ(back[16], 0);
  EXPECT_EQ(back[28], 0);

  // The first four bytes are the tag that tells whose block it is. A foreign tag or a short block
  // returns 0, which means ignored and is not an error.
  std::uint8_t foreign[48] = {0x78, 0x56, 0x34, 0x12};
  foreign[16] = 2;
  EXPECT_EQ(codec->SetState(foreign), 0);
  EXPECT_EQ(codec->SetState(std::span(block).first(40)), 0);
  // This block has the right tag and length but a value out of range, so it gets an error code,
  // and the earlier settings must survive.
  block[16] = 7;
  EXPECT_EQ(codec->SetState(block), ICERR_BADPARAM);
  ASSERT_EQ(codec->GetState(back), 48);
  EXPECT_EQ(back[16], 0) << "unchanged";
}

}  // namespace
}  // namespace vidane::vfw
