/*
 * Draws a frame by copying a cached gradient into the caller's buffer and painting the white
 * square over the copy, where MarkerOf places it. The gradient is rebuilt only when the size
 * changes, and flash frames are plain fills that leave it untouched. Rows are counted from the top
 * and flipped when written.
 */
#include "drivers/scene.h"

#include <algorithm>
#include <cstring>

namespace vidane::drivers {

SceneMarker MarkerOf(SimScene scene, std::int64_t frame, std::int32_t width, std::int32_t height) {
  SceneMarker m;
  m.size = std::max<std::int32_t>(1, std::min({height / 6, width, height}));
  const std::int64_t travel = width - m.size + 1;  // positions the left edge can take
  const std::int64_t step = std::max<std::int32_t>(1, width / 32);
  const std::int64_t n = scene == SimScene::kMoving ? std::max<std::int64_t>(frame, 0) : 0;
  // At 640x480 the square is 80 wide, travel is 561 and the step 20: frame 28 gives 560, the last
  // position, and frame 29 gives 580 % 561 = 19. Reducing the frame number first keeps the product
  // small.
  m.left = static_cast<std::int32_t>((n % travel) * step % travel);
  m.top = (height - m.size) / 2;
  return m;
}

bool SceneRenderer::Render(SimScene scene, std::int64_t frame, std::int32_t width,
                           std::int32_t height, std::span<std::uint8_t> out) {
  if (width <= 0 || height <= 0) return false;
  const std::size_t stride = dshow::DibStride(width, 24);
  const std::size_t bytes = stride * static_cast<std::size_t>(height);
  if (out.size() < bytes) return false;
  if (scene == SimScene::kFlash) {
    std::memset(out.data(), frame % 2 == 0 ? 0 : 255, bytes);
    return true;
  }

  if (width != width_ || height != height_) {
    background_.assign(bytes, 0);
    for (std::int32_t y = 0; y < height; ++y) {
      std::uint8_t* row = background_.data() + static_cast<std::size_t>(height - 1 - y) * stride;
      const auto green = static_cast<std::uint8_t>(255 * y / std::max(1, height - 1));
      for (std::int32_t x = 0; x < width; ++x) {
        row[3 * x + 0] = 128;
        row[3 * x + 1] = green;
        row[3 * x + 2] = static_cast<std::uint8_t>(255 * x / std::max(1, width - 1));
      }
    }
    width_ = width;
    height_ = height;
  }
  std::memcpy(out.data(), background_.data(), bytes);

  const SceneMarker m = MarkerOf(scene, frame, width, height);
  for (std::int32_t y = m.top; y < m.top + m.size; ++y) {
    std::uint8_t* row = out.data() + static_cast<std::size_t>(height - 1 - y) * stride;
    std::memset(row + 3 * m.left, 255, 3 * static_cast<std::size_t>(m.size));
  }
  return true;
}

}  // namespace vidane::drivers
