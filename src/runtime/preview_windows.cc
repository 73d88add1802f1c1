/*
 * Keeps the list of preview windows and paints frames into them. Draw passes the list, the window
 * lookup and the one renderer to DrawPreviewWindows, which walks the entries, works out where the
 * picture goes in each window, and paints a border where there is room, then the picture. The list
 * methods and the drawing also write process-wide state: the layout flag and the last border.
 * Rectangles are half-open, so right and bottom lie just outside.
 */
#include "runtime/preview_windows.h"

#include <libyuv.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "platform/log.h"
#include "runtime/notify_clients.h"

namespace vidane::runtime {

namespace {

// The sunken edge's colours: shadow on the top and left, light on the bottom and right.
constexpr std::uint32_t kEdgeShadow = 0xFF696969;
constexpr std::uint32_t kEdgeLight = 0xFFE3E3E3;

void FillRect(platform::WindowSurface& surface, const platform::SurfaceRect& rect,
              std::uint32_t colour) {
  // libyuv is not told the surface's height, so the rectangle is clipped first. It can start off
  // the surface: a 320x240 picture in a 400x200 rectangle has y = -20 and a border top of -22.
  const platform::SurfaceRect r = ClipToSurface(rect, surface);
  if (IsEmptyRect(r)) return;
  libyuv::ARGBRect(surface.pixels(), surface.stride(), r.left, r.top, r.right - r.left,
                   r.bottom - r.top, colour);
}

// A one-pixel sunken edge on the outline of `r`; the light lines take the two corners they share
// with the shadow lines.
void DrawSunkenEdge(platform::WindowSurface& surface, const platform::SurfaceRect& r) {
  FillRect(surface, {r.left, r.top, r.right - 1, r.top + 1}, kEdgeShadow);
  FillRect(surface, {r.left, r.top, r.left + 1, r.bottom - 1}, kEdgeShadow);
  FillRect(surface, {r.left, r.bottom - 1, r.right, r.bottom}, kEdgeLight);
  FillRect(surface, {r.right - 1, r.top, r.right, r.bottom}, kEdgeLight);
  const platform::SurfaceRect shown = ClipToSurface(r, surface);
  // Presented once, after all four lines, and only the part that lies on the surface.
  if (!IsEmptyRect(shown)) surface.Present(shown);
}

bool FitsInt32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

// A rectangle from 64-bit edges; false when an edge is beyond what a client area can hold.
bool MakeRect(std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom,
              platform::SurfaceRect* out) {
  // On false `*out` is left as it was.
  if (!FitsInt32(left) || !FitsInt32(top) || !FitsInt32(right) || !FitsInt32(bottom)) return false;
  *out = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
          static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)};
  return true;
}

// Clears the drawing flag when the drawing ends.
class DrawingFlag {
 public:
  explicit DrawingFlag(std::atomic<bool>& flag) : flag_(flag) {}
  // Being a destructor, this covers every way out of the drawing; a flag left set would make all
  // later calls return at once.
  ~DrawingFlag() { flag_.store(false); }
  DrawingFlag(const DrawingFlag&) = delete;
  DrawingFlag& operator=(const DrawingFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

void DrawPreviewWindows(const std::vector<PreviewWindow>& entries, ClientWindows& windows,
                        PreviewRenderer& renderer, const dshow::BitmapInfoHeader& header,
                        const std::uint8_t* data, std::size_t size) {
  ProcessState& process = Process();
  // This test comes before the guard is made, so a call that is turned away does not clear the
  // flag of the drawing under way.
  if (process.preview_drawing.exchange(true)) return;
  DrawingFlag drawing(process.preview_drawing);
  // Windows that scale the frame share one conversion of it.
  struct FrameScope {
    // Declared after `drawing`, so it is destroyed first: EndFrame has run by the time another
    // drawing can begin.
    explicit FrameScope(PreviewRenderer& r) : renderer(r) { renderer.BeginFrame(); }
    ~FrameScope() { renderer.EndFrame(); }
    PreviewRenderer& renderer;
  } frame(renderer);

  const std::size_t count = entries.size();
  // The count is taken once, so entries appended meanwhile wait for the next frame; the size is
  // read again on each pass so that a list that shrank is not indexed past its end.
  for (std::size_t i = 0; i < count && i < entries.size(); ++i) {
    const PreviewWindow& entry = entries[i];
    if (entry.window == 0 || !windows.IsWindow(entry.window) || entry.visible == 0 ||
        !windows.IsVisible(entry.window)) {
      continue;
    }
    // The shared pointer keeps the surface alive until this window is done.
    const std::shared_ptr<platform::WindowSurface> surface = windows.Surface(entry.window);
    if (!surface) continue;

    // Widened before subtracting, since the difference of two 32-bit edges may not fit in 32 bits.
    const std::int64_t dw = std::int64_t{entry.right} - entry.left;
    const std::int64_t dh = std::int64_t{entry.bottom} - entry.top;
    platform::SurfaceRect destination{entry.left, entry.top, entry.right, entry.bottom};
    // One smaller side is enough. For the rectangle (10, 10, 410, 310) and a 320x240 picture, x =
    // 40 and y = 30, so the picture goes to (40, 30, 360, 270); 80 spare pixels pass the test for
    // a border, at (38, 28, 362, 272).
    if (entry.width < dw || entry.height < dh) {
      // Centred in a rectangle of the destination's size at the client area's origin.
      const std::int64_t x = (dw - entry.width) / 2;
      const std::int64_t y = (dh - entry.height) / 2;
      if (!MakeRect(x, y, x + entry.width, y + entry.height, &destination)) continue;
      if (dw - entry.width > 15) {
        platform::SurfaceRect border;
        // Edges that do not fit in 32 bits cost only the border; the picture is still drawn.
        if (MakeRect(x - 2, y - 2, x + entry.width + 2, y + entry.height + 2, &border)) {
          DrawSunkenEdge(*surface, border);
          // Stored unclipped; a later window with a border overwrites it.
          Process().preview_border = border;
        }
      }
    }
    // Failures go no further than the log: the next frame tries again.
    if (renderer.Draw(*surface, destination, header, data, size) < 0) {
      VIDANE_LOG_RATE_LIMITED(::vidane::log::Level::kWarning, "video",
                              "preview: a %dx%d frame of %u bits (compression 0x%08X, %zu bytes) "
                              "cannot be drawn into window 0x%X",
                              header.biWidth, header.biHeight, header.biBitCount,
                              header.biCompression, size, static_cast<unsigned>(entry.window));
    }
  }
}

// The pointer leads into the vector: adding, removing or clearing entries can make it invalid.
PreviewWindow* PreviewWindows::Find(WindowHandle window) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [window](const PreviewWindow& e) { return e.window == window; });
  return it == entries_.end() ? nullptr : &*it;
}

bool PreviewWindows::Add(const PreviewWindow& entry) {
  // A duplicate leaves the layout flag alone, so a handle stays unique in the list.
  if (Find(entry.window)) return false;
  entries_.push_back(entry);
  Process().preview_layout_changed.store(true);
  return true;
}

bool PreviewWindows::Update(WindowHandle window, const dshow::Rect* rect, std::int32_t width,
                            std::int32_t height, std::int32_t visible) {
  PreviewWindow* entry = Find(window);
  if (!entry) {
    Process().preview_layout_changed.store(true);
    return false;
  }
  // Without a rectangle the old one stays, while the sizes and the visible flag are still
  // replaced.
  if (rect) {
    entry->left = rect->left;
    entry->top = rect->top;
    entry->right = rect->right;
    entry->bottom = rect->bottom;
  }
  entry->width = width;
  entry->height = height;
  entry->visible = visible;
  return true;
}

bool PreviewWindows::Remove(WindowHandle window) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [window](const PreviewWindow& e) { return e.window == window; });
  if (it == entries_.end()) {
    Process().preview_layout_changed.store(true);
    return false;
  }
  // Later entries move down one place and keep their order; a successful removal does not raise
  // the layout flag.
  entries_.erase(it);
  return true;
}

void PreviewWindows::Invalidate(const PreviewWindow& entry) {
  if (!windows_) return;
  if (const std::shared_ptr<platform::WindowSurface> surface = windows_->Surface(entry.window)) {
    surface->Erase({entry.left, entry.top, entry.right, entry.bottom});
  }
}

void PreviewWindows::Draw(const dshow::BitmapInfoHeader& header, const filters::FrameData& data) {
  // DrawPreviewWindows takes the windows by reference, so null has to stop here.
  if (!windows_) return;
  DrawPreviewWindows(entries_, *windows_, renderer_, header, data.data, data.size);
}

}  // namespace vidane::runtime
