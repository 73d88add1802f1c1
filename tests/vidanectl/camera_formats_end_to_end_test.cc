// Cameras of many kinds through the real server and vidanectl: the capture size several preview
// windows settle on, cameras whose preview pin keeps a format of its own, cameras that stream
// 32- and 16-bit RGB, and the driver's button and mode byte. Pictures are read back by
// ImageMagick and compared with the simulated scene.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vidanectl/camera_session.h"
#include "vidanectl/image_check.h"
#include "vidanectl/server_fixture.h"

namespace {

using namespace vidane::e2e;  // NOLINT: the fixture is this file's vocabulary

constexpr std::uint32_t kButtonPressed = 1561;

struct Size {
  std::int32_t width, height;
};

// Whether two "#RRGGBB" colours differ by at most `tolerance` in every channel (16-bit formats
// keep 5 or 6 bits of each).
bool CloseColour(const std::string& a, const std::string& b, int tolerance) {
  if (a.size() != 7 || b.size() != 7 || a[0] != '#' || b[0] != '#') return false;
  for (int i = 1; i < 7; i += 2) {
    const long x = std::strtol(a.substr(i, 2).c_str(), nullptr, 16);
    const long y = std::strtol(b.substr(i, 2).c_str(), nullptr, 16);
    if (std::labs(x - y) > tolerance) return false;
  }
  return true;
}

class CameraFormatsTest : public CameraEndToEndTest {
 protected:
  // Only `words` (a `sim add` of one camera) is plugged in when the server starts.
  void OnlyCamera(std::vector<std::string> words) {
    Sim({"forget", kDefaultCamera});
    words.insert(words.begin(), "add");
    Sim(words);
  }
  // A window of `c` at its client's video size, attached to the camera as its preview.
  std::uint32_t Preview(Client& c, Size size) {
    EXPECT_TRUE(c.SetVideoSize(size.width, size.height).ok());
    const std::uint32_t w = c.SurfaceWindow(size.width, size.height);
    const Bytes block = WindowBlock(w, 0, 0, size.width, size.height);
    c.Send(10, 0, &block);
    return w;
  }
  // A still of `c` at its video size, as the BMP file image of command 12 sub 1, saved to a file.
  std::string Still(Client& c, Size size, const std::string& name) {
    const std::size_t bmp = ((size.width * 24 + 31) & ~31) / 8 * size.height + 54;
    const Answer image = c.Send(12, 1, nullptr, " size2=" + std::to_string(bmp));
    EXPECT_TRUE(image.ok()) << image.line.substr(0, 60);
    if (!image.ok()) return "";
    const std::string file = home_ + "/" + name + ".bmp";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.out.data()),
               static_cast<std::streamsize>(image.out.size()));
    return file;
  }
  // The four corners of a picture file against those of the scene at `size`.
  void ExpectSceneCorners(const std::string& file, Size size, int tolerance) {
    for (auto [x, y] : {std::pair{0, 0}, {size.width - 1, 0}, {0, size.height - 1},
                        {size.width - 1, size.height - 1}}) {
      const std::string got = PixelByImageMagick(file, x, y);
      const std::string want = PixelOfScene(size.width, size.height, x, y);
      EXPECT_TRUE(CloseColour(got, want, tolerance))
          << file << " at " << x << "," << y << ": " << got << " instead of " << want;
    }
  }
};

// Preview windows of several clients, attached in the order given, on cameras offering the
// formats given: the capture size reaches one the camera offers and stays there, and every
// window keeps getting pictures.
struct SettleCase {
  const char* name;
  const char* formats;
  std::vector<Size> windows;
  const char* settled;  // the capture pin's "WxH:FOURCC"
};

class SizeSettlesTest : public CameraFormatsTest,
                        public ::testing::WithParamInterface<SettleCase> {};

TEST_P(SizeSettlesTest, TheCaptureSizeSettlesAndEveryWindowGetsPictures) {
  const SettleCase& c = GetParam();
  OnlyCamera({"Neg", "pins=capture", std::string("formats=") + c.formats});
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::uint32_t> windows;
  for (Size s : c.windows) {
    clients.push_back(std::make_unique<Client>(std::vector<std::string>{ctl_, "session"}));
    ASSERT_TRUE(clients.back()->OpenFirst().ok());
    windows.push_back(Preview(*clients.back(), s));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->Picture(windows[i], 5000)) << "window " << i;
  }
  // The server fits the size within a few of its checks (one every 600 ms)...
  const std::string want = std::string("capture ") + c.settled + " ";
  std::string settled;
  for (int i = 0; i < 50 && settled.rfind(want, 0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    settled = PinLine(Stream("Neg"), "capture");
  }
  EXPECT_EQ(settled.rfind(want, 0), 0u) << settled;
  // ...and several checks later nothing has changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(PinLine(Stream("Neg"), "capture"), settled);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->Picture(windows[i], 2000)) << "window " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SizeSettlesTest,
    ::testing::Values(
        SettleCase{"WideWindowFirst",
                   "320x240:RGB24,640x360:RGB24,640x480:RGB24",
                   {{640, 360}, {320, 240}},
                   "640x360:RGB24"},
        SettleCase{"WideWindowSecond",
                   "320x240:RGB24,640x360:RGB24,640x480:RGB24",
                   {{320, 240}, {640, 360}},
                   "640x360:RGB24"},
        SettleCase{"WidthAndHeightFromTwoWindowsNotOffered",
                   "320x240:RGB24,640x240:RGB24,320x480:RGB24",
                   {{640, 240}, {320, 480}},
                   "320x480:RGB24"},
        SettleCase{"TheLargerWindow",
                   "320x240:RGB24,640x480:RGB24",
                   {{640, 480}, {320, 240}},
                   "640x480:RGB24"}),
    [](const auto& info) { return std::string(info.param.name); });

// A camera without a family streams from its preview pin, whose format is its own: the size a
// client asks for is set on that pin, and a still of that size holds the whole scene.
TEST_F(CameraFormatsTest, AFamilyZeroCameraSetsTheFormatOnThePinItStreamsFrom) {
  OnlyCamera({"Fam0", "pid=0x0001", "pins=capture,preview",
              "formats=320x240:RGB24,640x480:RGB24"});
  Client c = Start();
  ASSERT_TRUE(c.OpenFirst().ok());
  ASSERT_TRUE(c.SetVideoSize(640, 480).ok());
  const std::string file = Still(c, {640, 480}, "fam0");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(IdentifyByImageMagick(file), "BMP3 640 480");
  ExpectSceneCorners(file, {640, 480}, 0);
  EXPECT_EQ(PinLine(Stream("Fam0"), "preview").rfind("preview 640x480:RGB24 ", 0), 0u)
      << Stream("Fam0");
}

// Cameras that give 32- or 16-bit RGB (and no 24-bit RGB at that size): the preview shows the
// scene and a still is the 24-bit bitmap it says it is.
class RgbFormatsTest : public CameraFormatsTest,
                       public ::testing::WithParamInterface<const char*> {};

TEST_P(RgbFormatsTest, PreviewAndStillsShowTheScene) {
  const std::string format = GetParam();
  OnlyCamera({"Rgb", "rgb24=listed", "formats=320x240:" + format});
  const Size size{320, 240};
  const int tolerance = format == "RGB32" ? 0 : 8;
  Client c = Start();
  ASSERT_TRUE(c.OpenFirst().ok());
  const std::uint32_t w = Preview(c, size);
  ASSERT_TRUE(c.Picture(w, 5000));
  EXPECT_EQ(PinLine(Stream("Rgb"), "capture").rfind("capture 320x240:" + format + " ", 0), 0u);
  const std::string surface = home_ + "/surface.bmp";
  ASSERT_EQ(c.child().Ask("surface " + std::to_string(w) + " " + surface), "ok");
  ExpectSceneCorners(surface, size, tolerance);

  const std::string file = Still(c, size, "rgb");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(IdentifyByImageMagick(file), "BMP3 320 240");
  ExpectSceneCorners(file, size, tolerance);
}

INSTANTIATE_TEST_SUITE_P(Formats, RgbFormatsTest,
                         ::testing::Values("RGB32", "RGB555", "RGB565"));

// A camera that has only 32-bit RGB at the larger size: the server takes that format when it
// switches sizes, and the still of that size is the scene.
TEST_F(CameraFormatsTest, ASizeOfferedOnlyInAnotherFormatIsTakenInThatFormat) {
  OnlyCamera({"Mixed", "rgb24=listed", "formats=320x240:RGB24,640x480:RGB32"});
  Client c = Start();
  ASSERT_TRUE(c.OpenFirst().ok());
  ASSERT_TRUE(c.SetVideoSize(640, 480).ok());
  const std::string file = Still(c, {640, 480}, "mixed");
  ASSERT_FALSE(file.empty());
  ExpectSceneCorners(file, {640, 480}, 0);
}

// The button: the driver's press is read once (property 2 then reads 0); a button event without
// a press posts nothing.
TEST_F(CameraFormatsTest, TheButtonIsReportedOncePerPress) {
  Client c = Start();
  const std::uint32_t w = Listen(c);
  ASSERT_TRUE(c.OpenFirst().ok());
  Drain(c, w);
  ASSERT_TRUE(FireWhenEnabled({"event", "button"}));
  const std::string m = c.Wait(kButtonPressed, w);
  EXPECT_EQ(m.substr(m.find(' ', 8) + 1), "1561 0 0") << m;
  EXPECT_EQ(c.RawProperty(2), 0u);
  ASSERT_EQ(SimLive({"event", "button", "0"}), 0);
  EXPECT_FALSE(Contains(Drain(c, w), kButtonPressed));
}

// The family-11 mode byte, read at open, decides whether property type 16 can be read.
TEST_F(CameraFormatsTest, TheModeByteOfAFamilyElevenCameraIsReadAtOpen) {
  Sim({"forget", kDefaultCamera});
  for (const char* mode : {"0x05", "0x00"}) {
    SCOPED_TRACE(mode);
    Sim({"add", "Mode", "pid=0x0C0B", std::string("mode=") + mode});
    Client c = Start();
    ASSERT_TRUE(c.OpenFirst().ok());
    EXPECT_EQ(c.GetProperty(16).ok(), std::string(mode) != "0x00");
    ASSERT_TRUE(c.Close().ok());
    c.child().CloseInput();
    c.child().Wait();
    ASSERT_TRUE(WaitForServerEnd(std::chrono::seconds(10)));
  }
}

}  // namespace
