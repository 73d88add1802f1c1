/*
 * Finds the sampling grid for a frame width by exact match in a fixed table.
 */
#include "media/motion_grid.h"

#include <array>

namespace vidane::media {

namespace {

struct GridEntry {
  std::int32_t width;
  MotionGrid grid;
};

// Across x 8 x step equals the width in each entry: 15 x 8 x 2 = 240.
constexpr std::array<GridEntry, 6> kGrids{{
    {160, {20, 15, 1}},
    {176, {22, 18, 1}},
    {240, {15, 11, 2}},
    {320, {20, 15, 2}},
    {352, {22, 18, 2}},
    {640, {20, 15, 4}},
}};

}  // namespace

std::optional<MotionGrid> GridForWidth(std::int32_t width) {
  for (const GridEntry& entry : kGrids) {
    if (entry.width == width) return entry.grid;
  }
  return std::nullopt;
}

}  // namespace vidane::media
