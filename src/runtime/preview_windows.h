// The windows that show one camera's video, and the drawing of each frame into them.
//
// An entry names the client's window, the destination rectangle in its client area, the picture
// size the client asks for and whether the client shows it. Adding an entry, or touching one that
// is not there, tells the VideoThread (through the process-wide layout flag) to look at the
// capture size at once.
//
// Threads: the owning VideoDevice keeps it under ServerLock; every call is made with that lock
// held (command threads, the VideoThread, the camera's streaming thread that draws).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dshow/formats.h"
#include "filters/frame_hooks.h"
#include "platform/thread_annotations.h"
#include "runtime/core_names.h"
#include "runtime/preview_renderer.h"

namespace vidane::runtime {

class ClientWindows;

struct PreviewWindow {
  WindowHandle window = 0;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::int32_t width = 0, height = 0;
  std::int32_t visible = 0;
};

class PreviewWindows {
 public:
  // `windows` (null: nothing is drawn or erased) outlives it.
  explicit PreviewWindows(ClientWindows* windows) : windows_(windows) {}
  PreviewWindows(const PreviewWindows&) = delete;
  PreviewWindows& operator=(const PreviewWindows&) = delete;

  PreviewWindow* Find(WindowHandle window);
  // Appends the entry; false (nothing changes) when the window is already there.
  bool Add(const PreviewWindow& entry);
  // Sets the entry's size and visible flag, and its rectangle when one is given; false when the
  // window is not there.
  bool Update(WindowHandle window, const dshow::Rect* rect, std::int32_t width, std::int32_t height,
              std::int32_t visible);
  bool Remove(WindowHandle window);
  std::int32_t Count() const { return static_cast<std::int32_t>(entries_.size()); }
  // The entries, in order (the size negotiation rewrites the sizes in place).
  const std::vector<PreviewWindow>& Entries() const { return entries_; }
  std::vector<PreviewWindow>& Entries() { return entries_; }
  void Clear() { entries_.clear(); }

  // Asks the window to redraw the entry's rectangle, background included (after the picture
  // shrank inside it).
  void Invalidate(const PreviewWindow& entry);
  // Draws one frame into every entry (DrawPreviewWindows).
  void Draw(const dshow::BitmapInfoHeader& header, const filters::FrameData& data)
      REQUIRES(Process().server_lock);

 private:
  ClientWindows* const windows_;
  std::vector<PreviewWindow> entries_;
  // One renderer draws into every window.
  PreviewRenderer renderer_;
};

// Draws one frame into each entry's window. A window is skipped when its handle is null or no
// longer a window, its entry's visible flag is 0, or it is not on screen (hidden, or without a
// surface). A picture at least as large as the rectangle is stretched or shrunk to it; a smaller
// one is drawn at its asked size centred in a rectangle of the rectangle's size placed at the
// client area's origin, with a sunken border 2 pixels around it when it is more than 15 pixels
// narrower than the rectangle. A call made while another one draws returns at once.
void DrawPreviewWindows(const std::vector<PreviewWindow>& entries, ClientWindows& windows,
                        PreviewRenderer& renderer, const dshow::BitmapInfoHeader& header,
                        const std::uint8_t* data, std::size_t size) REQUIRES(Process().server_lock);

}  // namespace vidane::runtime
