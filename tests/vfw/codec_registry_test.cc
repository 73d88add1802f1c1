/*
 * Checks how video codecs are found by four-character code and mode, and that the instances handed
 * out work. OpenCodec takes a code and a mode, while LocateCodec also takes the input and output
 * formats and returns a codec that accepts them, searching the others when the named one does not
 * serve. Both return either an instance or an error with a message. Most tests use the installed
 * registry, and one builds a registry from its own table.
 */
#include "vfw/codec_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vfw/h264_codec.h"
#include "vfw/test_frames.h"

namespace vidane::vfw {
namespace {

// A well-formed code that the installed registry does not have, used wherever a lookup by name
// must fail.
const FourCC kIv50 = MakeFourCC('I', 'V', '5', '0');

// The defaults suit tests in which only the code matters; the compressor and JPEG cases pass 24
// bits.
BitmapInfoHeader Format(FourCC code, int width = 320, int height = 240, int bits = 16) {
  return testing::FrameFormat(code, width, height, bits);
}

TEST(CodecRegistryTest, OpensByCodeAndModeAndNotUnknownCodes) {
  struct Case {
    const char* what;
    FourCC type;
    FourCC handler;
    CodecMode mode;
    bool opens;
  };
  // The rows cover letter case, aliases such as YUYV for YUY2 and AVC1 for H264, and the
  // directions a codec supports. H264 only compresses and YUY2 only decompresses here, while MJPG
  // does both. Draw mode is refused even for MJPG, which opens in other modes.
  const Case cases[] = {
      {"MJPG fast compression", kCodecTypeVideo, kFourCCMjpg, CodecMode::kFastCompress, true},
      {"MJPG decompression", kCodecTypeVideo, kFourCCMjpg, CodecMode::kDecompress, true},
      {"lower-case code and type", MakeFourCC('V', 'I', 'D', 'C'), MakeFourCC('m', 'j', 'p', 'g'),
       CodecMode::kCompress, true},
      {"YUY2 decompression", kCodecTypeVideo, kFourCCYuy2, CodecMode::kFastDecompress, true},
      {"YUYV is YUY2", kCodecTypeVideo, kFourCCYuyv, CodecMode::kDecompress, true},
      {"IYUV is I420", kCodecTypeVideo, kFourCCIyuv, CodecMode::kDecompress, true},
      {"NV12 query", kCodecTypeVideo, kFourCCNv12, CodecMode::kQuery, true},
      {"H264 fast compression", kCodecTypeVideo, kFourCCH264, CodecMode::kFastCompress, true},
      {"AVC1 is H264", kCodecTypeVideo, MakeFourCC('a', 'v', 'c', '1'), CodecMode::kCompress, true},
      {"X264 is H264", kCodecTypeVideo, MakeFourCC('X', '2', '6', '4'), CodecMode::kCompress, true},
      {"H264 does not decompress", kCodecTypeVideo, kFourCCH264, CodecMode::kDecompress, false},
      {"XVID is not installed", kCodecTypeVideo, MakeFourCC('X', 'V', 'I', 'D'),
       CodecMode::kFastCompress, false},
      {"no code", kCodecTypeVideo, 0, CodecMode::kFastCompress, false},
      {"YUY2 does not compress", kCodecTypeVideo, kFourCCYuy2, CodecMode::kFastCompress, false},
      {"draw mode", kCodecTypeVideo, kFourCCMjpg, CodecMode::kDraw, false},
      {"IV50 is not installed", kCodecTypeVideo, kIv50, CodecMode::kFastCompress, false},
      {"IV50 query", kCodecTypeVideo, kIv50, CodecMode::kQuery, false},
      {"another codec type", MakeFourCC('a', 'u', 'd', 'c'), kFourCCMjpg, CodecMode::kQuery, false},
  };
  for (const Case& c : cases) {
    // A failed row is reported with its text and the loop goes on, so one run shows every row that
    // is wrong.
    auto codec = OpenCodec(c.type, c.handler, c.mode);
    EXPECT_EQ(codec.ok(), c.opens) << c.what;
    if (codec.ok()) {
      EXPECT_EQ(codec.value()->mode(), c.mode);
    } else {
      EXPECT_FALSE(codec.error().message.empty());
    }
  }
  auto iv50 = OpenCodec(kCodecTypeVideo, kIv50, CodecMode::kFastCompress);
  ASSERT_FALSE(iv50);
  // The message has to contain the code's letters, so a log tells which codec was asked for.
  EXPECT_NE(iv50.error().message.find("IV50"), std::string::npos) << iv50.error().message;
}

TEST(CodecRegistryTest, InfoDescribesTheCodec) {
  // Opened with a lower-case code, the codec still reports the registry's own upper-case handler.
  auto codec = OpenCodec(kCodecTypeVideo, MakeFourCC('m', 'j', 'p', 'g'), CodecMode::kQuery);
  ASSERT_TRUE(codec);
  const CodecInfo& info = codec.value()->GetInfo();
  EXPECT_EQ(info.type, kCodecTypeVideo);
  EXPECT_EQ(info.handler, kFourCCMjpg);
  EXPECT_EQ(info.name, "MJPG");
  EXPECT_NE(info.flags & kCodecSupportsQuality, 0u);
  EXPECT_EQ(codec.value()->GetDefaultQuality(), 7500);

  std::vector<std::string> names;
  // InfoAt returns an empty result past the last entry, which ends the loop. No separate count is
  // needed.
  for (std::size_t i = 0;; ++i) {
    auto entry = CodecRegistry::Installed().InfoAt(kCodecTypeVideo, i);
    if (!entry) break;
    names.push_back(entry->name);
  }
  // The comparison covers order as well as content, so adding or moving an installed codec means
  // changing this list.
  EXPECT_EQ(names, (std::vector<std::string>{"MJPG", "H264", "YUY2", "UYVY", "I420", "NV12"}));
  EXPECT_FALSE(CodecRegistry::Installed().InfoAt(MakeFourCC('a', 'u', 'd', 'c'), 0));
}

TEST(CodecRegistryTest, LocatesADecompressorForEachCameraFormat) {
  for (FourCC code : {kFourCCMjpg, kFourCCYuy2, kFourCCUyvy, kFourCCI420, kFourCCNv12}) {
    BitmapInfoHeader in = Format(code);
    BitmapInfoHeader out = Rgb24Header(320, 240);
    // Named by the input's own code, and found by asking every codec.
    for (FourCC handler : {code, FourCC{0}}) {
      auto codec = LocateCodec(kCodecTypeVideo, handler, in, &out, CodecMode::kDecompress);
      ASSERT_TRUE(codec) << FourCCText(code) << ": " << codec.error().message;
      EXPECT_TRUE(SameFourCC(codec.value()->GetInfo().handler, code));
      EXPECT_EQ(codec.value()->DecompressBegin(in, out), ICERR_OK);
    }
  }
}

// Three reasons for finding nothing: an input format that no codec reads, an output of 160 by 120
// for a 320 by 240 input, which would need scaling, and a mode that is not supported.
TEST(CodecRegistryTest, LocateFindsNothingForUnknownOrRefusedFormats) {
  BitmapInfoHeader rgb24 = Rgb24Header(320, 240);
  BitmapInfoHeader iv50 = Format(kIv50);
  EXPECT_FALSE(LocateCodec(kCodecTypeVideo, kIv50, iv50, &rgb24, CodecMode::kDecompress));
  BitmapInfoHeader smaller = Rgb24Header(160, 120);
  EXPECT_FALSE(LocateCodec(kCodecTypeVideo, kFourCCYuy2, Format(kFourCCYuy2), &smaller,
                           CodecMode::kDecompress));
  EXPECT_FALSE(LocateCodec(kCodecTypeVideo, kFourCCMjpg, rgb24, &rgb24, CodecMode::kDraw));
}

TEST(CodecRegistryTest, LocatesACompressorForRgbInput) {
  BitmapInfoHeader in = Rgb24Header(320, 240);
  BitmapInfoHeader out = Format(kFourCCMjpg, 320, 240, 24);
  // The name asked for is not installed, but unlike the decompression of an unknown input format
  // this can succeed, because another codec is able to turn RGB into the requested MJPG output.
  auto named = LocateCodec(kCodecTypeVideo, kIv50, in, &out, CodecMode::kCompress);
  ASSERT_TRUE(named) << named.error().message;  // the unknown name is passed over
  EXPECT_EQ(named.value()->GetInfo().handler, kFourCCMjpg);
  // Without an output format any compressor that takes the input will do, so the test does not fix
  // which one is returned.
  EXPECT_TRUE(LocateCodec(kCodecTypeVideo, 0, in, nullptr, CodecMode::kFastCompress));
}

TEST(CodecRegistryTest, ATableOfItsOwnServesOnlyItsEntries) {
  // The entry gets a code, a name and a direction but nothing that creates an instance. It can
  // therefore be listed but not opened, and the registry has to report that as an ordinary
  // failure.
  CodecEntry entry;
  entry.info.handler = MakeFourCC('T', 'E', 'S', 'T');
  entry.info.name = "TEST";
  entry.decompresses = true;
  CodecRegistry registry({entry});
  EXPECT_FALSE(registry.Open(kCodecTypeVideo, kFourCCMjpg, CodecMode::kQuery));
  EXPECT_FALSE(registry.Open(kCodecTypeVideo, entry.info.handler, CodecMode::kQuery))
      << "an entry that cannot make instances opens nothing";
  // The entry's type was never set, and InfoAt finds it when asked for type 0.
  ASSERT_TRUE(registry.InfoAt(0, 0));
  EXPECT_EQ(registry.InfoAt(0, 0)->name, "TEST");
}

// Instances opened and used on several threads at once do not disturb each other.
TEST(CodecRegistryTest, InstancesWorkOnSeveralThreadsAtOnce) {
  const std::vector<std::uint8_t> jpeg = testing::PatternJpeg(64, 48);
  std::vector<std::uint8_t> expected;
  {
    // Decodes the picture once on a single thread. This result is the reference that every later
    // decode is compared with.
    auto codec = OpenCodec(kCodecTypeVideo, kFourCCMjpg, CodecMode::kDecompress);
    ASSERT_TRUE(codec);
    BitmapInfoHeader in = Format(kFourCCMjpg, 64, 48, 24);
    BitmapInfoHeader out = Rgb24Header(64, 48);
    ASSERT_EQ(codec.value()->DecompressBegin(in, out), ICERR_OK);
    expected.resize(out.biSizeImage);
    ASSERT_EQ(codec.value()->Decompress(0, in, jpeg, out, expected), ICERR_OK);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads share the JPEG data and the expected picture, which they only read, and the
    // atomic counter. Formats, codec and image buffer are made anew in each of the 10 rounds, so 4
    // threads open 40 instances in all.
    threads.emplace_back([&] {
      for (int round = 0; round < 10; ++round) {
        BitmapInfoHeader in = Format(kFourCCMjpg, 64, 48, 24);
        BitmapInfoHeader out = Rgb24Header(64, 48);
        auto codec = LocateCodec(kCodecTypeVideo, kFourCCMjpg, in, &out, CodecMode::kDecompress);
        std::vector<std::uint8_t> image(out.biSizeImage);
        // The order of the conditions matters: the codec is tested before value() is used, and
        // decompression runs only after DecompressBegin has accepted the formats. A failed step
        // just raises the counter, and the main thread does the checking.
        if (!codec || codec.value()->DecompressBegin(in, out) != ICERR_OK ||
            codec.value()->Decompress(0, in, jpeg, out, image) != ICERR_OK || image != expected) {
          ++failures;
        }
      }
    });
  }
  // All threads must be joined before the counter is read and before the data they refer to goes
  // out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vidane::vfw
