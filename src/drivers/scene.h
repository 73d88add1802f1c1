// The picture a simulated camera shows: a colour gradient (red grows to the right, green
// downwards, blue constant) with a white square. In the moving scene the square steps to the
// right by a fixed amount each frame and wraps round, so motion between two frames is plain to
// measure; in the still scene it stays where frame 0 puts it. The flash scene has no picture: its
// frames are black and white in turn (even frame numbers black), so every part of the picture
// changes from one frame to the next. Deterministic: the same frame number and size always give
// the same bytes.
// Threads: a SceneRenderer is used by one thread at a time (it caches the background);
// MarkerOf is pure.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "drivers/sim_config.h"

namespace vidane::drivers {

struct SceneMarker {
  std::int32_t left = 0;  // from the left edge
  std::int32_t top = 0;   // from the top edge
  std::int32_t size = 0;  // side of the square

  friend bool operator==(const SceneMarker&, const SceneMarker&) = default;
};

// Where the square is in frame `frame` of a width × height picture (the flash scene's frames show
// none; it gives the still scene's place).
SceneMarker MarkerOf(SimScene scene, std::int64_t frame, std::int32_t width, std::int32_t height);

class SceneRenderer {
 public:
  // Draws the frame as a 24-bit bottom-up blue-green-red bitmap with rows padded to 4 bytes.
  // `out` must hold DibStride(width, 24) × height bytes; false (and nothing drawn) when it does
  // not or the size is not positive.
  bool Render(SimScene scene, std::int64_t frame, std::int32_t width, std::int32_t height,
              std::span<std::uint8_t> out);

 private:
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::vector<std::uint8_t> background_;
};

}  // namespace vidane::drivers
