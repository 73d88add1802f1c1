// PreviewRenderer: draws 24-bit bottom-up frames into window surfaces, stretching or shrinking
// them to a destination rectangle. It keeps its drawing state (the picture description and the
// scaling set up for it) across frames and sets it up again only when the picture or the
// destination size changes.
//
// Threads: one VideoDevice's renderer is used under ServerLock only (the streaming thread draws,
// the device's end closes it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dshow/formats.h"
#include "platform/window_surface.h"

namespace vidane::runtime {

class PreviewRenderer {
 public:
  PreviewRenderer();
  virtual ~PreviewRenderer();
  PreviewRenderer(const PreviewRenderer&) = delete;
  PreviewRenderer& operator=(const PreviewRenderer&) = delete;

  // Draws the frame (`header`, `size` bytes of pixels at `data`) into `destination` of
  // `surface`: -1 when it cannot be drawn, 1 when the drawing state was set up again for another
  // destination size, else 0.
  int Draw(platform::WindowSurface& surface, const platform::SurfaceRect& destination,
           const dshow::BitmapInfoHeader& header, const std::uint8_t* data, std::size_t size);
};

}  // namespace vidane::runtime
