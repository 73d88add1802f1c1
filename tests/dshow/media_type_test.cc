/*
 * Checks media types and the format blocks inside them: how subtypes are derived, how image sizes
 * are computed, how structures lie in memory and how types compare. The video tests start from a
 * header, turn it into a media type and then read or change the header through the type. Expected
 * sizes and GUIDs are written out as plain values, so an error in the shared helpers cannot hide
 * itself.
 */
#include <gtest/gtest.h>

#include "com/guid.h"
#include "dshow/formats.h"
#include "dshow/media_guids.h"
#include "dshow/media_type.h"
#include "test_filters.h"

namespace vidane::dshow {
namespace {

// The four characters fill the first GUID field in little-endian order: 'I' 'V' '5' '0' are the
// bytes 49 56 35 30, which read as 30355649. The other fields are fixed.
TEST(MediaGuidsTest, FourccSubtypesFollowTheRule) {
  EXPECT_EQ(com::FormatGuid(FourccGuid(MakeFourcc('I', 'V', '5', '0'))),
            "{30355649-0000-0010-8000-00AA00389B71}");
  EXPECT_EQ(com::FormatGuid(MEDIATYPE_Video), "{73646976-0000-0010-8000-00AA00389B71}");
  EXPECT_EQ(com::FormatGuid(MEDIASUBTYPE_PCM), "{00000001-0000-0010-8000-00AA00389B71}");
  EXPECT_TRUE(IsFourccGuid(MEDIASUBTYPE_YUY2));
  EXPECT_FALSE(IsFourccGuid(MEDIASUBTYPE_RGB24));
}

// Uncompressed bitmaps are told apart by bit depth, and an unsupported depth such as 12 gives the
// null GUID. At 16 bits the compression matters: BI_RGB means 555 and BI_BITFIELDS means 565.
// Other codes become the subtype directly.
TEST(MediaGuidsTest, BitmapSubtypeRule) {
  struct Case {
    std::uint32_t compression;
    std::uint16_t bits;
    Guid expected;
  };
  const Case cases[] = {
      {BI_RGB, 1, MEDIASUBTYPE_RGB1},
      {BI_RGB, 4, MEDIASUBTYPE_RGB4},
      {BI_RGB, 8, MEDIASUBTYPE_RGB8},
      {BI_RGB, 16, MEDIASUBTYPE_RGB555},
      {BI_RGB, 24, MEDIASUBTYPE_RGB24},
      {BI_RGB, 32, MEDIASUBTYPE_RGB32},
      {BI_RGB, 12, GUID_NULL},
      {BI_BITFIELDS, 16, MEDIASUBTYPE_RGB565},
      {BI_BITFIELDS, 32, MEDIASUBTYPE_RGB32},
      {MakeFourcc('M', 'J', 'P', 'G'), 24, MEDIASUBTYPE_MJPG},
      {MakeFourcc('Y', 'U', 'Y', '2'), 16, MEDIASUBTYPE_YUY2},
  };
  for (const Case& c : cases) {
    BitmapInfoHeader h;
    h.biCompression = c.compression;
    h.biBitCount = c.bits;
    EXPECT_EQ(BitmapSubtype(h), c.expected) << c.compression << "/" << c.bits;
  }
}

TEST(FormatsTest, DibArithmeticPadsRowsToFourBytes) {
  // 175 pixels take 525 bytes, rounded up to 528; 320 pixels take 960, already a multiple of four.
  EXPECT_EQ(DibStride(175, 24), 528u);
  EXPECT_EQ(DibStride(320, 24), 960u);
  BitmapInfoHeader h;
  h.biWidth = 320;
  h.biHeight = -240;  // top-down rows count the same
  h.biBitCount = 24;
  // 960 * 240 = 230400; using the negative height as it stands would spoil the size.
  EXPECT_EQ(DibImageSize(h), 230400u);
}

TEST(FormatsTest, BlocksHaveTheirWireLayout) {
  WaveFormatEx wfx;
  wfx.wFormatTag = WAVE_FORMAT_PCM;
  wfx.nChannels = 2;
  wfx.nSamplesPerSec = 11025;
  wfx.wBitsPerSample = 16;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&wfx);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[2], 2);
  // The rate sits at offset 4 with its low byte first: 11025 is 0x2B11, stored as 11 2B.
  EXPECT_EQ(bytes[4] | bytes[5] << 8, 11025);
  EXPECT_EQ(bytes[14], 16);
}

TEST(MediaTypeTest, VideoTypeFromHeader) {
  VideoInfoHeader vih = testing::MakeVideoInfo(640, 480, 24);
  MediaType mt = MakeVideoType(vih);
  EXPECT_EQ(mt.major_type, MEDIATYPE_Video);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RGB24);
  EXPECT_EQ(mt.format_type, FORMAT_VideoInfo);
  EXPECT_EQ(mt.sample_size, 921600u);
  EXPECT_TRUE(mt.fixed_size_samples);
  ASSERT_NE(mt.VideoInfo(), nullptr);
  EXPECT_EQ(mt.VideoInfo()->bmiHeader.biWidth, 640);
  // 48 bytes of rectangles, rates and frame time, followed by the 40-byte bitmap header.
  EXPECT_EQ(mt.FormatSize(), 88u);
}

TEST(MediaTypeTest, ShortFormatBlockIsNeverReadAsAHeader) {
  MediaType mt(MEDIATYPE_Video, MEDIASUBTYPE_RGB24);
  mt.format_type = FORMAT_VideoInfo;
  std::uint8_t few[40] = {};
  // 40 bytes are fewer than the 88 of a video header, so the accessor gives null even though the
  // format type matches. For audio the limit lies between 17 and 18 bytes, the size of
  // WaveFormatEx.
  mt.SetFormat(few, sizeof few);
  EXPECT_EQ(mt.VideoInfo(), nullptr);
  mt.format_type = FORMAT_WaveFormatEx;
  mt.SetFormat(few, 17);
  EXPECT_EQ(mt.WaveFormat(), nullptr);
  mt.SetFormat(few, 18);
  EXPECT_NE(mt.WaveFormat(), nullptr);
}

TEST(MediaTypeTest, EqualityIsTheTypeNotTheSampleDescription) {
  MediaType a = MakeVideoType(testing::MakeVideoInfo(320, 240, 24));
  MediaType b = a;
  b.sample_size = 7;
  b.temporal_compression = true;
  EXPECT_TRUE(a == b);
  // Changes b only, which shows that copying a type also copies its format block.
  b.VideoInfo()->bmiHeader.biWidth = 321;
  EXPECT_FALSE(a == b);
}

TEST(MediaTypeTest, PartialMatching) {
  MediaType full = MakeVideoType(testing::MakeVideoInfo(320, 240, 24));
  // A default type leaves everything open, so it matches any full type. Setting just the major
  // type narrows the match to that kind of media.
  MediaType any;
  EXPECT_TRUE(any.IsPartiallySpecified());
  EXPECT_TRUE(full.MatchesPartial(any));
  MediaType video(MEDIATYPE_Video, GUID_NULL);
  EXPECT_TRUE(full.MatchesPartial(video));
  MediaType audio(MEDIATYPE_Audio, GUID_NULL);
  EXPECT_FALSE(full.MatchesPartial(audio));
  MediaType other = MakeVideoType(testing::MakeVideoInfo(160, 120, 24));
  EXPECT_FALSE(full.MatchesPartial(other));  // the format block counts when given
  EXPECT_FALSE(full.IsPartiallySpecified());
}

}  // namespace
}  // namespace vidane::dshow
