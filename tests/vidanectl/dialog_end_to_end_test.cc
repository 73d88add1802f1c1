// The camera's settings dialog (command 23) through the real server on the simulated driver: the
// command returns while the dialog is up, a second one shows no second dialog, changes made in it
// reach the camera, a family-0 camera's graph stops while its source dialog is up, and the
// preview and stills carry on once it is closed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vidane/protocol.h"
#include "vidanectl/camera_session.h"
#include "vidanectl/image_check.h"

namespace vidane::e2e {
namespace {

namespace p = vidane::protocol;

class DialogTest : public CameraEndToEndTest {
 protected:
  // `vidanectl sim dialog NAME [WORDS]`: its first line of output.
  std::string Dialog(const std::string& camera, std::vector<std::string> words = {}) {
    words.insert(words.begin(), {ctl_, "sim", "dialog", camera});
    Child c(words);
    c.CloseInput();
    const std::string line = c.ReadLine();
    c.Wait();
    return line;
  }
  // Waits until the camera's dialog report begins with `state` ("open" or "closed"); the report.
  std::string WaitFor(const std::string& camera, const std::string& state) {
    std::string report;
    for (int i = 0; i < 200; ++i) {
      report = Dialog(camera);
      if (report.rfind(state + " ", 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return report;
  }
  std::string WaitForOpen(const std::string& camera) { return WaitFor(camera, "open"); }
  std::string WaitForClosed(const std::string& camera) { return WaitFor(camera, "closed"); }
  // A preview window of `c` that shows pictures.
  std::uint32_t Preview(Client& c) {
    const std::uint32_t window = c.SurfaceWindow(320, 240);
    const Bytes placement = WindowBlock(window, 0, 0, 320, 240);
    c.Send(10, 0, &placement);
    return window;
  }
  // A still of the preview into a BMP file, read back by ImageMagick.
  void ExpectStill(Client& c, const std::string& name) {
    const std::string file = home_ + "/" + name + ".bmp";
    Bytes block(sizeof(p::StillBlock), 0);
    std::memcpy(block.data() + offsetof(p::StillBlock, path), file.data(), file.size());
    ASSERT_TRUE(c.Send(p::command::kStill, p::still::kToFile, &block).ok());
    EXPECT_EQ(IdentifyByImageMagick(file), "BMP3 320 240");
  }
};

TEST_F(DialogTest, TheDialogComesUpOnceAndTheCameraCarriesOnAfterIt) {
  Client c = Start();
  // Without a camera there is no dialog to show.
  EXPECT_EQ(c.Send(p::command::kPropertyDialog, p::property_dialog::kShow).status, "S_FALSE");
  ASSERT_TRUE(c.OpenFirst().ok());
  const std::uint32_t preview = Preview(c);
  ASSERT_TRUE(c.Picture(preview));

  // The command returns while the dialog is up; the pages leave the graph running.
  ASSERT_TRUE(c.Send(p::command::kPropertyDialog, p::property_dialog::kShow).ok());
  const std::string report = WaitForOpen(kDefaultCamera);
  EXPECT_EQ(report.rfind("open kind=pages owner=0x", 0), 0u) << report;
  EXPECT_NE(report.find(" streaming=yes shown=1"), std::string::npos) << report;
  EXPECT_EQ(report.find("owner=0x0 "), std::string::npos) << "no owner window: " << report;
  EXPECT_TRUE(c.Picture(preview));
  // A second request while it is up shows no second dialog.
  ASSERT_TRUE(c.Send(p::command::kPropertyDialog, p::property_dialog::kShow).ok());
  EXPECT_EQ(Dialog(kDefaultCamera), report);

  // A change made in the dialog goes straight to the camera.
  EXPECT_EQ(Dialog(kDefaultCamera, {"set", "23", "117"}), "ok");
  EXPECT_EQ(c.RawProperty(23), 117u);

  EXPECT_EQ(Dialog(kDefaultCamera, {"close"}), "ok");
  EXPECT_EQ(WaitForClosed(kDefaultCamera), "closed shown=1");
  EXPECT_EQ(SimLive({"dialog", kDefaultCamera, "set", "23", "5"}), 1);  // no dialog to do it in
  EXPECT_TRUE(c.Picture(preview));
  ExpectStill(c, "after-pages");

  // Once closed, the next request brings it up again.
  ASSERT_TRUE(c.Send(p::command::kPropertyDialog, p::property_dialog::kShow).ok());
  EXPECT_NE(WaitForOpen(kDefaultCamera).find(" shown=2"), std::string::npos);
  EXPECT_EQ(Dialog(kDefaultCamera, {"close"}), "ok");
  EXPECT_EQ(WaitForClosed(kDefaultCamera), "closed shown=2");
  c.child().CloseInput();
  EXPECT_EQ(c.child().Wait(), 0);
}

TEST_F(DialogTest, AFamilyZeroCameraStopsWhileItsSourceDialogIsUp) {
  Sim({"forget", kDefaultCamera});
  Sim({"add", "Other Maker Cam", "pid=0x1234"});
  Client c = Start();
  ASSERT_TRUE(c.OpenFirst().ok());
  const std::uint32_t preview = Preview(c);
  ASSERT_TRUE(c.Picture(preview));

  ASSERT_TRUE(c.Send(p::command::kPropertyDialog, p::property_dialog::kShow).ok());
  const std::string report = WaitForOpen("Other Maker Cam");
  EXPECT_EQ(report.rfind("open kind=source owner=0x", 0), 0u) << report;
  EXPECT_NE(report.find(" streaming=no shown=1"), std::string::npos) << report;
  EXPECT_TRUE(c.PicturesStop(preview));

  EXPECT_EQ(Dialog("Other Maker Cam", {"close"}), "ok");
  EXPECT_EQ(WaitForClosed("Other Maker Cam"), "closed shown=1");
  EXPECT_TRUE(c.Picture(preview));
  ExpectStill(c, "after-source");
  c.child().CloseInput();
  EXPECT_EQ(c.child().Wait(), 0);
}

TEST_F(DialogTest, ClosingTheCameraClosesAnOpenDialog) {
  Client c = Start();
  ASSERT_TRUE(c.OpenFirst().ok());
  ASSERT_TRUE(c.Send(p::command::kPropertyDialog, p::property_dialog::kShow).ok());
  EXPECT_EQ(WaitForOpen(kDefaultCamera).rfind("open ", 0), 0u);
  ASSERT_TRUE(c.Close().ok());
  EXPECT_EQ(WaitForClosed(kDefaultCamera), "closed shown=1");
  c.child().CloseInput();
  EXPECT_EQ(c.child().Wait(), 0);
}

}  // namespace
}  // namespace vidane::e2e
