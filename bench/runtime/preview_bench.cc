// Drawing one camera frame into the preview windows: a 640 x 480 frame into one window of its
// size, and into four windows of different sizes (one renderer, so it is set up again for every
// window of every frame); a 1280 x 720 frame into four windows of which three scale it (the frame
// is converted once for them).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "runtime/notify_clients.h"
#include "runtime/preview_windows.h"
#include "runtime/video_device.h"

namespace vidane::runtime {
namespace {

class PixelBuffer final : public platform::WindowSurface {
 public:
  PixelBuffer(int width, int height)
      : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height * 4) {}
  std::int32_t width() const override { return width_; }
  std::int32_t height() const override { return height_; }
  std::int32_t stride() const override { return width_ * 4; }
  std::uint8_t* pixels() override { return pixels_.data(); }
  void Present(const platform::SurfaceRect&) override {}
  void Erase(const platform::SurfaceRect&) override {}

 private:
  const int width_;
  const int height_;
  std::vector<std::uint8_t> pixels_;
};

// Shown windows with a surface each; fixed before the run, so reads need no lock.
class ShownWindows final : public ClientWindows {
 public:
  void Add(WindowHandle w, int width, int height) {
    surfaces_[w] = std::make_shared<PixelBuffer>(width, height);
  }
  bool IsWindow(WindowHandle w) const override { return surfaces_.count(w) != 0; }
  std::intptr_t UserData(WindowHandle) const override { return kLiveWindowMarker; }
  bool IsVisible(WindowHandle w) const override { return IsWindow(w); }
  bool Post(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) override { return true; }
  std::shared_ptr<platform::WindowSurface> Surface(WindowHandle w) const override {
    auto it = surfaces_.find(w);
    return it == surfaces_.end() ? nullptr : it->second;
  }

 private:
  std::map<WindowHandle, std::shared_ptr<PixelBuffer>> surfaces_;
};

struct Size {
  int width, height;
};

// With `per_window`, the renderer is called window by window outside a frame, so every window
// that scales the frame converts it again (what drawing cost before frames were shared).
void DrawFrames(benchmark::State& state, const std::vector<Size>& windows, int width = 640,
                int height = 480, bool per_window = false) {
  dshow::BitmapInfoHeader header;
  header.biSize = 40;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * 3 * height);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);

  ShownWindows shown;
  std::vector<PreviewWindow> entries;
  WindowHandle handle = 100;
  for (const Size& s : windows) {
    shown.Add(handle, s.width, s.height);
    // Each client asks for its window's size: the frame is stretched or shrunk to it.
    entries.push_back({handle, 0, 0, s.width, s.height, s.width, s.height, 1});
    ++handle;
  }
  PreviewRenderer renderer;
  ServerLockGuard guard(Process().server_lock);  // no mutex installed: costs nothing
  guard.Acquire();
  for (auto _ : state) {
    if (!per_window) {
      DrawPreviewWindows(entries, shown, renderer, header, frame.data(), frame.size());
      continue;
    }
    for (const PreviewWindow& e : entries) {
      renderer.Draw(*shown.Surface(e.window), {e.left, e.top, e.right, e.bottom}, header,
                    frame.data(), frame.size());
    }
  }
  state.counters["setups"] = renderer.setups();
  state.counters["conversions"] = renderer.conversions();
}

void BM_DrawPreviewOneWindow(benchmark::State& state) { DrawFrames(state, {{640, 480}}); }
BENCHMARK(BM_DrawPreviewOneWindow)->Unit(benchmark::kMicrosecond);

void BM_DrawPreviewFourWindows(benchmark::State& state) {
  DrawFrames(state, {{640, 480}, {320, 240}, {800, 600}, {160, 120}});
}
BENCHMARK(BM_DrawPreviewFourWindows)->Unit(benchmark::kMicrosecond);

void BM_DrawHdPreviewFourWindows(benchmark::State& state) {
  DrawFrames(state, {{320, 240}, {640, 480}, {640, 360}, {1280, 720}}, 1280, 720);
}
BENCHMARK(BM_DrawHdPreviewFourWindows)->Unit(benchmark::kMicrosecond);

void BM_DrawHdPreviewFourWindowsConvertingPerWindow(benchmark::State& state) {
  DrawFrames(state, {{320, 240}, {640, 480}, {640, 360}, {1280, 720}}, 1280, 720, true);
}
BENCHMARK(BM_DrawHdPreviewFourWindowsConvertingPerWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vidane::runtime
