// The pixels of a window's client area: the server draws into them and the process that owns the
// window shows them. A window that has no surface is not on any screen and is never drawn into.
//
// Pixel layout: `height` rows, top row first, `stride` bytes apart; 4 bytes per pixel in the
// order blue, green, red, unused (the XRGB8888 layout of Linux displays).
//
// Threads: any thread. Drawing and showing are not synchronised with each other (a picture may
// be seen half-drawn, as on a real screen); Present and Erase never block.
#pragma once

#include <cstdint>

namespace vidane::platform {

// A rectangle in a client area: left and top inside it, right and bottom one past it.
struct SurfaceRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const SurfaceRect&, const SurfaceRect&) = default;
};

class WindowSurface {
 public:
  WindowSurface() = default;
  WindowSurface(const WindowSurface&) = delete;
  WindowSurface& operator=(const WindowSurface&) = delete;
  virtual ~WindowSurface() = default;

  // The client area's size in pixels.
  virtual std::int32_t width() const = 0;
  virtual std::int32_t height() const = 0;
  // Bytes from one row to the next (at least 4 x width).
  virtual std::int32_t stride() const = 0;
  // The first byte of the top row; height() x stride() bytes.
  virtual std::uint8_t* pixels() = 0;

  // Tells the window's process that `area` holds a new picture. Several presents before the
  // process looks may reach it as one.
  virtual void Present(const SurfaceRect& area) = 0;
  // Fills `area` (clipped to the client area) with the background colour and tells the window's
  // process, as an invalidation with background erase.
  virtual void Erase(const SurfaceRect& area) = 0;
};

}  // namespace vidane::platform
