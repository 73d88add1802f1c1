// Preview drawing: the renderer that puts uncompressed frames (16-, 24- or 32-bit RGB, see
// runtime/video_frame_pixels.h) into window surfaces (runtime/preview_windows.h draws each frame
// into every preview window of the open camera).
//
// PreviewRenderer stretches or shrinks a frame to a destination rectangle of a surface. It keeps
// its drawing state (the picture description and the conversion set up for it) across frames
// and sets it up again only when the picture or the destination size changes, so one window, or
// several of one destination size, cost no set-up per frame; windows of different sizes make it
// set up again for every window of every frame (the scratch picture it scales from is kept, so
// that costs no allocation while the frame size stays). Between BeginFrame and EndFrame the
// frame is converted to the surface's pixel format at most once, however many windows scale it.
//
// Threads: one VideoDevice's renderer is used under ServerLock only (the streaming thread draws,
// the device's end closes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dshow/formats.h"
#include "platform/thread_annotations.h"
#include "platform/window_surface.h"
#include "runtime/core_names.h"

namespace vidane::runtime {

class PreviewRenderer {
 public:
  // What the drawing state was set up for: the frame header's compression, size and bit count
  // and the destination size.
  struct Description {
    std::uint32_t compression = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t dest_width = 0;
    std::int64_t dest_height = 0;
    std::uint16_t bit_count = 0;
    friend bool operator==(const Description&, const Description&) = default;
  };

  PreviewRenderer();
  virtual ~PreviewRenderer();
  PreviewRenderer(const PreviewRenderer&) = delete;
  PreviewRenderer& operator=(const PreviewRenderer&) = delete;

  // Draws the frame (`header`, `size` bytes of pixels at `data`) into `destination` of
  // `surface`, clipped to the surface, and presents the part drawn: -1 when it cannot be drawn
  // (not uncompressed, or fewer bytes than its rows take), 1 when the drawing state was set up
  // again for another destination size, else 0. Rows are padded to 4 bytes; a positive height is
  // a bottom-up frame, a negative one a top-down frame.
  int Draw(platform::WindowSurface& surface, const platform::SurfaceRect& destination,
           const dshow::BitmapInfoHeader& header, const std::uint8_t* data, std::size_t size);

  // The Draw calls between these two are of one frame (the same header and pixels), so its
  // conversion is shared between the windows. Outside them every Draw converts afresh.
  void BeginFrame();
  void EndFrame();
  // How many times a whole frame was converted for scaling.
  int conversions() const { return conversions_; }

  // The drawing state: whether it is set up, what for, and how many times it was set up.
  bool is_open() const { return open_; }
  const Description& description() const { return description_; }
  const platform::SurfaceRect& destination() const { return destination_; }
  int setups() const { return setups_; }

 private:
  bool Open(const dshow::BitmapInfoHeader& header, const platform::SurfaceRect& destination);
  void Close() { open_ = false; }

  bool open_ = false;
  Description description_;
  platform::SurfaceRect destination_;
  int setups_ = 0;
  int conversions_ = 0;
  // The frame in the surface's pixel format, top row first, when it is scaled.
  std::vector<std::uint8_t> scratch_;
  // Within a frame: whether scratch_ holds it already.
  bool in_frame_ = false;
  bool converted_ = false;
};

// The part of `rect` inside the surface (left >= right or top >= bottom when none).
platform::SurfaceRect ClipToSurface(const platform::SurfaceRect& rect,
                                    const platform::WindowSurface& surface);
inline bool IsEmptyRect(const platform::SurfaceRect& r) {
  return r.left >= r.right || r.top >= r.bottom;
}

}  // namespace vidane::runtime
