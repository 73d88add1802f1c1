// The motion detector on frames: block similarity at its thresholds, the grids and the frames that
// are not analysed, where blocks are sampled, the reference and its refresh shared across
// detectors, and the level of a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "media/block_similarity.h"
#include "media/motion_detector.h"
#include "media/motion_grid.h"

namespace vidane::media {
namespace {

// A frame in memory, rows from the start of the buffer, without row padding (the analysed widths
// need none).
struct Frame {
  Frame(std::int32_t width, std::int32_t height, std::uint16_t bits = 24) {
    header.biSize = 40;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = bits;
    bytes.assign(static_cast<std::size_t>(width) * height * (bits / 8), 128);
  }
  std::uint8_t* At(std::int32_t x, std::int32_t row) {
    return bytes.data() +
           (static_cast<std::size_t>(row) * header.biWidth + x) * (header.biBitCount / 8);
  }
  void SetGreen(std::int32_t x, std::int32_t row, std::int32_t green) {
    At(x, row)[1] = static_cast<std::uint8_t>(green);
  }
  // A picture with detail everywhere: green rises along both axes, from 20 to 139, so that adding
  // up to 116 never wraps.
  Frame& Gradient() {
    for (std::int32_t row = 0; row < header.biHeight; ++row) {
      for (std::int32_t x = 0; x < header.biWidth; ++x) SetGreen(x, row, (x + 2 * row) % 120 + 20);
    }
    return *this;
  }
  Frame& AddGreen(std::int32_t delta) {
    for (std::size_t i = 1; i < bytes.size(); i += 3)
      bytes[i] = static_cast<std::uint8_t>(bytes[i] + delta);
    return *this;
  }
  // Paints the frame area of block (block_row, block_column) of the grid.
  void FillBlock(const MotionGrid& grid, std::int32_t block_row, std::int32_t block_column,
                 std::int32_t green) {
    const std::int32_t side = 8 * grid.step;
    for (std::int32_t row = 0; row < side; ++row) {
      for (std::int32_t x = 0; x < side; ++x) {
        SetGreen(block_column * side + x, block_row * side + row, green);
      }
    }
  }
  std::int32_t AnalyseWith(MotionDetector& detector) const {
    return detector.Analyse(header, bytes);
  }

  dshow::BitmapInfoHeader header;
  std::vector<std::uint8_t> bytes;
};

class MotionDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override { detector_.SetSensitivity(kDefaultMotionSensitivity); }
  ReferenceRefresh refresh_;
  MotionDetector detector_{refresh_};
};

TEST(BlockSimilarityTest, ThresholdEdges) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, std::int16_t>> differences;  // coefficient, by how much
    bool similar;
  };
  const Case cases[] = {
      {"identical", {}, true},
      {"DC by 30", {{0, 30}}, true},
      {"DC by 31", {{0, 31}}, false},
      {"DC by -31", {{0, -31}}, false},
      {"two AC beyond their limits", {{2, 4}, {3, -4}}, true},
      {"three AC beyond their limits", {{2, 4}, {3, -4}, {15, 4}}, false},
      {"three AC at their limits", {{1, 5}, {8, -5}, {2, 3}}, true},
      {"k = 1 and 8 just beyond, one more", {{1, 6}, {8, -6}, {9, 4}}, false},
      {"k = 1 and 8 at 4 or 5 count not", {{1, 5}, {8, 4}, {2, 4}, {3, 4}}, true},
      {"beyond coefficient 15 is not looked at", {{16, 100}, {17, 100}, {63, 100}, {2, 4}}, true},
      {"DC within and three AC", {{0, 30}, {4, 9}, {5, 9}, {6, 9}}, false},
  };
  for (const Case& c : cases) {
    std::array<std::int16_t, 64> reference{};
    for (std::size_t k = 0; k < 64; ++k) reference[k] = static_cast<std::int16_t>(k * 3 - 90);
    std::array<std::int16_t, 64> current = reference;
    for (const auto& [k, by] : c.differences)
      current[k] = static_cast<std::int16_t>(current[k] + by);
    EXPECT_EQ(BlocksSimilar(reference, current), c.similar) << c.what;
    EXPECT_EQ(BlocksSimilar(current, reference), c.similar) << c.what << " (swapped)";
  }
}

TEST(MotionGridTest, GridsByWidth) {
  struct Case {
    std::int32_t width;
    MotionGrid grid;
    std::int32_t covered_height;
  };
  const Case cases[] = {
      {160, {20, 15, 1}, 120}, {176, {22, 18, 1}, 144}, {240, {15, 11, 2}, 176},
      {320, {20, 15, 2}, 240}, {352, {22, 18, 2}, 288}, {640, {20, 15, 4}, 480},
  };
  for (const Case& c : cases) {
    const std::optional<MotionGrid> grid = GridForWidth(c.width);
    ASSERT_TRUE(grid) << c.width;
    EXPECT_EQ(*grid, c.grid) << c.width;
    EXPECT_EQ(grid->CoveredHeight(), c.covered_height) << c.width;
    EXPECT_EQ(grid->CoveredWidth(), c.width) << c.width;
  }
  for (const std::int32_t width : {0, -640, 161, 800, 1280})
    EXPECT_FALSE(GridForWidth(width)) << width;
}

TEST(MotionGridTest, SampleValues) {
  const std::uint8_t bgr[] = {7, 200, 9};
  EXPECT_EQ(Sample24(bgr), 72);
  struct Case {
    std::uint16_t pixel;
    std::int16_t value;
  };
  const Case cases[] = {
      {0x0000, -112},      {0x001F, -81}, {0x03E0, 13},
      {0x7C00, -112 + 62}, {0x7FFF, 106}, {0xFFFF, 170},
  };
  for (const Case& c : cases) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(c.pixel & 0xFF),
                                  static_cast<std::uint8_t>(c.pixel >> 8)};
    EXPECT_EQ(Sample16(bytes), c.value) << std::hex << c.pixel;
  }
}

TEST_F(MotionDetectorTest, FramesThatAreNotAnalysed) {
  Frame reference(640, 480);
  reference.Gradient();
  ASSERT_EQ(reference.AnalyseWith(detector_), 0);
  ASSERT_EQ(detector_.comparisons(), 1u);

  Frame wide(640, 360);
  Frame large(800, 600);
  Frame deep(640, 480, 32);
  Frame eight(640, 480, 8);
  Frame short_buffer(640, 480);
  short_buffer.bytes.resize(short_buffer.bytes.size() - 1);
  for (Frame* frame : {&wide, &large, &deep, &eight, &short_buffer}) {
    EXPECT_EQ(frame->AnalyseWith(detector_), 0);
  }
  // None of them touched the reference or the refresh count.
  EXPECT_EQ(detector_.comparisons(), 1u);
  EXPECT_EQ(refresh_.count(), 1u);
  EXPECT_EQ(reference.AddGreen(100).AnalyseWith(detector_), 300);
}

TEST_F(MotionDetectorTest, FirstFrameIsTheReferenceAndAnIdenticalOneGivesNothing) {
  Frame frame(352, 288);
  frame.Gradient();
  EXPECT_EQ(frame.AnalyseWith(detector_), 0);
  EXPECT_EQ(frame.AnalyseWith(detector_), 0);
  EXPECT_EQ(detector_.Level(0), 0);
  EXPECT_EQ(detector_.grid().Blocks(), 22 * 18);
}

TEST_F(MotionDetectorTest, ThreeChangedBlocksOf320x240GiveLevelOne) {
  Frame frame(320, 240);
  frame.Gradient();
  ASSERT_EQ(frame.AnalyseWith(detector_), 0);
  const MotionGrid grid = *GridForWidth(320);
  frame.FillBlock(grid, 0, 0, 255);
  frame.FillBlock(grid, 7, 11, 0);
  frame.FillBlock(grid, 14, 19, 255);
  const std::int32_t changed = frame.AnalyseWith(detector_);
  EXPECT_EQ(changed, 3);
  EXPECT_EQ(detector_.Level(changed), 1);
  EXPECT_EQ(detector_.Level(300), 100);
  EXPECT_EQ(detector_.Level(299), 99);
}

TEST_F(MotionDetectorTest, GreenShiftOfEightLevelsLeavesBlocksSimilar) {
  Frame frame(640, 480);
  frame.Gradient();
  ASSERT_EQ(frame.AnalyseWith(detector_), 0);
  EXPECT_EQ(frame.AddGreen(8).AnalyseWith(detector_), 0);
  // Forty levels move every DC coefficient past its threshold.
  EXPECT_EQ(frame.AddGreen(32).AnalyseWith(detector_), 300);
}

TEST_F(MotionDetectorTest, OnlySampledPixelsInsideTheCoveredRowsCount) {
  // 640 wide: every 4th pixel of every 4th row, rows 0 to 479 from the start of the buffer.
  Frame frame(640, 500);
  frame.Gradient();
  ASSERT_EQ(frame.AnalyseWith(detector_), 0);
  for (std::int32_t row = 0; row < 500; ++row) {
    for (std::int32_t x = 0; x < 640; ++x) {
      if (row >= 480 || row % 4 != 0 || x % 4 != 0) frame.SetGreen(x, row, 255);
    }
  }
  EXPECT_EQ(frame.AnalyseWith(detector_), 0);
  // The first rows of the buffer are block row 0 (the bottom of a bottom-up picture).
  for (std::int32_t row = 0; row < 32; ++row) {
    for (std::int32_t x = 0; x < 640; ++x) frame.SetGreen(x, row, 255);
  }
  EXPECT_EQ(frame.AnalyseWith(detector_), 20);
}

TEST_F(MotionDetectorTest, SixteenBitFramesAreSampledTwoBytesAPixel) {
  Frame frame(160, 120, 16);
  std::fill(frame.bytes.begin(), frame.bytes.end(), 0);
  ASSERT_EQ(frame.AnalyseWith(detector_), 0);
  // 0x7FFF (106) against 0 (-112) in block (1, 2) only.
  const MotionGrid grid = *GridForWidth(160);
  for (std::int32_t row = 8; row < 16; ++row) {
    for (std::int32_t x = 16; x < 24; ++x) {
      frame.At(x, row)[0] = 0xFF;
      frame.At(x, row)[1] = 0x7F;
    }
  }
  EXPECT_EQ(frame.AnalyseWith(detector_), 1);
  EXPECT_EQ(grid.Blocks(), detector_.grid().Blocks());
}

TEST_F(MotionDetectorTest, ResetSensitivityAndGeometryTakeANewReference) {
  Frame a(160, 120);
  a.Gradient();
  Frame b = a;
  b.AddGreen(100);
  ASSERT_EQ(a.AnalyseWith(detector_), 0);
  ASSERT_EQ(b.AnalyseWith(detector_), 300);

  detector_.ResetReference();
  EXPECT_EQ(b.AnalyseWith(detector_), 0);
  EXPECT_EQ(a.AnalyseWith(detector_), 300);

  detector_.SetSensitivity(kDefaultMotionSensitivity);
  EXPECT_EQ(a.AnalyseWith(detector_), 0);
  EXPECT_EQ(b.AnalyseWith(detector_), 300);

  // Another width, then the first one again: each change starts over with a reference.
  Frame other(176, 144);
  EXPECT_EQ(other.AnalyseWith(detector_), 0);
  EXPECT_EQ(b.AnalyseWith(detector_), 0);
  EXPECT_EQ(a.AnalyseWith(detector_), 300);
}

TEST_F(MotionDetectorTest, HigherSensitivityCountsFinerChanges) {
  // Every block: left half +a, right half -a around grey. Raising a from 64 to 72 moves only the
  // lowest AC coefficient past its limit at the default step; at step 2 three of them move.
  auto split = [](std::int32_t a) {
    Frame frame(160, 120);
    for (std::int32_t row = 0; row < 120; ++row) {
      for (std::int32_t x = 0; x < 160; ++x) frame.SetGreen(x, row, x % 8 < 4 ? 128 + a : 128 - a);
    }
    return frame;
  };
  const Frame weak = split(64);
  const Frame strong = split(72);
  ASSERT_EQ(weak.AnalyseWith(detector_), 0);
  EXPECT_EQ(strong.AnalyseWith(detector_), 0);

  detector_.SetSensitivity(1577);  // step 2
  ASSERT_EQ(weak.AnalyseWith(detector_), 0);
  EXPECT_EQ(strong.AnalyseWith(detector_), 300);
}

TEST(MotionDetectorRefreshTest, EveryThirtySecondFrameOfAnyDetectorTakesANewReference) {
  ReferenceRefresh refresh;
  MotionDetector a(refresh);
  MotionDetector b(refresh);
  a.SetSensitivity(kDefaultMotionSensitivity);
  b.SetSensitivity(kDefaultMotionSensitivity);
  Frame first(160, 120);
  first.Gradient();
  Frame second = first;
  second.AddGreen(100);

  ASSERT_EQ(first.AnalyseWith(a), 0);  // count 1
  for (int i = 0; i < 30; ++i) ASSERT_EQ(first.AnalyseWith(b), 0);
  EXPECT_EQ(refresh.count(), 31u);
  // The 32nd frame is compared with the old reference, then replaces it.
  EXPECT_EQ(second.AnalyseWith(a), 300);
  EXPECT_EQ(refresh.count(), 0u);
  EXPECT_EQ(second.AnalyseWith(a), 0);
  // b kept its own reference.
  EXPECT_EQ(second.AnalyseWith(b), 300);
}

TEST(MotionDetectorRefreshTest, TheProcessCountIsSharedByDefault) {
  MotionDetector a;
  MotionDetector b;
  a.SetSensitivity(kDefaultMotionSensitivity);
  b.SetSensitivity(kDefaultMotionSensitivity);
  Frame frame(160, 120);
  const std::uint32_t before = ProcessReferenceRefresh().count();
  frame.AnalyseWith(a);
  frame.AnalyseWith(b);
  EXPECT_EQ(ProcessReferenceRefresh().count(), (before + 2) % 32);
}

}  // namespace
}  // namespace vidane::media
