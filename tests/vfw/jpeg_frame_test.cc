/*
 * Checks the scanner that measures a JPEG frame inside a byte buffer, and the helper that puts
 * default Huffman tables into a frame that has none. Frames come from the TurboJPEG-backed test
 * helpers, or are written out byte by byte where a case needs an exact marker layout. A scan
 * answers with a length and a flag for absent tables, or with nothing when the bytes hold no whole
 * frame. HuffmanTables parses tables on its own, so the last test can compare their contents
 * without leaning on the scanner.
 */
#include "vfw/jpeg_frame.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "vfw/test_frames.h"

namespace vidane::vfw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The Huffman tables of the segments before the first scan, keyed by their class and id byte.
std::map<int, Bytes> HuffmanTables(std::span<const std::uint8_t> jpeg) {
  std::map<int, Bytes> tables;
  std::size_t pos = 2;
  // A segment's length counts its own two bytes but not the marker, so the next segment lies at
  // pos + 2 + length.
  while (pos + 4 <= jpeg.size() && jpeg[pos + 1] != 0xDA) {
    std::size_t length = static_cast<std::size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
    if (jpeg[pos + 1] == 0xC4) {
      std::size_t p = pos + 4;
      // One segment may hold several tables, each an id byte, 16 counts and as many symbols as the
      // counts add up to; with 12 symbols a table takes 17 + 12 = 29 bytes.
      while (p < pos + 2 + length) {
        std::size_t count = 0;
        for (int i = 1; i <= 16; ++i) count += jpeg[p + i];
        tables[jpeg[p]] = Bytes(jpeg.begin() + p + 1, jpeg.begin() + p + 17 + count);
        p += 17 + count;
      }
    }
    pos += 2 + length;
  }
  return tables;
}

TEST(JpegFrameTest, MeasuresAWholeFrameInsideALargerBuffer) {
  Bytes jpeg = testing::PatternJpeg(64, 48);
  Bytes buffer = jpeg;
  // A reused sample buffer: the rest of an earlier, longer frame follows the end marker.
  Bytes earlier = testing::PatternJpeg(64, 48, 40);
  // The scan has to stop at the first end marker, although a second one follows in these bytes.
  buffer.insert(buffer.end(), earlier.begin(), earlier.end());
  buffer.resize(buffer.size() + 100, 0);

  auto layout = ScanJpegFrame(buffer);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->length, jpeg.size());
  EXPECT_FALSE(layout->needs_huffman_tables);
}

TEST(JpegFrameTest, NoticesMissingHuffmanTables) {
  Bytes jpeg = testing::WithoutHuffmanTables(testing::PatternJpeg(64, 48));
  auto layout = ScanJpegFrame(jpeg);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->length, jpeg.size());
  EXPECT_TRUE(layout->needs_huffman_tables);
}

TEST(JpegFrameTest, RefusesWhatIsNotAWholeFrame) {
  Bytes jpeg = testing::PatternJpeg(64, 48);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes no_scan = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9};
  Bytes scan_without_frame_header = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x11, 0xFF, 0xD9};
  // The length 0x4000 claims 16384 bytes, but only one byte of content follows it.
  Bytes segment_past_end = {0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00, 0x00};
  // The length field counts itself, so no valid segment has a value below 2.
  Bytes zero_length = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xD9};
  Bytes garbage(200);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37);
  std::vector<Case> cases = {
      {"empty", {}},
      {"garbage", garbage},
      {"start marker only", {0xFF, 0xD8}},
      {"cut in the headers", Bytes(jpeg.begin(), jpeg.begin() + 100)},
      {"cut in the scan", Bytes(jpeg.begin(), jpeg.end() - 40)},
      {"end marker missing", Bytes(jpeg.begin(), jpeg.end() - 2)},
      {"no scan", no_scan},
      {"scan without frame header", scan_without_frame_header},
      {"segment past the end", segment_past_end},
      {"zero segment length", zero_length},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ScanJpegFrame(c.bytes)) << c.what;
  }
}

TEST(JpegFrameTest, SkipsStuffedBytesAndRestartMarkersInTheScan) {
  // SOI, a minimal frame header, a scan whose data holds FF 00 and a restart marker, then EOI.
  Bytes frame = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01,
                 0x01, 0x11, 0x00, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F,
                 0x00, 0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xFF, 0xD9};
  // The frame ends in FF FF D9, where the first FF is a fill byte before the marker, so the length
  // must come to all 35 bytes.
  auto layout = ScanJpegFrame(frame);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->length, frame.size());
  EXPECT_TRUE(layout->needs_huffman_tables);
}

TEST(JpegFrameTest, DefaultTablesAreTheStandardOnes) {
  // TurboJPEG writes the standard tables when it is not asked to optimise them.
  Bytes jpeg = testing::PatternJpeg(64, 48);
  std::map<int, Bytes> standard = HuffmanTables(jpeg);
  ASSERT_EQ(standard.size(), 4u);

  Bytes patched;
  AddDefaultHuffmanTables(testing::WithoutHuffmanTables(jpeg), patched);
  EXPECT_EQ(HuffmanTables(patched), standard);
  auto layout = ScanJpegFrame(patched);
  ASSERT_TRUE(layout);
  EXPECT_FALSE(layout->needs_huffman_tables);
  EXPECT_EQ(layout->length, patched.size());
}

}  // namespace
}  // namespace vidane::vfw
