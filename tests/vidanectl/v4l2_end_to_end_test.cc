// The real server and the real vidanectl on the recorded V4L2 cameras (VIDANE_V4L2_FAKE): the
// list with each camera's driver, a camera opened, its picture in a client's window, a still,
// the controls both ways, the button, an unplug while streaming and the replug, and a camera
// another program holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vidane/protocol.h"
#include "vidanectl/camera_session.h"
#include "vidanectl/server_fixture.h"

namespace {

using namespace vidane::e2e;  // NOLINT: the fixture is this file's vocabulary
namespace protocol = vidane::protocol;

class V4l2EndToEndTest : public CameraEndToEndTest {
 protected:
  void SetUp() override {
    ::setenv("VIDANE_V4L2_FAKE", VIDANE_V4L2_FIXTURES, 1);
    ::setenv("VIDANE_DRIVERS", "v4l2", 1);
    CameraEndToEndTest::SetUp();
  }
  void TearDown() override {
    CameraEndToEndTest::TearDown();
    ::unsetenv("VIDANE_V4L2_FAKE");
    ::unsetenv("VIDANE_DRIVERS");
  }
  // `vidanectl WORDS...`: its output lines and exit code.
  std::pair<std::vector<std::string>, int> Ctl(std::vector<std::string> words) {
    words.insert(words.begin(), ctl_);
    Child c(words);
    c.CloseInput();
    std::vector<std::string> lines;
    for (std::string l = c.ReadLine(); l.rfind("<", 0) != 0; l = c.ReadLine()) lines.push_back(l);
    const int status = c.Wait();
    return {lines, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }
  // The list index of the camera whose name starts with `name`.
  std::int32_t IndexOf(Client& c, const std::string& name) {
    for (std::int32_t i = 0; i < 8; ++i) {
      const Bytes record = c.Record(i);
      if (record.size() < 264) break;
      if (std::string(reinterpret_cast<const char*>(record.data()) + 8).rfind(name, 0) == 0) {
        return i;
      }
    }
    ADD_FAILURE() << name << " not listed";
    return -1;
  }
  // Opens the camera named `name` and draws its picture into a 320 x 240 window of `c`; the
  // window, once a picture came.
  std::uint32_t OpenWithPreview(Client& c, const std::string& name) {
    EXPECT_TRUE(c.Open(c.Record(IndexOf(c, name))).ok());
    const std::uint32_t w = c.SurfaceWindow(320, 240);
    preview_ = WindowBlock(w, 0, 0, 320, 240);
    c.Send(10, 0, &preview_);
    EXPECT_TRUE(c.Picture(w));
    return w;
  }
  Bytes preview_;  // the last preview window's block
};

TEST_F(V4l2EndToEndTest, TheRecordedCamerasAreListedWithTheirDriver) {
  Client c = Start();  // starts the server
  auto [lines, code] = Ctl({"list"});
  ASSERT_EQ(code, 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "0  FHD Camera: FHD Camera  family=7  pid=0x0D02  available  driver=v4l2");
  EXPECT_EQ(lines[1],
            "1  Integrated Camera: Integrated C  family=0  pid=0x0000  available  driver=v4l2");
  EXPECT_EQ(lines[2],
            "2  USB2.0 PC CAMERA: USB2.0 PC CAM  family=0  pid=0x0000  available  driver=v4l2");
}

TEST_F(V4l2EndToEndTest, PreviewStillControlsAndButtonOfAnOpenCamera) {
  Client c = Start();
  const std::uint32_t listen = Listen(c);
  const std::uint32_t w = OpenWithPreview(c, "FHD");
  const std::string surface = home_ + "/preview.bmp";
  ASSERT_EQ(c.child().Ask("surface " + std::to_string(w) + " " + surface), "ok");
  std::ifstream in(surface, std::ios::binary);
  const Bytes bmp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bmp.size(), 54u + 320 * 240 * 3 / 2);
  EXPECT_NE(std::count(bmp.begin() + 54, bmp.end(), 0), static_cast<long>(bmp.size() - 54));

  // A still into a file, read by an independent reader.
  const std::string still = home_ + "/still.bmp";
  Bytes block(776, 0);
  PutString(&block, 4, still);
  Answer taken = c.Send(12, 0, &block);
  EXPECT_TRUE(taken.ok()) << taken.line;
  EXPECT_EQ(std::system(("identify " + still + " > /dev/null").c_str()), 0);

  // Brightness (type 2) both ways: 255 reaches the camera as the top of its range.
  ASSERT_TRUE(c.SetProperty(2, 255).ok());
  EXPECT_EQ(c.RawProperty(8), 10000u);
  EXPECT_EQ(c.GetProperty(2).I32(0), 255);
  ASSERT_TRUE(c.SetProperty(2, 0).ok());
  EXPECT_EQ(c.GetProperty(2).I32(0), 0);
  // Power line frequency (type 27) and the exposure time (type 8: 1/100 s).
  ASSERT_TRUE(c.SetProperty(27, 1).ok());
  EXPECT_EQ(c.GetProperty(27).I32(0), 1);
  ASSERT_TRUE(c.SetProperty(8, 147).ok());
  EXPECT_EQ(c.GetProperty(8).I32(0), 147);

  // The button: the camera's input device reports it, clients get 1561.
  Drain(c, listen);
  bool pressed = false;
  for (int i = 0; i < 20 && !pressed; ++i) {
    ASSERT_EQ(Ctl({"fake", "button", "fullhd"}).second, 0);
    pressed = c.Wait(protocol::notify::kButtonPressed, listen, 500).rfind("message", 0) == 0;
  }
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(c.Close().ok());
}

TEST_F(V4l2EndToEndTest, AnUnplugWhileStreamingAndTheReplug) {
  Client c = Start();
  const std::uint32_t listen = Listen(c);
  const std::uint32_t w = OpenWithPreview(c, "USB2.0");
  Drain(c, listen);

  ASSERT_EQ(Ctl({"fake", "unplug", "yuyv"}).second, 0);
  const std::string gone = c.Wait(protocol::notify::kCameraGone, listen);
  EXPECT_EQ(gone.rfind("message", 0), 0u) << gone;
  EXPECT_TRUE(c.PicturesStop(w));
  auto [lines, code] = Ctl({"list"});
  ASSERT_EQ(code, 0);
  EXPECT_NE(lines.back().find("removed"), std::string::npos) << lines.back();

  ASSERT_EQ(Ctl({"fake", "plug", "yuyv"}).second, 0);
  const std::string back = c.Wait(protocol::notify::kCamerasChanged, listen);
  EXPECT_EQ(back.rfind("message", 0), 0u) << back;
  auto relisted = Ctl({"list"});
  EXPECT_NE(relisted.first.back().find("available"), std::string::npos) << relisted.first.back();
  c.Close();
  ASSERT_TRUE(c.Open(c.Record(IndexOf(c, "USB2.0"))).ok());
  c.Send(10, 0, &preview_);
  EXPECT_TRUE(c.Picture(w));
}

// A frame-by-frame (mode 3) recording of a recorded camera, counted by ffprobe.
TEST_F(V4l2EndToEndTest, AFrameByFrameRecordingFromARealCameraDriver) {
  Client c = Start();
  c.Record(0);  // the server runs from here on
  const std::string path = home_ + "/frames.avi";
  auto [lines, code] = Ctl({"record", path, "--frames", "3", "--interval", "50"});
  ASSERT_EQ(code, 0);
  std::FILE* probe = ::popen(("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                              "stream=nb_read_frames -of csv=p=0 '" +
                              path + "'")
                                 .c_str(),
                             "r");
  ASSERT_NE(probe, nullptr);
  char count[32] = {};
  const bool read = std::fgets(count, sizeof count, probe) != nullptr;
  ::pclose(probe);
  ASSERT_TRUE(read);
  EXPECT_STREQ(count, "3\n");
}

// The system's sleep, as logind announces it: the camera closes at the suspend and is back in the
// list after the resume.
TEST_F(V4l2EndToEndTest, SuspendClosesTheCameraAndResumeBringsItBack) {
  Client c = Start();
  const std::uint32_t listen = Listen(c);
  OpenWithPreview(c, "Integrated");
  Drain(c, listen);
  ASSERT_EQ(Ctl({"fake", "suspend"}).second, 0);
  const std::string suspending = c.Wait(protocol::notify::kPowerState, listen);
  EXPECT_EQ(suspending.substr(suspending.find(' ', 8) + 1), "1566 0 1") << suspending;
  EXPECT_FALSE(c.HasCamera());
  auto [lines, code] = Ctl({"list"});
  ASSERT_EQ(code, 0);
  EXPECT_NE(lines[1].find("suspended"), std::string::npos) << lines[1];

  ASSERT_EQ(Ctl({"fake", "resume"}).second, 0);
  const std::string resumed = c.Wait(protocol::notify::kPowerState, listen, 15000);
  EXPECT_EQ(resumed.substr(resumed.find(' ', 8) + 1), "1566 0 0") << resumed;
  auto after = Ctl({"list"});
  EXPECT_NE(after.first[1].find("available"), std::string::npos) << after.first[1];
  ASSERT_TRUE(c.Open(c.Record(IndexOf(c, "Integrated"))).ok());
}

TEST_F(V4l2EndToEndTest, ACameraInUseByAnotherProgramFailsToOpen) {
  Client c = Start();
  const Bytes record = c.Record(IndexOf(c, "Integrated"));  // the server runs from here on
  ASSERT_EQ(Ctl({"fake", "busy", "laptop", "on"}).second, 0);
  EXPECT_EQ(c.Open(record).status, "S_FALSE");
  EXPECT_EQ(c.LastError(), protocol::error::kOpenFailed);
  std::ifstream log(home_ + "/vidanes.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("in use by another program (EBUSY)"), std::string::npos);
  ASSERT_EQ(Ctl({"fake", "busy", "laptop", "off"}).second, 0);
  EXPECT_TRUE(c.Open(record).ok());
}

}  // namespace
