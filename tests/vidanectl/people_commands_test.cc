// vidanectl's commands for people (list, watch, still) against the real server.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "runtime/notify_clients.h"
#include "vidanectl/camera_commands.h"
#include "vidanectl/notification_names.h"
#include "vidanectl/server_fixture.h"

namespace {

using namespace vidane::e2e;  // NOLINT: the fixture is this file's vocabulary
namespace notify = vidane::runtime::notify;
namespace targeted = vidane::runtime::targeted;
using vidane::vidanectl::NotificationName;

TEST(NotificationNamesTest, EveryMessageTheServerPostsHasAName) {
  for (std::uint32_t message :
       {notify::kCamerasChanged, notify::kRecordingStarted, notify::kRecordingEnded,
        notify::kButtonPressed, notify::kCameraOpened, notify::kCameraOpenFailed,
        notify::kPowerState, notify::kVideoButton, notify::kCameraGone, notify::kVideoSignal,
        notify::kPowerEvent, notify::kGraphRestarted, targeted::kMotion,
        targeted::kRecordingFinished, targeted::kSharedSizeChanged, targeted::kRecorderProgress,
        targeted::kAudioLevel}) {
    EXPECT_NE(NotificationName(message), "unknown") << message;
  }
  EXPECT_EQ(NotificationName(1555), "cameras-changed");
  EXPECT_EQ(NotificationName(1), "unknown");
}

TEST(ParseSizeTest, AcceptsWidthByHeightInRange) {
  using vidane::vidanectl::ParseSize;
  EXPECT_EQ(ParseSize("320x240"), std::make_pair(320, 240));
  for (const char* bad : {"", "320", "x240", "320x", "0x240", "320x0", "9000x10", "axb", "-1x5"}) {
    EXPECT_FALSE(ParseSize(bad)) << bad;
  }
}

class PeopleCommandsTest : public EndToEndTest {
 protected:
  Child Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), ctl_);
    return Child(std::move(args));
  }
};

TEST_F(PeopleCommandsTest, ListShowsTheSimulatedCamera) {
  Child list = Ctl({"list"});
  EXPECT_EQ(list.ReadLine(), "0  Vidane Simulated Camera  family=11  pid=0x0C0B  available");
  EXPECT_EQ(list.ReadLine(), "<eof>");
  EXPECT_EQ(WEXITSTATUS(list.Wait()), 0);
}

TEST_F(PeopleCommandsTest, WatchPrintsNotificationsByNameUntilInterrupted) {
  Child watch = Ctl({"watch"});
  EXPECT_EQ(watch.ReadLine().rfind("watching window 0x", 0), 0u);
  Child s = Session();
  EXPECT_EQ(s.Ask("send 25 0"), "S_OK out2=");
  EXPECT_EQ(watch.ReadLine(), "1555 cameras-changed wparam=0 lparam=0");
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.ReadLine(), "<eof>");
  const int status = watch.Wait();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  s.CloseInput();
  s.Wait();
}

TEST_F(PeopleCommandsTest, UsageErrorsExitWithTwo) {
  for (std::vector<std::string> args : {std::vector<std::string>{"still"},
                                        {"still", "a.bmp", "--size", "12"},
                                        {"still", "a.bmp", "--camera", "x"},
                                        {"list", "extra"},
                                        {"nonsense"}}) {
    Child c = Ctl(args);
    c.CloseInput();
    EXPECT_EQ(WEXITSTATUS(c.Wait()), 2) << args[0];
  }
}

}  // namespace
