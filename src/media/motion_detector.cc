/*
 * Counts how many sampled blocks of a frame differ from a reference picture, working on quantised
 * low-frequency coefficients instead of pixels. Analyse checks the frame, lays out the buffers
 * when the geometry changes, has TransformBlocks fill current_, and compares that with reference_
 * block by block. A comparisons_ of 0 marks the reference as stale: a new sensitivity or geometry
 * sets it, and the next analysed frame supplies the reference. SetSensitivity has to run first,
 * since without divisors Analyse returns 0.
 */
#include "media/motion_detector.h"

#include <algorithm>

#include "media/block_similarity.h"

namespace vidane::media {

namespace {

// Only the coefficients the comparison looks at are kept per block.
constexpr std::size_t kBlockValues = kLowRowCoefficients;
static_assert(kComparedCoefficients <= kLowRowCoefficients);

}  // namespace

void MotionDetector::SetSensitivity(std::int32_t sensitivity) {
  // Coefficients already in reference_ were divided by the old entries and cannot be compared with
  // ones divided by the new, so the next frame has to replace them.
  comparisons_ = 0;
  quantiser_ = BuildQuantiser(QuantiserStepFor(sensitivity));
  divisors_ = QuantiserDivisors(quantiser_);
  has_quantiser_ = true;
}

std::int32_t MotionDetector::Analyse(const dshow::BitmapInfoHeader& header,
                                     std::span<const std::uint8_t> frame) {
  const std::int32_t bits = header.biBitCount;
  if (bits != 24 && bits != 16) return 0;
  const std::optional<MotionGrid> grid = GridForWidth(header.biWidth);
  // The signed comparison also turns away a negative biHeight, the mark of a top-down bitmap.
  if (!grid || header.biHeight < grid->CoveredHeight() || !has_quantiser_) return 0;
  // The grid reads rows up to the height it covers; a shorter buffer is not read at all.
  const std::size_t row_bytes = static_cast<std::size_t>(header.biWidth) * (bits / 8);
  if (frame.size() < row_bytes * static_cast<std::size_t>(grid->CoveredHeight())) return 0;

  // Height is not part of the key, because the grid and so the buffer size depend on the width
  // alone: 640 gives 20 x 15 = 300 blocks, 4800 values a buffer.
  if (header.biWidth != cached_width_ || bits != cached_bits_) {
    cached_width_ = header.biWidth;
    cached_bits_ = bits;
    comparisons_ = 0;
    bytes_per_pixel_ = bits == 24 ? 3 : 2;
    grid_ = *grid;
    const std::size_t values = static_cast<std::size_t>(grid_.Blocks()) * kBlockValues;
    current_.assign(values, 0);
    reference_.assign(values, 0);
  }

  TransformBlocks(frame.data());
  if (comparisons_ == 0) reference_ = current_;
  ++comparisons_;
  std::int32_t changed = 0;
  for (std::size_t at = 0; at < current_.size(); at += kBlockValues) {
    if (!BlocksSimilar(
            std::span<const std::int16_t, kComparedCoefficients>(reference_.data() + at,
                                                                 kComparedCoefficients),
            std::span<const std::int16_t, kComparedCoefficients>(current_.data() + at,
                                                                 kComparedCoefficients))) {
      ++changed;
    }
  }
  // Asked after the count, so the frame that triggers a refresh is still measured against the old
  // reference.
  if (refresh_.CountFrame()) reference_ = current_;
  return changed;
}

namespace {

// Samples every block of the grid and transforms it into `out` (kBlockValues coefficients a block,
// in buffer order). Instantiated per pixel size, so the sampling loop has no branch.
template <std::size_t kBytesPerPixel>
void TransformGrid(const std::uint8_t* frame, std::size_t width, const MotionGrid& grid,
                   const QuantiserDivisors& divisors, std::int16_t* out) {
  const std::size_t step = static_cast<std::size_t>(grid.step);
  const std::size_t pixel_step = step * kBytesPerPixel;
  // Rows are taken as packed: a 24-bit frame of width 640 has 640 x 3 x 4 = 7680 bytes between
  // sampled rows.
  const std::size_t row_step = width * kBytesPerPixel * step;
  for (std::int32_t block_row = 0; block_row < grid.down; ++block_row) {
    const std::uint8_t* block = frame + 8 * row_step * static_cast<std::size_t>(block_row);
    for (std::int32_t block_column = 0; block_column < grid.across; ++block_column) {
      std::int16_t samples[64];  // column by column

      const std::uint8_t* row = block;
      for (std::size_t r = 0; r < 8; ++r) {
        for (std::size_t c = 0; c < 8; ++c) {
          const std::uint8_t* pixel = row + c * pixel_step;
          samples[8 * c + r] = kBytesPerPixel == 3 ? Sample24(pixel) : Sample16(pixel);
        }
        row += row_step;
      }
      ForwardDctLowRows(samples, divisors, std::span<std::int16_t, kBlockValues>(out, kBlockValues));
      out += kBlockValues;
      block += 8 * pixel_step;
    }
  }
}

}  // namespace

void MotionDetector::TransformBlocks(const std::uint8_t* frame) {
  const auto width = static_cast<std::size_t>(cached_width_);
  if (bytes_per_pixel_ == 3) {
    TransformGrid<3>(frame, width, grid_, divisors_, current_.data());
  } else {
    TransformGrid<2>(frame, width, grid_, divisors_, current_.data());
  }
}

std::int32_t MotionDetector::Level(std::int32_t changed) const {
  const std::int32_t blocks = grid_.Blocks();
  if (blocks <= 0) return 0;
  // 37 changed blocks of 300 give 12.33, returned as 12.
  return static_cast<std::int32_t>(static_cast<double>(changed) / static_cast<double>(blocks) *
                                   100.0);
}

}  // namespace vidane::media
