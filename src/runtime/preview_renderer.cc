#include "runtime/preview_renderer.h"

namespace vidane::runtime {

PreviewRenderer::PreviewRenderer() = default;
PreviewRenderer::~PreviewRenderer() = default;

int PreviewRenderer::Draw(platform::WindowSurface& /*surface*/,
                          const platform::SurfaceRect& /*destination*/,
                          const dshow::BitmapInfoHeader& /*header*/, const std::uint8_t* /*data*/,
                          std::size_t /*size*/) {
  return -1;
}

}  // namespace vidane::runtime
