// Clients opening, sharing, sizing and closing the camera through the real server and the real
// vidanectl, with the simulated cameras as the machine's cameras.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/sim_control.h"
#include "platform/registry_store.h"
#include "vidane/protocol.h"
#include "vidanectl/camera_session.h"
#include "vidanectl/server_fixture.h"

namespace {

using namespace vidane::e2e;  // NOLINT: the fixture is this file's vocabulary
namespace protocol = vidane::protocol;

TEST_F(CameraEndToEndTest, OpeningByRecordOrByNullAndTheOpenErrors) {
  Client c = Start();
  EXPECT_FALSE(c.HasCamera());
  // Closing without a camera succeeds and says why nothing happened.
  EXPECT_TRUE(c.Close().ok());
  EXPECT_EQ(c.LastError(), protocol::error::kNoCamera);

  const Bytes record = c.Record(0);
  ASSERT_EQ(record.size(), kDeviceRecordSize);
  Answer opened = c.OpenFirst();
  ASSERT_TRUE(opened.ok()) << opened.line;
  EXPECT_EQ(c.LastError(), protocol::error::kNone);
  EXPECT_TRUE(c.HasCamera());
  // The open camera is the first of the list, at list position 0.
  Answer open_record = c.Query(15, 0, kDeviceRecordSize);
  ASSERT_TRUE(open_record.ok()) << open_record.line;
  EXPECT_EQ(open_record.out, c.Record(0));
  EXPECT_EQ(c.Query(17, 0, 4).I32(0), 0);

  // Already open: error 4, and the camera stays.
  EXPECT_EQ(c.Open(record).status, "S_FALSE");
  EXPECT_EQ(c.LastError(), protocol::error::kAlreadyOpen);
  EXPECT_TRUE(c.HasCamera());

  EXPECT_TRUE(c.Close().ok());
  EXPECT_EQ(c.LastError(), protocol::error::kNone);
  EXPECT_FALSE(c.HasCamera());
  EXPECT_EQ(c.Query(15, 0, kDeviceRecordSize).status, "S_FALSE");
  EXPECT_EQ(c.LastError(), protocol::error::kNoCamera);

  // A record that names no camera of the list: error 6.
  Bytes stranger = record;
  Put32(&stranger, 264, 99);  // family code, part of the identity
  EXPECT_EQ(c.Open(stranger).status, "S_FALSE");
  EXPECT_EQ(c.LastError(), protocol::error::kUnknownCamera);
  EXPECT_FALSE(c.HasCamera());
  // A block shorter than a record is refused outright.
  const Bytes short_record(record.begin(), record.begin() + 100);
  EXPECT_EQ(c.Open(short_record).status, "S_FALSE");
  EXPECT_FALSE(c.HasCamera());

  // By its record.
  ASSERT_TRUE(c.Open(record).ok());
  EXPECT_TRUE(c.HasCamera());
  // A size the camera does not offer: error 8, sizes unchanged.
  EXPECT_EQ(c.SetVideoSize(800, 600).status, "S_FALSE");
  EXPECT_EQ(c.LastError(), protocol::error::kNoFormat);
  EXPECT_EQ(c.VideoSize(), std::make_pair(320, 240));
  // While the cameras are released on request the camera is closed and no open succeeds.
  EXPECT_TRUE(c.Send(24, 0).ok());
  EXPECT_FALSE(c.HasCamera());
  EXPECT_EQ(c.OpenFirst().status, "S_FALSE");
  EXPECT_EQ(c.LastError(), protocol::error::kNone);
  EXPECT_TRUE(c.Send(25, 0).ok());
  EXPECT_TRUE(c.OpenFirst().ok());
  EXPECT_TRUE(c.Close().ok());
}

TEST_F(CameraEndToEndTest, WithNoCameraPluggedInANullOpenFailsWithError5) {
  Sim({"remove", kDefaultCamera});
  Client c = Start();
  EXPECT_EQ(c.Query(13, 0, 4).I32(0), 0);
  EXPECT_EQ(c.OpenFirst().status, "S_FALSE");
  EXPECT_EQ(c.LastError(), protocol::error::kNoSuchIndex);
  EXPECT_FALSE(c.HasCamera());
}

// A camera that is listed but cannot be opened (no pin that streams video): error 7, a 1564
// broadcast, and the clients of the camera that was replaced are left without one.
TEST_F(CameraEndToEndTest, ACameraThatCannotBeOpenedFailsWithError7) {
  Sim({"add", "Stills Only", "pid=0x0C09", "pins=still"});
  Client a = Start();
  Client b = Start();
  const std::uint32_t wb = Listen(b);
  ASSERT_EQ(a.Query(13, 0, 4).I32(0), 2);
  Bytes broken;
  Bytes working;
  for (int i = 0; i < 2; ++i) {
    Bytes r = a.Record(i);
    // The friendly name sits after the identity fields; pick the records by it.
    const std::string text(r.begin(), r.end());
    (text.find("Stills Only") != std::string::npos ? broken : working) = r;
  }
  ASSERT_FALSE(broken.empty());
  ASSERT_FALSE(working.empty());

  ASSERT_TRUE(a.Open(working).ok());
  EXPECT_EQ(b.Open(broken).status, "S_FALSE");
  EXPECT_EQ(b.LastError(), protocol::error::kOpenFailed);
  EXPECT_FALSE(b.HasCamera());
  EXPECT_FALSE(a.HasCamera());
  EXPECT_TRUE(Contains(Drain(b, wb), kCameraOpenFailed));
  // The working camera opens again afterwards.
  EXPECT_TRUE(a.Open(working).ok());
}

// One VideoDevice for all clients of one camera: opening it a second time starts nothing new
// (no 1562), closing the first user keeps it, and only the last user's close ends it, so that
// the next open starts the camera again.
TEST_F(CameraEndToEndTest, TwoClientsShareOneCameraUntilTheLastCloses) {
  Client a = Start();
  Client b = Start();
  const std::uint32_t wa = Listen(a);

  ASSERT_TRUE(a.OpenFirst().ok());
  EXPECT_EQ(Drain(a, wa), std::vector<std::uint32_t>{kCameraOpened});
  ASSERT_TRUE(b.OpenFirst().ok());
  EXPECT_EQ(Drain(a, wa), std::vector<std::uint32_t>{});
  // Some client has position 0 open.
  EXPECT_TRUE(b.InUse(0));

  EXPECT_TRUE(a.Close().ok());
  EXPECT_FALSE(a.HasCamera());
  EXPECT_TRUE(b.HasCamera());
  EXPECT_TRUE(b.InUse(0));
  // The camera still answers B.
  EXPECT_TRUE(b.GetProperty(2).ok());
  // A's reopen finds the running camera.
  ASSERT_TRUE(a.OpenFirst().ok());
  EXPECT_EQ(Drain(a, wa), std::vector<std::uint32_t>{});

  EXPECT_TRUE(a.Close().ok());
  EXPECT_TRUE(b.Close().ok());
  EXPECT_FALSE(b.InUse(0));
  // The camera was ended: opening it starts a new one.
  ASSERT_TRUE(a.OpenFirst().ok());
  EXPECT_EQ(Drain(a, wa), std::vector<std::uint32_t>{kCameraOpened});
}

// Client A shows camera 1 in a preview window; client B opens camera 2: A now uses camera 2 and
// its preview window was carried over to it.
TEST_F(CameraEndToEndTest, APreviewWindowFollowsItsClientToANewlyOpenedCamera) {
  Sim({"add", "Second Camera", "pid=0x0C09"});
  Client a = Start();
  Client b = Start();
  const std::uint32_t wa = Listen(a);
  ASSERT_EQ(a.Query(13, 0, 4).I32(0), 2);

  ASSERT_TRUE(a.Open(a.Record(0)).ok());
  const std::uint32_t preview = a.SurfaceWindow(340, 280);
  const Bytes placement = WindowBlock(preview, 10, 20, 330, 260);
  // Attaching reports S_FALSE whatever happens; the query shows it took.
  EXPECT_EQ(a.Send(10, 0, &placement).status, "S_FALSE");
  Answer shown = a.Query(10, 0, 32);
  ASSERT_TRUE(shown.ok()) << shown.line;
  EXPECT_EQ(shown.out, placement);
  EXPECT_EQ(Drain(a, wa), std::vector<std::uint32_t>{kCameraOpened});

  EXPECT_TRUE(a.Picture(preview));

  ASSERT_TRUE(b.Open(b.Record(1)).ok());
  EXPECT_EQ(Drain(a, wa), std::vector<std::uint32_t>{kCameraOpened});
  // The second camera's pictures reach the window (the first look may still find the last one
  // of the first camera).
  EXPECT_TRUE(a.Picture(preview));
  EXPECT_TRUE(a.Picture(preview));
  EXPECT_TRUE(a.HasCamera());
  EXPECT_EQ(a.Query(17, 0, 4).I32(0), 1);
  EXPECT_EQ(a.Query(15, 0, kDeviceRecordSize).out, b.Record(1));
  EXPECT_FALSE(a.InUse(0));
  EXPECT_TRUE(a.InUse(1));
  shown = a.Query(10, 0, 32);
  ASSERT_TRUE(shown.ok()) << shown.line;
  EXPECT_EQ(shown.out, placement);

  // The window moves and goes on the new camera.
  const Bytes moved = WindowBlock(preview, 0, 0, 160, 120, false);
  EXPECT_TRUE(a.Send(10, 2, &moved).ok());
  EXPECT_EQ(a.Query(10, 0, 32).out, moved);
  EXPECT_TRUE(a.Send(10, 1).ok());
  EXPECT_EQ(a.Query(10, 0, 32).status, "S_FALSE");
  // Without a preview window there is nothing to move or detach.
  EXPECT_EQ(a.Send(10, 2, &moved).status, "S_FALSE");
  EXPECT_EQ(a.Send(10, 1).status, "S_FALSE");
}

// A newly opened camera takes over at most 15 preview windows; the clients whose windows were
// left behind have none, and can attach one again.
TEST_F(CameraEndToEndTest, APreviewWindowLeftBehindByANewCameraCanBeAttachedAgain) {
  Sim({"add", "Second Camera", "pid=0x0C09"});
  constexpr int kCarried = 15;
  std::vector<std::unique_ptr<Client>> viewers;
  std::vector<Bytes> placements;
  for (int i = 0; i <= kCarried; ++i) {
    viewers.push_back(std::make_unique<Client>(std::vector<std::string>{ctl_, "session"}));
    Client& v = *viewers.back();
    ASSERT_TRUE(v.OpenFirst().ok()) << i;
    placements.push_back(WindowBlock(v.Window(), 0, 0, 160, 120));
    v.Send(10, 0, &placements.back());
    ASSERT_TRUE(v.Query(10, 0, 32).ok()) << i;
  }
  Client opener = Start();
  ASSERT_TRUE(opener.Open(opener.Record(1)).ok());

  for (int i = 0; i < kCarried; ++i) {
    EXPECT_EQ(viewers[i]->Query(10, 0, 32).out, placements[i]) << i;
  }
  Client& left = *viewers.back();
  EXPECT_EQ(left.Query(10, 0, 32).status, "S_FALSE");
  EXPECT_EQ(left.Send(10, 1).status, "S_FALSE");  // nothing to detach
  left.Send(10, 0, &placements.back());
  const Answer again = left.Query(10, 0, 32);
  ASSERT_TRUE(again.ok()) << again.line;
  EXPECT_EQ(again.out, placements.back());
  EXPECT_TRUE(left.Send(10, 1).ok());
}

// The suite's main application names itself "brillcam.exe" (command 1) and is attached to every
// camera any client opens, without opening one itself; other clients without a camera are not.
TEST_F(CameraEndToEndTest, TheMainApplicationIsAttachedToEveryOpenedCamera) {
  Sim({"add", "Second Camera", "pid=0x0C09"});
  // The main application runs from a program of that name.
  const std::string main_program = home_ + "/brillcam.exe";
  std::error_code ec;
  fs::create_hard_link(ctl_, main_program, ec);
  if (ec) fs::copy_file(ctl_, main_program, ec);
  ASSERT_FALSE(ec) << ec.message();

  Client opener = Start();
  Client main({main_program, "session"});
  Client bystander = Start();
  const Bytes main_identity = IdentifyBlock("brillcam.exe", "");
  ASSERT_TRUE(main.Send(1, 0, &main_identity).ok());
  // Letter case counts.
  const Bytes other_identity = IdentifyBlock("BrillCam.exe", "");
  ASSERT_TRUE(bystander.Send(1, 0, &other_identity).ok());

  ASSERT_TRUE(opener.Open(opener.Record(0)).ok());
  EXPECT_TRUE(main.HasCamera());
  EXPECT_EQ(main.Query(17, 0, 4).I32(0), 0);
  EXPECT_FALSE(bystander.HasCamera());

  // Another camera: the main application follows, and so does the first camera's client.
  ASSERT_TRUE(bystander.Open(bystander.Record(1)).ok());
  EXPECT_EQ(main.Query(17, 0, 4).I32(0), 1);
  EXPECT_EQ(opener.Query(17, 0, 4).I32(0), 1);

  // Attached, the main application can use and close the camera like any client.
  EXPECT_TRUE(main.GetProperty(2).ok());
  EXPECT_TRUE(main.Close().ok());
  EXPECT_FALSE(main.HasCamera());
  EXPECT_TRUE(bystander.HasCamera());
}

// The client's video and still sizes against the camera's formats (the default camera offers
// 160x120, 176x144, 320x240, 352x288 and 640x480 in RGB, and more sizes compressed), with preview
// windows asking different sizes on one camera.
TEST_F(CameraEndToEndTest, VideoAndStillSizesFollowTheCamerasFormats) {
  Client a = Start();
  Client b = Start();
  // Without a camera nothing changes, and no code says why.
  EXPECT_EQ(a.SetVideoSize(640, 480).status, "S_FALSE");
  EXPECT_EQ(a.LastError(), protocol::error::kNone);
  EXPECT_EQ(a.VideoSize(), std::make_pair(320, 240));
  ASSERT_TRUE(a.OpenFirst().ok());
  ASSERT_TRUE(b.OpenFirst().ok());
  // Nor for sizes the camera lacks.
  struct Case {
    std::int32_t width, height;
    bool supported;
  } cases[] = {{160, 120, true},  {640, 480, true},  {352, 288, true}, {800, 600, false},
               {640, 360, false}, {320, 480, false}, {320, 240, true}};
  for (const Case& c : cases) {
    const auto before = a.VideoSize();
    Answer set = a.SetVideoSize(c.width, c.height);
    EXPECT_EQ(set.ok(), c.supported) << c.width << "x" << c.height;
    EXPECT_EQ(a.LastError(), c.supported ? 0 : 8) << c.width << "x" << c.height;
    EXPECT_EQ(a.VideoSize(), c.supported ? std::make_pair(c.width, c.height) : before);
    // Up to 640 wide, the still size follows the video size.
    if (c.supported) {
      EXPECT_EQ(a.StillSize(), std::make_pair(c.width, c.height));
    }
    // Query 26 sub 2 asks the same question without changing anything.
    const Bytes asked = FormatRecord(c.width, c.height);
    EXPECT_EQ(a.Query(26, 2, 0, &asked).ok(), c.supported) << c.width << "x" << c.height;
  }
  // Two uncompressed formats of 160x120 or 320x240.
  EXPECT_EQ(a.Query(26, 4, 4).I32(0), 2);

  // A still wider than 640 runs with a 640x480 video size.
  Bytes still(20, 0);
  Put32(&still, 0, 20);
  Put32(&still, 4, 1280);
  Put32(&still, 8, 960);
  Put32(&still, 12, 24);
  a.Send(29, 1, &still);
  EXPECT_EQ(a.VideoSize(), std::make_pair(640, 480));
  EXPECT_EQ(a.StillSize(), std::make_pair(1280, 960));

  // Preview windows: one per client, and none that the camera already shows.
  const std::uint32_t wa = a.Window();
  const std::uint32_t wb = b.Window();
  const Bytes pa = WindowBlock(wa, 0, 0, 160, 120);
  const Bytes pb = WindowBlock(wb, 0, 0, 320, 240);
  a.Send(10, 0, &pa);
  b.Send(10, 0, &pb);
  EXPECT_EQ(a.Query(10, 0, 32).out, pa);
  EXPECT_EQ(b.Query(10, 0, 32).out, pb);
  const Bytes again = WindowBlock(b.Window(), 1, 1, 2, 2);
  a.Send(10, 0, &again);
  EXPECT_EQ(a.Query(10, 0, 32).out, pa);
  ASSERT_TRUE(a.Send(10, 1).ok());
  a.Send(10, 0, &pb);
  EXPECT_EQ(a.Query(10, 0, 32).status, "S_FALSE");
  // A size change keeps the window's place.
  a.Send(10, 0, &pa);
  ASSERT_TRUE(a.SetVideoSize(160, 120).ok());
  EXPECT_EQ(a.Query(10, 0, 32).out, pa);
}

// Preview windows asking different sizes of one camera (which then streams at the size they
// negotiate): each client's still still comes at its own video size.
TEST_F(CameraEndToEndTest, EachClientsStillComesAtItsOwnVideoSize) {
  Client a = Start();
  Client b = Start();
  ASSERT_TRUE(a.OpenFirst().ok());
  ASSERT_TRUE(b.OpenFirst().ok());
  ASSERT_TRUE(a.SetVideoSize(160, 120).ok());
  ASSERT_TRUE(b.SetVideoSize(640, 480).ok());
  const Bytes pa = WindowBlock(a.Window(), 0, 0, 160, 120);
  const Bytes pb = WindowBlock(b.Window(), 0, 0, 640, 480);
  a.Send(10, 0, &pa);
  b.Send(10, 0, &pb);
  ASSERT_TRUE(a.Query(10, 0, 32).ok());
  ASSERT_TRUE(b.Query(10, 0, 32).ok());
  ASSERT_TRUE(b.SetVideoSize(320, 240).ok());

  for (Client* c : {&a, &b, &a}) {
    const auto [width, height] = c->VideoSize();
    const std::size_t stride = ((width * 24 + 31) & ~31) / 8;
    const std::size_t bmp = stride * height + 54;
    // Command 12 sub 1: the still as a BMP file image in the second block.
    const Answer image = c->Send(12, 1, nullptr, " size2=" + std::to_string(bmp));
    ASSERT_TRUE(image.ok()) << width << "x" << height << ": " << image.line.substr(0, 40);
    ASSERT_EQ(image.out.size(), bmp);
    EXPECT_EQ(image.out[0], 'B');
    EXPECT_EQ(image.out[1], 'M');
    EXPECT_EQ(image.I32(2), static_cast<std::int32_t>(bmp));
    EXPECT_EQ(image.I32(18), width);
    EXPECT_EQ(image.I32(22), height);
    EXPECT_EQ(image.I32(28) & 0xFFFF, 24);
  }
}

// Client property types reach the driver's property ids through the translation table; the
// driver's raw values are read and written past it with the pass-through (command and query 31).
TEST_F(CameraEndToEndTest, PropertiesReachTheDriverThroughTheTranslation) {
  Client c = Start();
  // No camera: nothing is read or set, and no code is recorded.
  EXPECT_EQ(c.GetProperty(2).status, "S_FALSE");
  EXPECT_EQ(c.Query(31, 0, 4).status, "S_FALSE");
  ASSERT_TRUE(c.OpenFirst().ok());

  struct Set {
    std::int32_t type, value;
    std::uint32_t id, raw;
  } sets[] = {
      // Type 0 splits its two bits over properties 5 and 6.
      {0, 2, 5, 0},
      {0, 2, 6, 1},
      {0, 1, 5, 1},
      {0, 1, 6, 0},
      // Scaled from 0..255 to 1..10000.
      {2, 0, 8, 1},
      {2, 1, 8, 40},
      {2, 128, 8, 5020},
      {2, 255, 8, 10000},
      {3, 254, 10, 9961},
      {7, 0, 11, 1},
      {14, 255, 29, 10000},
      {21, 128, 14, 5020},
      {23, 1, 28, 40},
      // Through the control value table.
      {8, 0, 23, 10000},
      {8, 130, 23, 120},
      {8, 255, 23, 33},
      // Written as given, or as a flag.
      {13, 77, 18, 77},
      {22, 7, 15, 1},
      {24, 0, 32, 0},
      {25, 12345, 54, 12345},
      {26, 9, 26, 9},
      {27, 2, 56, 2},
      {27, 5, 56, 0},
      {30, 3, 1, 3},
      {31, 4, 97, 4},
      {102, 11, 87, 11},
      {107, 12, 92, 12},
      {108, 13, 74, 13},
      // Type 9 writes 1 whatever the value.
      {9, 0, 31, 1},
  };
  for (const Set& s : sets) {
    c.SetRawProperty(s.id, 0xDEAD);
    Answer set = c.SetProperty(s.type, s.value);
    EXPECT_TRUE(set.ok()) << "type " << s.type << " = " << s.value << ": " << set.line;
    EXPECT_EQ(c.RawProperty(s.id), s.raw) << "type " << s.type << " = " << s.value;
  }

  struct Get {
    std::uint32_t id, raw;
    std::int32_t type, value;
  } gets[] = {
      {8, 10000, 2, 255}, {8, 5020, 2, 128}, {8, 1, 2, 0},    {23, 120, 8, 126},
      {23, 33, 8, 255},   {23, 10000, 8, 0}, {23, 7, 8, 126}, {15, 9, 22, 1},
      {55, 31, 26, 31},   {56, 3, 27, 0},    {56, 1, 27, 1},  {97, 6, 31, 6},
  };
  for (const Get& g : gets) {
    c.SetRawProperty(g.id, g.raw);
    Answer got = c.GetProperty(g.type);
    ASSERT_TRUE(got.ok()) << "type " << g.type << ": " << got.line;
    EXPECT_EQ(got.I32(0), g.value) << "type " << g.type << " from raw " << g.raw;
  }
  c.SetRawProperty(5, 1);
  c.SetRawProperty(6, 1);
  EXPECT_EQ(c.GetProperty(0).I32(0), 3);
  c.SetRawProperty(5, 0);
  EXPECT_EQ(c.GetProperty(0).I32(0), 2);
  // Type 15 reads 5 without the driver.
  EXPECT_EQ(c.GetProperty(15).line, "S_OK out2=05000000");

  // Refused: error 9, nothing written.
  struct Refused {
    bool set;
    std::int32_t type, value;
  } refused[] = {{false, 9, 0}, {true, 15, 1},  {true, 0, 4},   {true, 1, 0},
                 {false, 1, 0}, {true, 200, 0}, {false, 200, 0}};
  for (const Refused& r : refused) {
    Answer a = r.set ? c.SetProperty(r.type, r.value) : c.GetProperty(r.type);
    EXPECT_EQ(a.status, "S_FALSE") << (r.set ? "set " : "get ") << r.type;
    EXPECT_EQ(c.LastError(), protocol::error::kPropertyRejected)
        << (r.set ? "set " : "get ") << r.type;
  }

  // Type 16 on this camera (family 11, its mode byte set): kept by the client, reported as not
  // done, without an error code; it reads back.
  EXPECT_EQ(c.SetProperty(16, 1).status, "S_FALSE");
  EXPECT_EQ(c.LastError(), protocol::error::kNone);
  EXPECT_EQ(c.GetProperty(16).line, "S_OK out2=01000000");
  // Motion detection off without having switched it on: error 13.
  EXPECT_EQ(c.SetProperty(19, 0).status, "S_FALSE");
  EXPECT_EQ(c.LastError(), protocol::error::kMotionNotArmed);
}

// Two processes of one application share their preferences: a size change by one is copied to
// the other, saved under the shared key and announced to the other with 1563. A client of
// another application (names compare with their letter case) is left alone.
TEST_F(CameraEndToEndTest, PreferencesAreSharedBetweenClientsOfOneApplication) {
  const std::string key = "HKEY_CURRENT_USER\\Software\\Vidane Tests\\Shared";
  Client a = Start();
  Client b = Start();
  Client other = Start();
  const Bytes viewer = IdentifyBlock("viewer.exe", key);
  const Bytes not_viewer = IdentifyBlock("Viewer.exe", key + " Too");
  ASSERT_TRUE(a.Send(1, 0, &viewer).ok());
  ASSERT_TRUE(b.Send(1, 0, &viewer).ok());
  ASSERT_TRUE(other.Send(1, 0, &not_viewer).ok());
  Listen(a);
  const std::uint32_t wb = Listen(b);
  const std::uint32_t wo = Listen(other);
  // Preferences need a camera (unless only the sizes are read).
  const Bytes load = SettingsBlock(key, 1);
  EXPECT_EQ(a.Send(9, 1, &load).status, "S_FALSE");
  EXPECT_EQ(a.Send(9, 2, &load).status, "S_FALSE");
  ASSERT_TRUE(a.OpenFirst().ok());
  ASSERT_TRUE(b.OpenFirst().ok());
  ASSERT_TRUE(other.OpenFirst().ok());
  // Nobody's size changed yet.
  EXPECT_FALSE(Contains(Drain(b, wb), kSharedSizeChanged));

  ASSERT_TRUE(a.SetVideoSize(640, 480).ok());
  const std::string shared = b.Wait(kSharedSizeChanged, wb);
  EXPECT_EQ(shared.rfind("message ", 0), 0u) << shared;
  EXPECT_EQ(shared.substr(shared.find(' ', 8) + 1), "1563 0 0");
  EXPECT_EQ(b.VideoSize(), std::make_pair(640, 480));
  EXPECT_FALSE(Contains(Drain(other, wo), kSharedSizeChanged));
  EXPECT_EQ(other.VideoSize(), std::make_pair(320, 240));
  {
    auto store = vidane::platform::RegistryStore::OpenDefault();
    ASSERT_TRUE(store);
    auto k = store.value()->OpenKey(vidane::platform::RegistryRoot::kCurrentUser,
                                    "Software\\Vidane Tests\\Shared");
    ASSERT_TRUE(k);
    auto size = store.value()->GetValue(k.value(), "ImageSize_Width");
    ASSERT_TRUE(size);
    Bytes expected;
    Put32(&expected, 0, 640);
    Put32(&expected, 4, 480);
    EXPECT_EQ(Bytes(size->data.begin(), size->data.end()), expected);
  }

  // A preference without a size: copied and saved, with no 1563.
  ASSERT_TRUE(a.SetProperty(20, 77).ok());
  EXPECT_EQ(b.GetProperty(20).I32(0), 77);
  Bytes value(648, 0);
  PutString(&value, 4, key);
  PutString(&value, 516, "MotionSensitivity");
  const Answer read = Parse(other.child().Ask("query 9 3 in2=" + Hex(value) + " size2=648"));
  ASSERT_TRUE(read.ok()) << read.line.substr(0, 40);
  EXPECT_EQ(read.I32(644), 77);
  EXPECT_FALSE(Contains(Drain(b, wb), kSharedSizeChanged));

  // A client without a camera reads the stored sizes alone.
  Client late = Start();
  const Bytes sizes_only = SettingsBlock(key, 4);
  EXPECT_TRUE(late.Send(9, 1, &sizes_only).ok());
  EXPECT_EQ(late.VideoSize(), std::make_pair(640, 480));
  // Another process of the application finds the preferences when it opens the camera.
  Client returning = Start();
  ASSERT_TRUE(returning.Send(1, 0, &viewer).ok());
  ASSERT_TRUE(returning.OpenFirst().ok());
  EXPECT_EQ(returning.VideoSize(), std::make_pair(640, 480));
  EXPECT_EQ(returning.GetProperty(20).I32(0), 77);
  EXPECT_EQ(a.VideoSize(), std::make_pair(640, 480));

  // A key path that does not parse: error 11.
  const Bytes bad = SettingsBlock("HKCU\\Software\\Vidane Tests\\Shared", 1);
  EXPECT_EQ(a.Send(9, 2, &bad).status, "S_FALSE");
  EXPECT_EQ(a.LastError(), protocol::error::kSettingsKey);
}

// Command 6 sub 5 derives the block alignment (channels x bits / 8, kept in 16 bits) and the
// byte rate from the client's values; the stored preference shows them, also for the largest
// 16-bit values, whose product does not fit an int.
TEST_F(CameraEndToEndTest, TheAudioFormatIsSavedWithItsDerivedFields) {
  const std::string key = "HKEY_CURRENT_USER\\Software\\Vidane Tests\\Audio";
  Client c = Start();
  const Bytes identity = IdentifyBlock("audio.exe", key);
  ASSERT_TRUE(c.Send(1, 0, &identity).ok());
  ASSERT_TRUE(c.OpenFirst().ok());
  struct Case {
    std::int32_t channels, rate, bits;
    std::uint16_t block_align;
    std::uint32_t byte_rate;
  } cases[] = {
      {2, 22050, 16, 4, 88200},
      {1, 11025, 8, 1, 11025},
      {65535, 8000, 65535, 49152, 8000u * 49152u},
  };
  for (const Case& k : cases) {
    Bytes block(16, 0);
    Put32(&block, 4, k.channels);
    Put32(&block, 8, k.rate);
    Put32(&block, 12, k.bits);
    ASSERT_TRUE(c.Send(6, 5, &block).ok());
    const Bytes save = SettingsBlock(key, 1);
    ASSERT_TRUE(c.Send(9, 2, &save).ok());
    auto store = vidane::platform::RegistryStore::OpenDefault();
    ASSERT_TRUE(store);
    auto audio_key = store.value()->OpenKey(vidane::platform::RegistryRoot::kCurrentUser,
                                            "Software\\Vidane Tests\\Audio");
    ASSERT_TRUE(audio_key);
    auto value = store.value()->GetValue(audio_key.value(), "AudioSettings");
    ASSERT_TRUE(value);
    ASSERT_EQ(value->data.size(), 18u);
    auto u16 = [&](std::size_t o) {
      return static_cast<std::uint16_t>(value->data[o] | value->data[o + 1] << 8);
    };
    std::uint32_t byte_rate = 0;
    std::memcpy(&byte_rate, value->data.data() + 8, 4);
    EXPECT_EQ(u16(0), 1) << k.channels;  // PCM
    EXPECT_EQ(u16(2), static_cast<std::uint16_t>(k.channels));
    EXPECT_EQ(u16(12), k.block_align) << k.channels << " x " << k.bits;
    EXPECT_EQ(byte_rate, k.byte_rate) << k.channels << " x " << k.bits;
    EXPECT_EQ(u16(14), static_cast<std::uint16_t>(k.bits));
  }
}

// A client that dies with the camera open lets go of it: the camera stays for the others and
// ends with the last of them.
TEST_F(CameraEndToEndTest, AClientKilledWithTheCameraOpenReleasesIt) {
  Client b = Start();
  const std::uint32_t wb = Listen(b);
  auto released_by_all = [&b] {
    for (int i = 0; i < 1000; ++i) {
      if (!b.InUse(0)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  {
    Client a = Start();
    ASSERT_TRUE(a.OpenFirst().ok());
    ASSERT_TRUE(b.OpenFirst().ok());
    EXPECT_EQ(Drain(b, wb), std::vector<std::uint32_t>{kCameraOpened});
    a.child().Kill();
    a.child().Wait();
  }
  EXPECT_TRUE(b.HasCamera());
  EXPECT_TRUE(b.GetProperty(2).ok());
  ASSERT_TRUE(b.Close().ok());
  ASSERT_TRUE(released_by_all());
  ASSERT_TRUE(b.OpenFirst().ok());
  EXPECT_EQ(Drain(b, wb), std::vector<std::uint32_t>{kCameraOpened});
  ASSERT_TRUE(b.Close().ok());

  // The only user dies.
  {
    Client a = Start();
    ASSERT_TRUE(a.OpenFirst().ok());
    EXPECT_EQ(Drain(b, wb), std::vector<std::uint32_t>{kCameraOpened});
    a.child().Kill();
    a.child().Wait();
  }
  ASSERT_TRUE(released_by_all());
  ASSERT_TRUE(b.OpenFirst().ok());
  EXPECT_EQ(Drain(b, wb), std::vector<std::uint32_t>{kCameraOpened});
}

// The open camera's button, signal and power events go to every client's notification window,
// with or without a camera of its own; once the last client closed the camera, its events are
// no longer enabled.
TEST_F(CameraEndToEndTest, CameraEventsReachEveryClientWhileTheCameraIsOpen) {
  Client a = Start();
  Client b = Start();
  const std::uint32_t wa = Listen(a);
  const std::uint32_t wb = Listen(b);
  ASSERT_TRUE(a.OpenFirst().ok());
  EXPECT_EQ(Drain(b, wb), std::vector<std::uint32_t>{kCameraOpened});
  EXPECT_EQ(Drain(a, wa), std::vector<std::uint32_t>{kCameraOpened});

  struct Event {
    std::vector<std::string> words;
    const char* message;  // code wparam lparam
  } events[] = {
      {{"event", "button"}, "1561 0 0"},
      {{"event", "video-button", "7"}, "1567 0 7"},
      {{"event", "signal", "3"}, "1630 3 0"},
      {{"event", "power", "1", "2"}, "1631 1 2"},
  };
  for (const Event& e : events) {
    ASSERT_TRUE(FireWhenEnabled(e.words)) << e.words[1];
    const std::string code(e.message, std::strchr(e.message, ' '));
    for (auto [client, window] : {std::pair{&a, wa}, std::pair{&b, wb}}) {
      const std::string m = client->Wait(static_cast<std::uint32_t>(std::stoul(code)), window);
      EXPECT_EQ(m.substr(m.find(' ', 8) + 1), e.message) << e.words[1] << ": " << m;
    }
  }

  ASSERT_TRUE(a.Close().ok());
  EXPECT_NE(SimLive({"event", "button"}), 0);
  EXPECT_EQ(Drain(b, wb), std::vector<std::uint32_t>{});
}

// The camera's picture reaches every client's preview window through one camera, stops while a
// window is hidden and comes back when it is shown.
TEST_F(CameraEndToEndTest, TheCamerasPictureReachesEveryPreviewWindow) {
  Client a = Start();
  Client b = Start();
  ASSERT_TRUE(a.OpenFirst().ok());
  ASSERT_TRUE(b.OpenFirst().ok());
  ASSERT_TRUE(b.SetVideoSize(160, 120).ok());
  const std::uint32_t wa = a.SurfaceWindow(320, 240);
  const std::uint32_t wb = b.SurfaceWindow(200, 160);
  const Bytes pa = WindowBlock(wa, 0, 0, 320, 240);
  const Bytes pb = WindowBlock(wb, 0, 0, 200, 160);
  a.Send(10, 0, &pa);
  b.Send(10, 0, &pb);
  EXPECT_TRUE(a.Picture(wa));
  EXPECT_TRUE(b.Picture(wb));

  // The picture is the camera's, not an empty surface.
  const std::string file = home_ + "/preview.bmp";
  ASSERT_EQ(a.child().Ask("surface " + std::to_string(wa) + " " + file), "ok");
  std::ifstream in(file, std::ios::binary);
  const Bytes bmp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bmp.size(), 54u + 320 * 240 * 3 / 2);
  EXPECT_NE(std::count(bmp.begin() + 54, bmp.end(), 0), static_cast<long>(bmp.size() - 54));

  const Bytes hidden = WindowBlock(wa, 0, 0, 320, 240, false);
  ASSERT_TRUE(a.Send(10, 2, &hidden).ok());
  EXPECT_TRUE(a.PicturesStop(wa));
  EXPECT_TRUE(b.Picture(wb));
  ASSERT_TRUE(a.Send(10, 2, &pa).ok());
  EXPECT_TRUE(a.Picture(wa));

  // Detached, the window is left alone; the camera goes on for the other client.
  ASSERT_TRUE(a.Send(10, 1).ok());
  EXPECT_TRUE(a.PicturesStop(wa));
  EXPECT_TRUE(b.Picture(wb));
}

// --- Motion detection: message 1533 to the preview window of the client that armed it.

constexpr std::uint32_t kMotion = 1533;
constexpr std::int32_t kMotionDetection = 19, kMotionSensitivity = 20;
constexpr std::uint64_t kLevel = 0, kSettling = 1, kStateChanged = 2;

struct MotionMessage {
  std::uint64_t wparam = 99;  // 99: nothing came
  std::int64_t lparam = 0;
  friend bool operator==(const MotionMessage&, const MotionMessage&) = default;
};

std::ostream& operator<<(std::ostream& os, const MotionMessage& m) {
  return os << "(" << m.wparam << ", " << m.lparam << ")";
}

// The next 1533 to `window` of `c`.
MotionMessage NextMotion(Client& c, std::uint32_t window) {
  const std::string m = c.Wait(kMotion, window);
  MotionMessage out;
  std::istringstream in(m);
  std::string word, handle, code;
  if (in >> word >> handle >> code >> out.wparam >> out.lparam && word == "message") return out;
  ADD_FAILURE() << "no motion message: " << m;
  return {};
}

// The levels of the next `n` 1533 messages, which must all be levels.
std::vector<std::int64_t> Levels(Client& c, std::uint32_t window, int n) {
  std::vector<std::int64_t> levels;
  for (int i = 0; i < n; ++i) {
    const MotionMessage m = NextMotion(c, window);
    EXPECT_EQ(m.wparam, kLevel) << m;
    if (m.wparam != kLevel) break;
    levels.push_back(m.lparam);
  }
  return levels;
}

class MotionEndToEndTest : public CameraEndToEndTest {
 protected:
  // Opens the first camera for `c` with a preview window, which it returns.
  std::uint32_t OpenWithPreview(Client& c) {
    EXPECT_TRUE(c.OpenFirst().ok());
    const std::uint32_t preview = c.Window();
    const Bytes placement = WindowBlock(preview, 0, 0, 320, 240);
    c.Send(10, 0, &placement);
    return preview;
  }
  // Waits out the settling that follows the switch: (2, 0), (1, 0), then (2, 0) at the first
  // measured frame, whose level is not sent. Levels of an earlier arming may come first.
  void ExpectArmingSequence(Client& c, std::uint32_t window) {
    const MotionMessage switched{kStateChanged, 0}, settling{kSettling, 0};
    MotionMessage first = NextMotion(c, window);
    while (first.wparam == kLevel) first = NextMotion(c, window);
    EXPECT_EQ(first, switched);
    EXPECT_EQ(NextMotion(c, window), settling);
    EXPECT_EQ(NextMotion(c, window), switched);
  }
};

TEST_F(MotionEndToEndTest, AStillSceneGivesLevelZeroAfterTheSettlingAndTheArmingClientOwnsIt) {
  Sim({"add", kDefaultCamera, "scene=still"});
  Client a = Start();
  Client b = Start();
  const std::uint32_t preview = OpenWithPreview(a);
  ASSERT_TRUE(b.OpenFirst().ok());

  // Switching off what this client never armed: error 13.
  EXPECT_EQ(a.SetProperty(kMotionDetection, 0).status, "S_FALSE");
  EXPECT_EQ(a.LastError(), protocol::error::kMotionNotArmed);
  EXPECT_EQ(a.GetProperty(kMotionDetection).I32(0), 0);

  ASSERT_TRUE(a.SetProperty(kMotionDetection, 1).ok());
  ExpectArmingSequence(a, preview);
  const std::vector<std::int64_t> levels = Levels(a, preview, 10);
  EXPECT_EQ(levels, std::vector<std::int64_t>(10, 0));

  // Reads: the arming client sees it on with its sensitivity (0: never chosen, as neither client
  // loaded preferences); the other sees it off, and may keep a sensitivity of its own, whose
  // setting and reading fail while another client's detector runs.
  EXPECT_EQ(a.GetProperty(kMotionDetection).I32(0), 1);
  Answer sensitivity = a.GetProperty(kMotionSensitivity);
  EXPECT_TRUE(sensitivity.ok());
  EXPECT_EQ(sensitivity.I32(0), 0);
  EXPECT_EQ(b.GetProperty(kMotionDetection).I32(0), 0);
  EXPECT_EQ(b.SetProperty(kMotionSensitivity, 300).status, "S_FALSE");
  EXPECT_EQ(b.GetProperty(kMotionSensitivity).status, "S_FALSE");
  EXPECT_EQ(a.GetProperty(kMotionSensitivity).I32(0), 0);
  EXPECT_EQ(b.SetProperty(kMotionDetection, 0).status, "S_FALSE");
  EXPECT_EQ(b.LastError(), protocol::error::kMotionNotArmed);
  EXPECT_EQ(a.GetProperty(kMotionDetection).I32(0), 1);

  // A size change settles again: one (1, 0), no level until the first measured frame.
  ASSERT_TRUE(a.SetVideoSize(640, 480).ok());
  MotionMessage m = NextMotion(a, preview);
  while (m.wparam == kLevel) m = NextMotion(a, preview);
  EXPECT_EQ(m, (MotionMessage{kSettling, 0}));
  EXPECT_EQ(NextMotion(a, preview), (MotionMessage{kStateChanged, 0}));
  EXPECT_EQ(Levels(a, preview, 5), std::vector<std::int64_t>(5, 0));

  // Switched off by its owner: the window hears of it, and nothing follows.
  ASSERT_TRUE(a.SetProperty(kMotionDetection, 0).ok());
  m = NextMotion(a, preview);
  while (m.wparam == kLevel) m = NextMotion(a, preview);
  EXPECT_EQ(m, (MotionMessage{kStateChanged, 0}));
  EXPECT_EQ(a.Wait(kMotion, preview, 300), "timeout");
  EXPECT_EQ(a.GetProperty(kMotionDetection).I32(0), 0);
  // With no detector running, the other client's sensitivity reads back.
  sensitivity = b.GetProperty(kMotionSensitivity);
  EXPECT_TRUE(sensitivity.ok());
  EXPECT_EQ(sensitivity.I32(0), 300);
}

// A moving square gives a few percent; the client's motion goes with it to a newly opened
// camera, where a flashing picture changes nearly every block.
TEST_F(MotionEndToEndTest, LevelsFollowTheSceneAndMotionFollowsTheArmingClient) {
  Sim({"add", "Flash Camera", "pid=0x0C09", "scene=flash"});
  Client a = Start();
  Client b = Start();
  const std::uint32_t preview = OpenWithPreview(a);
  ASSERT_TRUE(a.SetProperty(kMotionDetection, 1).ok());
  ExpectArmingSequence(a, preview);
  // The square (a sixth of the height) covers a few of the 300 blocks where it is and where the
  // reference had it.
  const std::vector<std::int64_t> moving = Levels(a, preview, 30);
  ASSERT_EQ(moving.size(), 30u);
  EXPECT_GT(*std::max_element(moving.begin(), moving.end()), 0);
  EXPECT_LE(*std::max_element(moving.begin(), moving.end()), 15);

  ASSERT_TRUE(b.Open(b.Record(1)).ok());
  ExpectArmingSequence(a, preview);
  EXPECT_EQ(a.GetProperty(kMotionDetection).I32(0), 1);
  EXPECT_EQ(b.GetProperty(kMotionDetection).I32(0), 0);
  // Black and white in turn: every frame that differs from the reference changes every block.
  const std::vector<std::int64_t> flashing = Levels(a, preview, 20);
  ASSERT_EQ(flashing.size(), 20u);
  EXPECT_EQ(*std::max_element(flashing.begin(), flashing.end()), 100);
}

}  // namespace
