#include "runtime/preview_renderer.h"

#include <libyuv.h>

#include <algorithm>
#include <cstdlib>

#include "runtime/video_frame_pixels.h"

namespace vidane::runtime {

namespace {

// The largest side libyuv scales from or to.
constexpr std::int32_t kMaxSide = 32768;

bool CanDraw(const dshow::BitmapInfoHeader& header) { return IsUncompressedFrame(header); }

// The address of pixel (x, y) of the surface. The destination origin handed to the clipping
// scaler may lie outside the surface (only the clipped part is written), so the address is
// computed as an integer rather than by pointer arithmetic that would leave the buffer.
std::uint8_t* PixelAddress(platform::WindowSurface& surface, std::int64_t x, std::int64_t y) {
  const std::int64_t offset = y * surface.stride() + x * 4;
  return reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(surface.pixels()) +
                                         static_cast<std::uintptr_t>(offset));
}

}  // namespace

PreviewRenderer::PreviewRenderer() = default;
PreviewRenderer::~PreviewRenderer() { Close(); }

platform::SurfaceRect ClipToSurface(const platform::SurfaceRect& rect,
                                    const platform::WindowSurface& surface) {
  return {std::max(rect.left, 0), std::max(rect.top, 0), std::min(rect.right, surface.width()),
          std::min(rect.bottom, surface.height())};
}

bool PreviewRenderer::Open(const dshow::BitmapInfoHeader& header,
                           const platform::SurfaceRect& destination) {
  if (!CanDraw(header)) return false;
  // A picture drawn at its own size is converted straight into the surface; any other size is
  // converted into the scratch picture and scaled from there. The scratch picture outlives a
  // close, so windows of different sizes do not allocate on every frame.
  destination_ = destination;
  open_ = true;
  ++setups_;
  return true;
}

int PreviewRenderer::Draw(platform::WindowSurface& surface,
                          const platform::SurfaceRect& destination,
                          const dshow::BitmapInfoHeader& header, const std::uint8_t* data,
                          std::size_t size) {
  const Description current{header.biCompression,
                            header.biWidth,
                            header.biHeight,
                            std::int64_t{destination.right} - destination.left,
                            std::int64_t{destination.bottom} - destination.top,
                            header.biBitCount};
  int result = 0;
  if (!(current == description_)) {
    if (open_ && (current.dest_width != description_.dest_width ||
                  current.dest_height != description_.dest_height)) {
      result = 1;
    }
    Close();
    description_ = current;
  }
  // A failed set-up leaves the state closed; the next frame tries again.
  if (!open_ && !Open(header, destination)) return -1;

  const std::int32_t width = header.biWidth;
  const std::int64_t rows = std::abs(std::int64_t{header.biHeight});
  const std::int64_t stride = FrameRowBytes(header);
  if (!data || static_cast<std::uint64_t>(size) < static_cast<std::uint64_t>(stride * rows)) {
    return -1;
  }
  const std::int64_t dw = current.dest_width;
  const std::int64_t dh = current.dest_height;
  if (dw <= 0 || dh <= 0) return result;
  if (dw > kMaxSide || dh > kMaxSide) return -1;
  const platform::SurfaceRect visible = ClipToSurface(destination, surface);
  if (IsEmptyRect(visible)) return result;

  // Row r of the picture (top row first) starts at top_row + r * row_step.
  const bool bottom_up = header.biHeight > 0;
  const std::uint8_t* top_row = bottom_up ? data + (rows - 1) * stride : data;
  const std::int64_t row_step = bottom_up ? -stride : stride;
  const int visible_width = visible.right - visible.left;
  const int visible_height = visible.bottom - visible.top;
  const std::int64_t clip_x = std::int64_t{visible.left} - destination.left;
  const std::int64_t clip_y = std::int64_t{visible.top} - destination.top;

  int status = 0;
  if (dw == width && dh == rows && !converted_) {
    // Same size: the visible part goes straight into the surface.
    status = FrameRowsToXrgb(header, top_row + clip_y * row_step + clip_x * FramePixelBytes(header),
                             row_step, PixelAddress(surface, visible.left, visible.top),
                             surface.stride(), visible_width, visible_height);
  } else if (dw == width && dh == rows) {
    // Same size, and another window of this frame already had it converted.
    status = libyuv::ARGBCopy(scratch_.data() + (clip_y * width + clip_x) * 4, width * 4,
                              PixelAddress(surface, visible.left, visible.top), surface.stride(),
                              visible_width, visible_height);
  } else {
    if (!converted_) {
      scratch_.resize(static_cast<std::size_t>(std::int64_t{width} * rows * 4));
      status = FrameRowsToXrgb(header, top_row, row_step, scratch_.data(), width * 4, width,
                               static_cast<int>(rows));
      ++conversions_;
      converted_ = status == 0 && in_frame_;
    }
    if (status == 0) {
      status = libyuv::ARGBScaleClip(scratch_.data(), width * 4, width, static_cast<int>(rows),
                                     PixelAddress(surface, destination.left, destination.top),
                                     surface.stride(), static_cast<int>(dw), static_cast<int>(dh),
                                     static_cast<int>(clip_x), static_cast<int>(clip_y),
                                     visible_width, visible_height, libyuv::kFilterBilinear);
    }
  }
  if (status != 0) return -1;
  surface.Present(visible);
  return result;
}

void PreviewRenderer::BeginFrame() {
  in_frame_ = true;
  converted_ = false;
}

void PreviewRenderer::EndFrame() {
  in_frame_ = false;
  converted_ = false;
}

}  // namespace vidane::runtime
