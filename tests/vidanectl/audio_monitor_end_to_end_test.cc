// The audio monitor (command and query 28) through the real server on the simulated driver: a
// family-14 camera's switch and state, the camera a client without one of its own reaches, the
// graph restart its clients hear, and cameras of other families left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vidane/protocol.h"
#include "vidanectl/camera_session.h"

namespace vidane::e2e {
namespace {

namespace p = vidane::protocol;

class AudioMonitorTest : public CameraEndToEndTest {
 protected:
  static Answer Switch(Client& c, bool on) {
    return c.Send(p::command::kAudioMonitor, on ? p::audio_monitor::kOn : p::audio_monitor::kOff);
  }
  static Answer State(Client& c) {
    return c.Query(p::query::kAudioMonitor, p::audio_monitor::kState, 4);
  }
  // A preview window of `c` that shows pictures.
  static std::uint32_t Preview(Client& c) {
    const std::uint32_t window = c.SurfaceWindow(320, 240);
    const Bytes placement = WindowBlock(window, 0, 0, 320, 240);
    c.Send(10, 0, &placement);
    return window;
  }
};

TEST_F(AudioMonitorTest, AFamily14CameraSwitchesForItsOwnClientAndForOthers) {
  Sim({"forget", kDefaultCamera});
  Sim({"add", "Audio Cam", "pid=0x0C0E"});
  Client owner = Start();
  Client other = Start();
  // Nobody has a camera yet.
  EXPECT_EQ(State(other).status, "S_FALSE");
  EXPECT_EQ(Switch(other, true).status, "S_FALSE");

  const std::uint32_t events = Listen(owner);
  ASSERT_TRUE(owner.OpenFirst().ok());
  const std::uint32_t preview = Preview(owner);
  ASSERT_TRUE(owner.Picture(preview));
  EXPECT_EQ(Drain(owner, events), std::vector<std::uint32_t>{kCameraOpened});
  Answer state = State(other);
  ASSERT_TRUE(state.ok()) << state.line;
  EXPECT_EQ(state.I32(0), 0);

  // On through the owner's camera: the graph restarts and the clients hear of it (from the
  // device-change window, so after the command's answer).
  EXPECT_EQ(Switch(owner, true).status, "S_OK");
  EXPECT_EQ(State(owner).I32(0), 1);
  EXPECT_EQ(State(other).I32(0), 1);  // the first client with a camera
  EXPECT_EQ(owner.Wait(p::notify::kGraphRestarted, events).rfind("message ", 0), 0u);
  EXPECT_TRUE(owner.Picture(preview));
  // Asked again: nothing changes.
  EXPECT_EQ(Switch(owner, true).status, "S_OK");
  EXPECT_EQ(Drain(owner, events), std::vector<std::uint32_t>{});

  // Off from a client without a camera reaches the owner's; the path goes and the switch
  // reports that no tee is left (1).
  EXPECT_EQ(Switch(other, false).status, "S_FALSE");
  EXPECT_EQ(State(owner).I32(0), 0);
  EXPECT_EQ(owner.Wait(p::notify::kGraphRestarted, events).rfind("message ", 0), 0u);
  EXPECT_TRUE(owner.Picture(preview));
  EXPECT_EQ(Switch(owner, false).status, "S_OK");  // already off

  // The state a client asked for comes back with the next open.
  EXPECT_EQ(Switch(owner, true).status, "S_OK");
  ASSERT_TRUE(owner.Close().ok());
  ASSERT_TRUE(owner.OpenFirst().ok());
  EXPECT_EQ(State(other).I32(0), 1);
  for (Client* c : {&owner, &other}) {
    c->child().CloseInput();
    EXPECT_EQ(c->child().Wait(), 0);
  }
}

TEST_F(AudioMonitorTest, CamerasOfOtherFamiliesAreLeftAlone) {
  Client c = Start();
  const std::uint32_t events = Listen(c);
  ASSERT_TRUE(c.OpenFirst().ok());
  EXPECT_EQ(Drain(c, events), std::vector<std::uint32_t>{kCameraOpened});
  for (bool on : {true, false}) {
    EXPECT_EQ(Switch(c, on).status, "S_OK");
    const Answer state = State(c);
    ASSERT_TRUE(state.ok()) << state.line;
    EXPECT_EQ(state.I32(0), 0);
  }
  EXPECT_EQ(Drain(c, events), std::vector<std::uint32_t>{});
  c.child().CloseInput();
  EXPECT_EQ(c.child().Wait(), 0);
}

}  // namespace
}  // namespace vidane::e2e
