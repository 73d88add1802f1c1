// MotionDetector: how many 8 x 8 blocks of a frame changed against a reference picture.
//
// Each analysed frame is sampled on the grid of its width (motion_grid.h): only the green channel
// of 24-bit frames, or the weighted sum of a 5-5-5 16-bit pixel, every 1st, 2nd or 4th pixel so
// that at most 22 x 18 blocks are looked at whatever the frame size. Every block is transformed and
// quantised (forward_dct.h) and compared with the same block of the reference (block_similarity.h).
// The reference is the first frame analysed after construction, SetSensitivity, ResetReference or a
// change of width or bits per pixel; it is replaced by the frame that brings the shared refresh
// count past 31 (reference_refresh.h).
//
//   MotionDetector detector;
//   detector.SetSensitivity(166);                 // builds the quantiser; required before Analyse
//   std::int32_t changed = detector.Analyse(header, frame_bytes);
//   std::int32_t level = detector.Level(changed); // percentage of the grid's blocks
//
// Threads: one thread at a time (the VideoDevice calls it under ServerLock).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dshow/formats.h"
#include "media/forward_dct.h"
#include "media/motion_grid.h"
#include "media/motion_quantiser.h"
#include "media/reference_refresh.h"

namespace vidane::media {

class MotionDetector {
 public:
  // `refresh` is the shared count of the reference refresh; it must outlive the detector.
  explicit MotionDetector(ReferenceRefresh& refresh = ProcessReferenceRefresh())
      : refresh_(refresh) {}

  // Rebuilds the quantiser with the step the sensitivity gives (motion_quantiser.h); the next
  // analysed frame becomes the reference.
  void SetSensitivity(std::int32_t sensitivity);
  // The next analysed frame becomes the reference.
  void ResetReference() { comparisons_ = 0; }

  // The number of blocks of `frame` that are not similar to the reference. 0 when the frame is not
  // analysed: bits per pixel other than 24 and 16, a width without a grid, a frame lower than the
  // grid covers, fewer bytes than the rows the grid reads, or no quantiser yet.
  std::int32_t Analyse(const dshow::BitmapInfoHeader& header, std::span<const std::uint8_t> frame);

  // The percentage of the grid's blocks that `changed` is, as the level clients get: computed in
  // floating point and truncated; 0 before a frame set up the grid.
  std::int32_t Level(std::int32_t changed) const;

  // Comparisons since the last reset; 0 means the next analysed frame becomes the reference.
  std::uint32_t comparisons() const { return comparisons_; }
  const MotionGrid& grid() const { return grid_; }
  const Quantiser& quantiser() const { return quantiser_; }

 private:
  // Samples and transforms every block of the frame into current_.
  void TransformBlocks(const std::uint8_t* frame);

  ReferenceRefresh& refresh_;
  Quantiser quantiser_{};
  QuantiserDivisors divisors_;
  bool has_quantiser_ = false;
  MotionGrid grid_;
  std::uint32_t comparisons_ = 0;
  std::int32_t bytes_per_pixel_ = 0;
  // Frame geometry the buffers are laid out for; 0 before the first analysed frame.
  std::int32_t cached_width_ = 0;
  std::int32_t cached_bits_ = 0;
  // The first 16 coefficients of each block (all the comparison reads), block n being column
  // n % across of block row n / across.
  std::vector<std::int16_t> current_;
  std::vector<std::int16_t> reference_;
};

}  // namespace vidane::media
