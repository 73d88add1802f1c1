// Preview drawing: where the picture and its border land in a client area, which windows are
// drawn, the renderer's set-ups and results, clipping, and frames through a running VideoDevice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/clock.h"
#include "platform/lock.h"
#include "runtime/core_names.h"
#include "runtime/fake_camera_device.h"
#include "runtime/notify_clients.h"
#include "runtime/preview_windows.h"
#include "runtime/video_device.h"
#include "runtime/video_test_support.h"

namespace vidane::platform {
// Draws known frames into surfaces held in memory and checks the pixels, at three levels:
// DrawPreviewWindows with a list of windows, PreviewRenderer alone, and a running VideoDevice fed
// by a fake camera. MakeFrame writes each pixel's place into its colour and MemorySurface fences
// the client area; ExpectPicture uses both to find a picture that is misplaced, wrongly scaled or
// drawn out of bounds. SurfaceWindows hands out the surfaces and can hide a window, withhold its
// surface or run a hook. The drawing flag and the border rectangle belong to the whole process, so
// the drawing fixture resets them around each test.
inline std::ostream& operator<<(std::ostream& os, const SurfaceRect& r) {
  return os << "(" << r.left << ", " << r.top << ")-(" << r.right << ", " << r.bottom << ")";
}
}  // namespace vidane::platform

namespace vidane::runtime {
namespace {

using platform::SurfaceRect;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The high byte is 0, while MakeFrame's colours have 0xFF there, so an undrawn pixel cannot pass
// for a picture pixel.
constexpr std::uint32_t kBackground = 0x00203040;
// Expected on the left and top edges of a border; kLight is expected on the right and bottom ones.
constexpr std::uint32_t kShadow = 0xFF696969;
constexpr std::uint32_t kLight = 0xFFE3E3E3;
// What Process().preview_border must hold after a draw that made no border.
constexpr SurfaceRect kNoBorder{-1, -1, -1, -1};

// A client area in memory, fenced by spare rows above and below and spare pixels right of every
// row, so that a write outside the area shows.
class MemorySurface final : public platform::WindowSurface {
 public:
  // There is no fence on the left, but none is needed: a write to x = -1 lands in the last spare
  // pixel of the row above. A write more than eight rows outside would miss the fence and leave
  // the store.
  static constexpr int kFence = 8;
  static constexpr std::uint32_t kFenceValue = 0x5A5A5A5A;

  // The whole store starts as fence and the client area is then painted over with background. For
  // 320 x 240, a row has 328 pixels and the store 328 * 256.
  MemorySurface(int width, int height)
      : width_(width),
        height_(height),
        row_(width + kFence),
        store_(static_cast<std::size_t>(row_) * (height + 2 * kFence), kFenceValue) {
    for (int y = 0; y < height_; ++y) {
      std::fill_n(Row(y), width_, kBackground);
    }
  }

  std::int32_t width() const override { return width_; }
  std::int32_t height() const override { return height_; }
  // In bytes and including the fence: 1312 for a width of 320, not 1280. Code that takes the width
  // for the row length therefore drifts into the wrong pixels and is noticed.
  std::int32_t stride() const override { return row_ * 4; }
  // The client area's top left pixel, eight rows into the store.
  std::uint8_t* pixels() override { return reinterpret_cast<std::uint8_t*>(Row(0)); }
  void Present(const SurfaceRect& area) override { presents.push_back(area); }
  // Only logged: erasing changes no pixel here, and Untouched does not look at it.
  void Erase(const SurfaceRect& area) override { erases.push_back(area); }

  std::uint32_t At(int x, int y) const { return store_[Index(x, y)]; }
  bool FenceIntact() const {
    for (std::size_t i = 0; i < store_.size(); ++i) {
      // Index back to coordinates. With rows of 328 pixels, i = 8 * 328 + 320 gives y = 0 and x =
      // 320, the first spare pixel right of a 320-pixel row.
      const auto y = static_cast<int>(i / static_cast<std::size_t>(row_)) - kFence;
      const auto x = static_cast<int>(i % static_cast<std::size_t>(row_));
      const bool inside = y >= 0 && y < height_ && x < width_;
      if (!inside && store_[i] != kFenceValue) return false;
    }
    return true;
  }
  bool Untouched() const {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        if (At(x, y) != kBackground) return false;
      }
    }
    return presents.empty() && FenceIntact();
  }

  std::vector<SurfaceRect> presents;
  std::vector<SurfaceRect> erases;

 private:
  // Accepts rows from -8 up and columns up to the end of the fence, not only the client area.
  std::size_t Index(int x, int y) const {
    return static_cast<std::size_t>(y + kFence) * static_cast<std::size_t>(row_) +
           static_cast<std::size_t>(x);
  }
  std::uint32_t* Row(int y) { return store_.data() + Index(0, y); }

  const int width_;
  const int height_;
  // Must stay declared before store_, because the constructor sizes store_ from it.
  const int row_;
  std::vector<std::uint32_t> store_;
};

// Client windows, each with a surface unless the test says otherwise.
class SurfaceWindows final : public ClientWindows {
 public:
  // The reference lasts only as long as the table holds this surface: opening the same handle
  // again, with or without a surface, releases it.
  MemorySurface& Open(WindowHandle w, int width, int height) {
    auto surface = std::make_shared<MemorySurface>(width, height);
    platform::LockHolder h(mu_);
    windows_[w] = {true, surface};
    return *surface;
  }
  // Such a window exists and is visible, so only the missing surface can keep it from being drawn.
  void OpenWithoutSurface(WindowHandle w) {
    platform::LockHolder h(mu_);
    windows_[w] = {true, nullptr};
  }
  void Hide(WindowHandle w) {
    platform::LockHolder h(mu_);
    // For open handles only: operator[] would add an unknown one, and IsWindow would then be true
    // for it.
    windows_[w].shown = false;
  }
  // Runs on every surface request, before the surface is handed out.
  void OnSurface(std::function<void()> hook) {
    platform::LockHolder h(mu_);
    on_surface_ = std::move(hook);
  }

  bool IsWindow(WindowHandle w) const override {
    platform::LockHolder h(mu_);
    return windows_.count(w) != 0;
  }
  std::intptr_t UserData(WindowHandle w) const override {
    return IsWindow(w) ? kLiveWindowMarker : 0;
  }
  bool IsVisible(WindowHandle w) const override {
    platform::LockHolder h(mu_);
    auto it = windows_.find(w);
    return it != windows_.end() && it->second.shown;
  }
  bool Post(WindowHandle w, std::uint32_t, std::uintptr_t, std::intptr_t) override {
    // Succeeds for an open window, but the message itself is dropped.
    return IsWindow(w);
  }
  std::shared_ptr<platform::WindowSurface> Surface(WindowHandle w) const override {
    // The hook and the surface are copied out under the lock and the hook runs after it is
    // released, because a hook that draws comes back into IsWindow and the other queries, which
    // lock mu_ again.
    std::function<void()> hook;
    std::shared_ptr<platform::WindowSurface> surface;
    {
      platform::LockHolder h(mu_);
      hook = on_surface_;
      auto it = windows_.find(w);
      if (it != windows_.end()) surface = it->second.surface;
    }
    if (hook) hook();
    return surface;
  }

 private:
  struct Window {
    bool shown = true;
    std::shared_ptr<MemorySurface> surface;
  };
  mutable platform::Lock mu_;
  std::map<WindowHandle, Window> windows_ GUARDED_BY(mu_);
  std::function<void()> on_surface_ GUARDED_BY(mu_);
};

// A 24-bit frame whose pixel (x, y), top row 0, has red rising with x and green rising with y,
// so a pixel's place in the picture can be read from its colour.
struct Frame {
  dshow::BitmapInfoHeader header;
  std::vector<std::uint8_t> bytes;

  // Red runs from 0 in the first column to 255 in the last: in a 320-pixel row, x = 160 gives 160
  // * 255 / 319 = 127. A single column or row gets 0, which avoids a division by zero. Blue is
  // fixed at 0x80.
  static std::uint32_t Colour(int x, int y, int width, int height) {
    const auto red = static_cast<std::uint32_t>(width > 1 ? x * 255 / (width - 1) : 0);
    const auto green = static_cast<std::uint32_t>(height > 1 ? y * 255 / (height - 1) : 0);
    return 0xFF000000 | red << 16 | green << 8 | 0x80;
  }
  // Rows are padded to a multiple of four bytes: 33 pixels are 792 bits, rounded up to 800, so 100
  // bytes of which 99 carry colour. Valid for 24-bit frames only.
  std::int32_t Stride() const { return ((header.biWidth * 24 + 31) & ~31) / 8; }
  // A top-down frame has a negative height, so the row count needs the absolute value.
  std::int32_t Rows() const { return std::abs(header.biHeight); }
  // Computed from the position and not read from the bytes, so y counts from the top whichever way
  // the rows are stored.
  std::uint32_t At(int x, int y) const { return Colour(x, y, header.biWidth, Rows()); }
};

Frame MakeFrame(int width, int height, bool top_down = false) {
  Frame f;
  f.header.biSize = 40;
  f.header.biWidth = width;
  // In a bitmap header a positive height means that the bottom row is stored first, a negative one
  // that the top row is.
  f.header.biHeight = top_down ? -height : height;
  f.header.biPlanes = 1;
  f.header.biBitCount = 24;
  f.bytes.assign(static_cast<std::size_t>(f.Stride()) * height, 0xEE);  // padding stays 0xEE
  for (int y = 0; y < height; ++y) {
    // Of 240 rows stored bottom-up, picture row 0 goes to stored row 239.
    const int stored_row = top_down ? y : height - 1 - y;
    for (int x = 0; x < width; ++x) {
      const std::uint32_t c = Frame::Colour(x, y, width, height);
      std::uint8_t* p = &f.bytes[static_cast<std::size_t>(stored_row * f.Stride() + x * 3)];
      // Stored as blue, green, red. The 0xFF of the high byte is not stored, so the renderer has
      // to supply it for a picture at its own size to match exactly.
      p[0] = static_cast<std::uint8_t>(c);
      p[1] = static_cast<std::uint8_t>(c >> 8);
      p[2] = static_cast<std::uint8_t>(c >> 16);
    }
  }
  f.header.biSizeImage = static_cast<std::uint32_t>(f.bytes.size());
  return f;
}

// Compares the four bytes one by one, the high byte included, so a large error in one channel
// cannot hide behind the others.
bool Near(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int ca = static_cast<int>(a >> shift & 0xFF);
    const int cb = static_cast<int>(b >> shift & 0xFF);
    if (std::abs(ca - cb) > tolerance) return false;
  }
  return true;
}

// The outline is one pixel wide and the right and bottom edges are exclusive: for {158, 118, 482,
// 362} the last column is 481 and the last row 361. The range test comes first, since x == left
// alone would match the column over the full height of the surface.
bool OnOutline(const SurfaceRect& r, int x, int y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom &&
         (x == r.left || x == r.right - 1 || y == r.top || y == r.bottom - 1);
}

// Checks every pixel of the surface: the frame inside `picture` (its colours where it is drawn at
// its own size, nearly its colours where it is scaled), the sunken edge on `border`, the
// background elsewhere; and nothing written outside the surface. Reports the first wrong pixel.
void ExpectPicture(const MemorySurface& s, const Frame& frame, const SurfaceRect& picture,
                   const std::optional<SurfaceRect>& border) {
  ASSERT_TRUE(s.FenceIntact()) << "a write outside the surface";
  // Taken from the unclipped picture, because a picture cut off by the surface is still scaled as
  // a whole.
  const int dw = picture.right - picture.left;
  const int dh = picture.bottom - picture.top;
  // Scaled pictures are compared with a tolerance that grows as the frame shrinks: a 64 x 48 frame
  // gets 3 + 255 / 47 = 8 per channel, a 320 x 240 one 3 + 255 / 239 = 4.
  const bool scaled = dw != frame.header.biWidth || dh != frame.Rows();
  // A scaled pixel may take its colour from up to a source pixel away.
  const int tolerance = 3 + 255 / std::max(1, std::min(frame.header.biWidth, frame.Rows()) - 1);
  for (int y = 0; y < s.height(); ++y) {
    for (int x = 0; x < s.width(); ++x) {
      const std::uint32_t got = s.At(x, y);
      if (x >= picture.left && x < picture.right && y >= picture.top && y < picture.bottom) {
        // Maps the centre of the surface pixel back into the frame. Stretching 160 columns to 320,
        // column 5 gives (5 * 2 + 1) * 160 / 640 = 2; at its own size each column maps to itself.
        const int fx = static_cast<int>((static_cast<std::int64_t>(x - picture.left) * 2 + 1) *
                                        frame.header.biWidth / (2 * dw));
        const int fy = static_cast<int>((static_cast<std::int64_t>(y - picture.top) * 2 + 1) *
                                        frame.Rows() / (2 * dh));
        const std::uint32_t want = frame.At(fx, fy);
        if (scaled ? !Near(got, want, tolerance) : got != want) {
          ADD_FAILURE() << "picture pixel (" << x << ", " << y << ") is " << std::hex << got
                        << ", want " << want;
          return;
        }
      } else if (border && OnOutline(*border, x, y)) {
        // Light wins where the edges meet, so the top right and bottom left corners are light.
        // Only the outline itself is border: the ring of pixels between it and the picture must
        // still be background.
        const bool light = x == border->right - 1 || y == border->bottom - 1;
        if (got != (light ? kLight : kShadow)) {
          ADD_FAILURE() << "border pixel (" << x << ", " << y << ") is " << std::hex << got;
          return;
        }
      } else if (got != kBackground) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << got
                      << ", want the background";
        return;
      }
    }
  }
}

// For a rectangle wholly outside, the result has left >= right or top >= bottom; {-100, 0, -36,
// 48} becomes {0, 0, -36, 48}. Callers must check for that before using it as an area.
SurfaceRect Clip(const SurfaceRect& r, const MemorySurface& s) {
  return {std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, s.width()),
          std::min(r.bottom, s.height())};
}

// DrawPreviewWindows runs under ServerLock; these tests install no mutex, so taking it costs
// nothing, and reset the process-wide drawing values around each test.
class PreviewDrawingTest : public ::testing::Test {
 protected:
  PreviewDrawingTest() { Reset(); }
  // Needed because a test may end with the flag still set, which would make later draws return at
  // once.
  ~PreviewDrawingTest() override { Reset(); }
  static void Reset() {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    Process().preview_drawing.store(false);
    Process().preview_border = kNoBorder;
  }
  void Draw(const std::vector<PreviewWindow>& entries, const Frame& frame) {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // The same renderer serves all draws of a test, so its counters add up from one call to the
    // next.
    DrawPreviewWindows(entries, windows_, renderer_, frame.header, frame.bytes.data(),
                       frame.bytes.size());
  }
  static SurfaceRect Border() {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return Process().preview_border;
  }

  SurfaceWindows windows_;
  PreviewRenderer renderer_;
};

// --- Where the picture lands.

struct PlacementCase {
  const char* name;
  int surface_width, surface_height;
  // The entry's rectangle in the window; it may reach beyond the surface.
  SurfaceRect rect;
  int asked_width, asked_height;  // also the frame's size
  SurfaceRect picture;            // before clipping to the surface
  std::optional<SurfaceRect> border;
  bool top_down = false;
  int frame_width = 0, frame_height = 0;  // 0: the asked size
};

// Lets GoogleTest name the case in its messages instead of dumping the bytes of the struct.
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class PlacementTest : public PreviewDrawingTest,
                      public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(PlacementTest, PictureAndBorderLandWhereTheRectangleAndAskedSizeSay) {
  const PlacementCase& c = GetParam();
  MemorySurface& surface = windows_.Open(10, c.surface_width, c.surface_height);
  const Frame frame = MakeFrame(c.frame_width ? c.frame_width : c.asked_width,
                                c.frame_height ? c.frame_height : c.asked_height, c.top_down);
  const SurfaceRect& r = c.rect;

  // The entry's values are the handle, the rectangle, the asked size and the flag by which the
  // client shows the window.
  Draw({{10, r.left, r.top, r.right, r.bottom, c.asked_width, c.asked_height, 1}}, frame);

  ExpectPicture(surface, frame, c.picture, c.border);
  // Must stop the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(surface.presents.empty());
  // Only the last present is fixed: it covers the picture without the border, cut to the surface.
  EXPECT_EQ(surface.presents.back(), Clip(c.picture, surface));
  EXPECT_EQ(Border(), c.border.value_or(kNoBorder));
  EXPECT_FALSE(Process().preview_drawing.load());
}

// An asked size smaller than the rectangle in at least one direction is centred by half the
// difference on each axis, counted from the window's origin: (640 - 320) / 2 = 160 and (480 - 240)
// / 2 = 120. The difference may be negative, as in (320 - 640) / 2 = -160. Otherwise the picture
// fills the rectangle in place. A centred picture gets a border, two pixels out on each side, once
// the rectangle is at least 16 pixels wider; the height has no say in that.
INSTANTIATE_TEST_SUITE_P(
    Windows, PlacementTest,
    ::testing::Values(
        PlacementCase{"SameSize", 320, 240, {0, 0, 320, 240}, 320, 240, {0, 0, 320, 240}, {}},
        PlacementCase{
            "TopDownFrame", 320, 240, {0, 0, 320, 240}, 320, 240, {0, 0, 320, 240}, {}, true},
        PlacementCase{"CentredWithBorder",
                      640,
                      480,
                      {0, 0, 640, 480},
                      320,
                      240,
                      {160, 120, 480, 360},
                      SurfaceRect{158, 118, 482, 362}},
        // 10 pixels narrower is not enough for a border.
        PlacementCase{
            "CentredWithoutBorder", 330, 240, {0, 0, 330, 240}, 320, 240, {5, 0, 325, 240}, {}},
        PlacementCase{"FifteenNarrowerHasNoBorder",
                      335,
                      240,
                      {0, 0, 335, 240},
                      320,
                      240,
                      {7, 0, 327, 240},
                      {}},
        PlacementCase{"SixteenNarrowerHasABorder",
                      336,
                      240,
                      {0, 0, 336, 240},
                      320,
                      240,
                      {8, 0, 328, 240},
                      SurfaceRect{6, -2, 330, 242}},
        PlacementCase{"OddDifferenceRoundsDown",
                      645,
                      481,
                      {0, 0, 645, 481},
                      320,
                      240,
                      {162, 120, 482, 360},
                      SurfaceRect{160, 118, 484, 362}},
        PlacementCase{"RectangleAwayFromTheOriginIsDrawnInPlace",
                      400,
                      300,
                      {50, 50, 370, 290},
                      320,
                      240,
                      {50, 50, 370, 290},
                      {}},
        PlacementCase{"CentringIgnoresTheRectanglesOrigin",
                      700,
                      540,
                      {50, 50, 690, 530},
                      320,
                      240,
                      {160, 120, 480, 360},
                      SurfaceRect{158, 118, 482, 362}},
        PlacementCase{"OnlyTheHeightSmallerHasNoBorder",
                      320,
                      480,
                      {0, 0, 320, 480},
                      320,
                      240,
                      {0, 120, 320, 360},
                      {}},
        PlacementCase{"WiderThanTheRectangleIsCutAtTheLeft",
                      320,
                      480,
                      {0, 0, 320, 480},
                      640,
                      240,
                      {-160, 120, 480, 360},
                      {}},
        PlacementCase{
            "LargerPictureIsShrunk", 400, 300, {0, 0, 320, 240}, 640, 480, {0, 0, 320, 240}, {}},
        // The camera's frames are smaller than the size asked for.
        PlacementCase{"SmallerFrameIsStretched",
                      400,
                      300,
                      {10, 20, 330, 260},
                      320,
                      240,
                      {10, 20, 330, 260},
                      {},
                      false,
                      160,
                      120},
        PlacementCase{"BorderPartlyOutsideTheSurface",
                      300,
                      250,
                      {0, 0, 640, 480},
                      320,
                      240,
                      {160, 120, 480, 360},
                      SurfaceRect{158, 118, 482, 362}}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return info.param.name; });

// --- Which windows are drawn.

struct SkipCase {
  const char* name;
  // A function and not a value, because some cases must change the windows after the test has
  // opened them.
  std::function<PreviewWindow(SurfaceWindows&)> entry;
};

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class SkipTest : public PreviewDrawingTest, public ::testing::WithParamInterface<SkipCase> {};

// The good window comes second in the list, so a skip that ended the whole loop would show as
// well.
TEST_P(SkipTest, TheWindowIsNotDrawnButTheNextOneIs) {
  MemorySurface& skipped = windows_.Open(20, 320, 240);
  MemorySurface& drawn = windows_.Open(21, 320, 240);
  const Frame frame = MakeFrame(320, 240);

  Draw({GetParam().entry(windows_), {21, 0, 0, 320, 240, 320, 240, 1}}, frame);

  EXPECT_TRUE(skipped.Untouched());
  ExpectPicture(drawn, frame, {0, 0, 320, 240}, std::nullopt);
  // The one set-up belongs to the drawn window: a skipped window must not reach the renderer.
  EXPECT_EQ(renderer_.setups(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SkipTest,
    ::testing::Values(
        SkipCase{"NullHandle",
                 [](SurfaceWindows&) { return PreviewWindow{0, 0, 0, 320, 240, 320, 240, 1}; }},
        SkipCase{"NotAWindow",
                 [](SurfaceWindows&) { return PreviewWindow{99, 0, 0, 320, 240, 320, 240, 1}; }},
        SkipCase{"NotShownByItsClient",
                 [](SurfaceWindows&) { return PreviewWindow{20, 0, 0, 320, 240, 320, 240, 0}; }},
        SkipCase{"Hidden",
                 [](SurfaceWindows& w) {
                   // Hidden here and not earlier, since the test's own Open(20) makes the window
                   // shown.
                   w.Hide(20);
                   return PreviewWindow{20, 0, 0, 320, 240, 320, 240, 1};
                 }},
        SkipCase{"WithoutASurface",
                 [](SurfaceWindows& w) {
                   // Uses a handle of its own: replacing window 20 would release the surface that
                   // the test still refers to.
                   w.OpenWithoutSurface(22);
                   return PreviewWindow{22, 0, 0, 320, 240, 320, 240, 1};
                 }}),
    [](const ::testing::TestParamInfo<SkipCase>& info) { return info.param.name; });

TEST_F(PreviewDrawingTest, ADrawStartedWhileAnotherDrawsReturnsAtOnce) {
  MemorySurface& surface = windows_.Open(30, 320, 240);
  const Frame frame = MakeFrame(320, 240);
  const std::vector<PreviewWindow> entries{{30, 0, 0, 320, 240, 320, 240, 1}};
  int nested = 0;
  windows_.OnSurface([&] {
    // The hook runs in the middle of the outer draw and starts another. The counter limits this to
    // one level, so if the nested draw did reach a surface, the test would fail with 2 instead of
    // recursing without end.
    if (nested++ == 0) Draw(entries, frame);
  });

  Draw(entries, frame);

  EXPECT_EQ(nested, 1);  // the nested draw asked for no surface
  EXPECT_EQ(surface.presents.size(), 1u);
  EXPECT_FALSE(Process().preview_drawing.load());

  // The flag alone is enough to stop a draw: nothing new is presented. The fixture's destructor
  // clears it again.
  Process().preview_drawing.store(true);
  Draw(entries, frame);
  EXPECT_EQ(surface.presents.size(), 1u);
}

TEST_F(PreviewDrawingTest, WindowsOfDifferentSizesSetTheRendererUpForEveryWindow) {
  MemorySurface& large = windows_.Open(40, 640, 480);
  MemorySurface& small = windows_.Open(41, 320, 240);
  const Frame frame = MakeFrame(640, 480);
  const std::vector<PreviewWindow> entries{{40, 0, 0, 640, 480, 640, 480, 1},
                                           {41, 0, 0, 320, 240, 640, 480, 1}};
  for (int i = 0; i < 3; ++i) Draw(entries, frame);
  // One renderer keeps one set-up. The destination size alternates between 640 x 480 and 320 x
  // 240, so each of the three draws costs two.
  EXPECT_EQ(renderer_.setups(), 6);
  ExpectPicture(large, frame, {0, 0, 640, 480}, std::nullopt);
  ExpectPicture(small, frame, {0, 0, 320, 240}, std::nullopt);

  // Two windows of the last one's destination size draw with its set-up.
  MemorySurface& twin = windows_.Open(42, 320, 240);
  const std::vector<PreviewWindow> twins{{41, 0, 0, 320, 240, 640, 480, 1},
                                         {42, 0, 0, 320, 240, 640, 480, 1}};
  for (int i = 0; i < 3; ++i) Draw(twins, frame);
  // Still six: both windows need the 320 x 240 destination that the last draw above left set up.
  EXPECT_EQ(renderer_.setups(), 6);
  ExpectPicture(twin, frame, {0, 0, 320, 240}, std::nullopt);
}

TEST_F(PreviewDrawingTest, AFrameIsConvertedOnceHoweverManyWindowsScaleIt) {
  MemorySurface& same = windows_.Open(40, 64, 48);
  MemorySurface& small = windows_.Open(41, 32, 24);
  MemorySurface& large = windows_.Open(42, 128, 96);
  const Frame frame = MakeFrame(64, 48);
  // The window drawn at the frame's own size comes last, after the scaled ones.
  const std::vector<PreviewWindow> entries{{41, 0, 0, 32, 24, 32, 24, 1},
                                           {42, 0, 0, 128, 96, 128, 96, 1},
                                           {40, 0, 0, 64, 48, 64, 48, 1}};
  for (int i = 0; i < 3; ++i) Draw(entries, frame);
  // One conversion per draw, shared by its windows. The same bytes passed again are converted
  // again, so nothing is carried over from an earlier draw.
  EXPECT_EQ(renderer_.conversions(), 3);
  {
    SCOPED_TRACE("small");
    ExpectPicture(small, frame, {0, 0, 32, 24}, std::nullopt);
  }
  {
    SCOPED_TRACE("large");
    ExpectPicture(large, frame, {0, 0, 128, 96}, std::nullopt);
  }
  {
    SCOPED_TRACE("same");
    ExpectPicture(same, frame, {0, 0, 64, 48}, std::nullopt);
  }
}

// --- The renderer.

class PreviewRendererTest : public ::testing::Test {
 protected:
  // Hands on the renderer's result. In these tests that is 1 after a change of destination size,
  // -1 for a refused frame and 0 otherwise.
  int Draw(MemorySurface& surface, const SurfaceRect& destination, const Frame& frame) {
    return renderer_.Draw(surface, destination, frame.header, frame.bytes.data(),
                          frame.bytes.size());
  }
  PreviewRenderer renderer_;
};

TEST_F(PreviewRendererTest, SetsUpAgainOnlyWhenThePictureOrTheDestinationSizeChanges) {
  struct Step {
    SurfaceRect destination;
    int frame_width, frame_height;
    // 1 only where the destination size differs from the step before. The first set-up and a new
    // picture size give 0, although they set the renderer up too.
    int result;
    // A running total over all steps, since they share one renderer; the order of the steps
    // therefore matters.
    int setups;
  };
  const Step steps[] = {
      {{0, 0, 320, 240}, 320, 240, 0, 1},    // the first set-up
      {{0, 0, 320, 240}, 320, 240, 0, 1},    // nothing changed
      {{10, 10, 330, 250}, 320, 240, 0, 1},  // moved, same size
      {{0, 0, 640, 480}, 320, 240, 1, 2},    // another destination size
      {{0, 0, 320, 240}, 320, 240, 1, 3},    // and back
      {{0, 0, 320, 240}, 160, 120, 0, 4},    // another picture, same destination size
      {{0, 0, 320, 240}, 160, 120, 0, 4},
  };
  // Large enough for the largest destination, so clipping plays no part here.
  MemorySurface surface(640, 480);
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.destination << " frame " << s.frame_width);
    EXPECT_EQ(Draw(surface, s.destination, MakeFrame(s.frame_width, s.frame_height)), s.result);
    EXPECT_EQ(renderer_.setups(), s.setups);
    EXPECT_TRUE(renderer_.is_open());
  }
  EXPECT_EQ(renderer_.destination(), (SurfaceRect{0, 0, 320, 240}));
  // The description follows the frame, not the destination: the last picture was 160 wide, drawn
  // at 320.
  EXPECT_EQ(renderer_.description().width, 160);
}

TEST_F(PreviewRendererTest, RefusesFramesItCannotDrawAndRecoversOnTheNextGoodOne) {
  struct Refusal {
    const char* name;
    std::function<void(Frame&)> spoil;
    bool sets_up;  // the frame's description is fine; its bytes are not
  };
  const Refusal refusals[] = {
      {"8 bits, no palette", [](Frame& f) { f.header.biBitCount = 8; }, false},
      {"compressed", [](Frame& f) { f.header.biCompression = 0x47504A4D; }, false},
      {"no width", [](Frame& f) { f.header.biWidth = 0; }, false},
      {"no height", [](Frame& f) { f.header.biHeight = 0; }, false},
      {"one byte short", [](Frame& f) { f.bytes.pop_back(); }, true},
      // 322 pixels take 966 bytes a row, padded to 968.
      {"rows not padded", [](Frame& f) { f.bytes.resize(966u * 240u); }, true},
      {"no data", [](Frame& f) { f.bytes.clear(); }, true},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // A new renderer for each case, so is_open below tells what this frame alone did.
    PreviewRenderer renderer;
    MemorySurface surface(322, 240);
    Frame frame = MakeFrame(322, 240);
    r.spoil(frame);
    // An emptied frame is passed as a null pointer with size 0. The spoilers that shorten the
    // bytes leave biSizeImage as it was, so only the size argument shows that data is missing.
    EXPECT_EQ(renderer.Draw(surface, {0, 0, 322, 240}, frame.header,
                            frame.bytes.empty() ? nullptr : frame.bytes.data(), frame.bytes.size()),
              -1);
    EXPECT_TRUE(surface.Untouched());
    // The set-up depends on the header alone: with a good header it is made and stays, even though
    // the bytes are then refused.
    EXPECT_EQ(renderer.is_open(), r.sets_up);

    // The same renderer must draw this one, so a refusal may leave nothing behind that blocks
    // later frames.
    const Frame good = MakeFrame(322, 240);
    EXPECT_EQ(
        renderer.Draw(surface, {0, 0, 322, 240}, good.header, good.bytes.data(), good.bytes.size()),
        0);
    ExpectPicture(surface, good, {0, 0, 322, 240}, std::nullopt);
  }
}

// The frame of MakeFrame in another uncompressed layout: 32 bits (blue, green, red, 0), or 16
// (RGB555, or RGB565 as bit fields).
Frame Reformat(const Frame& rgb, std::uint32_t compression, std::uint16_t bits) {
  // Starts from a copy, so the sign of the height stays, and rows are copied in stored order: the
  // picture keeps its orientation. The source must be a 24-bit frame.
  Frame f = rgb;
  f.header.biCompression = compression;
  f.header.biBitCount = bits;
  const int width = rgb.header.biWidth, rows = rgb.Rows();
  // Computed here because Frame::Stride counts 24 bits per pixel. At 16 bits, 33 pixels take 66
  // bytes, padded to 68.
  const std::size_t stride = static_cast<std::size_t>(((width * bits + 31) & ~31) / 8);
  f.bytes.assign(stride * static_cast<std::size_t>(rows), 0);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = &rgb.bytes[static_cast<std::size_t>(y * rgb.Stride() + x * 3)];
      std::uint8_t* q = &f.bytes[y * stride + static_cast<std::size_t>(x) * bits / 8];
      if (bits == 32) {
        // Leaves the fourth byte at the 0 from the assign above.
        std::memcpy(q, p, 3);
        continue;
      }
      const unsigned b = p[0], g = p[1], r = p[2];
      // The low bits of each channel are dropped. Red 255, green 255 and blue 128 become 31, 63
      // and 16 in RGB565, together 0xFFF0, and 31, 31 and 16 in RGB555, together 0x7FF0.
      const unsigned v = compression == dshow::BI_BITFIELDS
                             ? (r >> 3) << 11 | (g >> 2) << 5 | b >> 3
                             : (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
      // Low byte first, as 16-bit pixels are stored.
      q[0] = static_cast<std::uint8_t>(v);
      q[1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
  f.header.biSizeImage = static_cast<std::uint32_t>(f.bytes.size());
  return f;
}

TEST_F(PreviewRendererTest, DrawsEveryUncompressedLayout) {
  struct Layout {
    const char* name;
    std::uint32_t compression;
    std::uint16_t bits;
  };
  const Layout layouts[] = {{"RGB32", dshow::BI_RGB, 32},
                            {"RGB555", dshow::BI_RGB, 16},
                            {"RGB565", dshow::BI_BITFIELDS, 16},
                            {"bit-field RGB32", dshow::BI_BITFIELDS, 32}};
  // The odd width makes the 16-bit rows need padding, so a wrong row length shows.
  const Frame rgb = MakeFrame(33, 20);
  for (const Layout& l : layouts) {
    // Each layout is drawn at its own size and at twice that size.
    for (const SurfaceRect& d : {SurfaceRect{0, 0, 33, 20}, SurfaceRect{0, 0, 66, 40}}) {
      SCOPED_TRACE(::testing::Message() << l.name << " " << d);
      const Frame frame = Reformat(rgb, l.compression, l.bits);
      MemorySurface surface(66, 40);
      PreviewRenderer renderer;
      ASSERT_EQ(renderer.Draw(surface, d, frame.header, frame.bytes.data(), frame.bytes.size()), 0);
      // 1 for the 33-pixel destination, 2 for the 66-pixel one.
      const int scale = d.right / 33;
      // The four corners and a point near the middle; times the scale, each is the top left pixel
      // of its enlarged block.
      for (auto [x, y] : {std::pair{0, 0}, {32, 0}, {0, 19}, {32, 19}, {16, 10}}) {
        // Colours only: the fourth byte of a surface pixel is unused.
        const std::uint32_t got = surface.At(x * scale, y * scale) & 0xFFFFFF;
        const std::uint32_t want = rgb.At(x, y) & 0xFFFFFF;
        // A channel cut to five bits loses up to 7, as 255 becomes 31 * 8 = 248, hence 8 at the
        // frame's own size. Scaling may also mix in a neighbouring pixel, so it gets 16.
        EXPECT_TRUE(Near(got, want, scale == 1 ? 8 : 16))
            << "(" << x << ", " << y << ") " << std::hex << got << " for " << want;
      }
    }
  }
}

// Destinations partly or wholly outside a 64 x 48 surface, for a picture drawn at its own size
// and for one stretched to twice its size: only the part inside is written and presented.
TEST_F(PreviewRendererTest, DrawsOnlyThePartInsideTheSurface) {
  // In order: cut at the left, right, top and bottom, cut on all four sides, wholly to the left,
  // wholly below, and one without any width.
  const SurfaceRect destinations[] = {
      {-20, 0, 44, 48}, {30, 0, 94, 48},    {0, -30, 64, 18}, {0, 20, 64, 68},
      {-5, -5, 69, 53}, {-100, 0, -36, 48}, {0, 48, 64, 96},  {10, 10, 10, 58},
  };
  for (const bool stretched : {false, true}) {
    for (const SurfaceRect& d : destinations) {
      SCOPED_TRACE(::testing::Message() << d << (stretched ? " stretched" : ""));
      MemorySurface surface(64, 48);
      const int w = d.right - d.left, h = d.bottom - d.top;
      // At least one pixel each way, because a frame without width or height would be refused with
      // -1 and the empty destination would go untested.
      const Frame frame = stretched ? MakeFrame(std::max(w / 2, 1), std::max(h / 2, 1))
                                    : MakeFrame(std::max(w, 1), std::max(h, 1));
      PreviewRenderer renderer;
      // Having nothing to show is not an error: the result is 0 for the destinations outside as
      // well.
      EXPECT_EQ(renderer.Draw(surface, d, frame.header, frame.bytes.data(), frame.bytes.size()), 0);
      const SurfaceRect visible = Clip(d, surface);
      if (visible.left >= visible.right || visible.top >= visible.bottom) {
        EXPECT_TRUE(surface.Untouched());
      } else {
        // Given the whole destination and not the visible part, since the scaling is worked out
        // from the full size.
        ExpectPicture(surface, frame, d, std::nullopt);
        EXPECT_THAT(surface.presents, ElementsAre(visible));
      }
    }
  }
}

// --- Through a running VideoDevice: the frame callback draws, the device invalidates.

class DevicePreviewTest : public ::testing::Test {
 protected:
  DevicePreviewTest() {
    // Makes the handle count as an open window; nothing is drawn into it.
    windows_.OpenWithoutSurface(kPlugWindow);
    // The size must be on offer before Start asks for it.
    camera_->Offer(320, 240);
    device_ = std::make_unique<VideoDevice>(
        VideoDevice::Services{&windows_, nullptr, testing::FakeCameraFactory(camera_), &clock_});
    {
      ServerLockGuard g(Process().server_lock);
      g.Acquire();
      // Kept for the test to check, since a constructor cannot use ASSERT.
      started_ = device_->Start(&record_, 320, 240);
    }
    // Frames are delivered by the test alone: the VideoThread is stopped.
    testing::AutoAdvance time(clock_);
    device_->StopThread();
  }
  ~DevicePreviewTest() override {
    testing::AutoAdvance time(clock_);
    // Destroyed while the clock, the windows, the record and the camera state that it uses still
    // exist.
    device_.reset();
  }
  void Deliver() {
    testing::AutoAdvance time(clock_);
    // A failure here leaves only Deliver; the calling test goes on.
    ASSERT_TRUE(camera_->DeliverFrame());
  }

  static constexpr WindowHandle kPlugWindow = 9100;
  ServerMutexes mutexes_;
  platform::ManualClock clock_;
  SurfaceWindows windows_;
  testing::RuntimeStandIn runtime_{kPlugWindow};
  std::shared_ptr<testing::FakeCameraState> camera_ = std::make_shared<testing::FakeCameraState>();
  device::DeviceRecord record_;
  std::unique_ptr<VideoDevice> device_;
  bool started_ = false;
};

TEST_F(DevicePreviewTest, FramesAreDrawnIntoTheShownWindowsAtTheirFirstEntry) {
  ASSERT_TRUE(started_);
  // Larger than the entry's rectangle, so there is background around the picture to check.
  MemorySurface& shown = windows_.Open(60, 400, 300);
  MemorySurface& unshown = windows_.Open(61, 320, 240);
  {
    // Released before Deliver, because drawing happens under this lock.
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    ASSERT_TRUE(device_->previews().Add({60, 40, 30, 360, 270, 320, 240, 1}));
    // Adding the window again changes nothing: the first entry is the one drawn.
    EXPECT_FALSE(device_->previews().Add({60, 0, 0, 160, 120, 160, 120, 1}));
    ASSERT_TRUE(device_->previews().Add({61, 0, 0, 320, 240, 320, 240, 0}));
  }

  Deliver();

  // The fake camera's frames are black.
  EXPECT_EQ(shown.At(40, 30), 0xFF000000u);
  // The last pixel inside, as 360 and 270 are exclusive.
  EXPECT_EQ(shown.At(359, 269), 0xFF000000u);
  // Had the second Add replaced the entry, its rectangle from (0, 0) to (160, 120) would have
  // covered this pixel.
  EXPECT_EQ(shown.At(39, 30), kBackground);
  EXPECT_THAT(shown.presents, ElementsAre(SurfaceRect{40, 30, 360, 270}));
  EXPECT_TRUE(unshown.Untouched());
}

TEST_F(DevicePreviewTest, InvalidatingErasesTheEntrysRectangleInItsWindow) {
  MemorySurface& surface = windows_.Open(70, 640, 480);
  windows_.OpenWithoutSurface(71);
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  // The entry need not have been added first. The whole rectangle is erased, not just the smaller
  // asked size of 160 x 120.
  device_->previews().Invalidate({70, 10, 20, 330, 260, 160, 120, 1});
  device_->previews().Invalidate({71, 0, 0, 320, 240, 160, 120, 1});  // nothing to erase
  EXPECT_THAT(surface.erases, ElementsAre(SurfaceRect{10, 20, 330, 260}));
  EXPECT_THAT(surface.presents, IsEmpty());
}

}  // namespace
}  // namespace vidane::runtime
