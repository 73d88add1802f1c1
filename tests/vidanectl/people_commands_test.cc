// vidanectl's commands for people (list, watch, still, motion) against the real server.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dshow/formats.h"

#include "runtime/notify_clients.h"
#include "vidanectl/camera_commands.h"
#include "vidanectl/image_check.h"
#include "vidanectl/motion_command.h"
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

TEST(FormatMotionMessageTest, StatesByNameAndLevelsWithABar) {
  using vidane::vidanectl::FormatMotionMessage;
  EXPECT_EQ(FormatMotionMessage(2, 0, false), "on");
  EXPECT_EQ(FormatMotionMessage(1, 0, false), "settling");
  EXPECT_EQ(FormatMotionMessage(2, 0, true), "measuring");
  EXPECT_EQ(FormatMotionMessage(0, 0, true), "level 0   |                    |");
  EXPECT_EQ(FormatMotionMessage(0, 37, true), "level 37  |#######             |");
  EXPECT_EQ(FormatMotionMessage(0, 100, true), "level 100 |####################|");
  EXPECT_EQ(FormatMotionMessage(7, 1, true), "motion wparam=7 lparam=1");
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

// A still written by the server, opened by an independent reader: the size asked for (the
// client's default 320 x 240 without --size) and the simulated scene's colours in the corners,
// which the moving square never reaches.
TEST_F(PeopleCommandsTest, StillWritesABmpThatAnIndependentReaderOpens) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/identify"));
  struct Case {
    std::vector<std::string> size_args;
    int width, height;
  } cases[] = {
      {{}, 320, 240}, {{"--size", "640x480"}, 640, 480}, {{"--size", "160x120"}, 160, 120}};
  for (const Case& c : cases) {
    const std::string file = home_ + "/still-" + std::to_string(c.width) + ".bmp";
    std::vector<std::string> args{"still", file};
    args.insert(args.end(), c.size_args.begin(), c.size_args.end());
    Child still = Ctl(args);
    EXPECT_EQ(still.ReadLine(), "still written to " + file);
    EXPECT_EQ(WEXITSTATUS(still.Wait()), 0);
    const std::string expected_kind =
        "BMP3 " + std::to_string(c.width) + " " + std::to_string(c.height);
    EXPECT_EQ(IdentifyByImageMagick(file), expected_kind);
    EXPECT_EQ(std::filesystem::file_size(file),
              vidane::dshow::DibStride(c.width, 24) * static_cast<std::size_t>(c.height) + 54);
    for (auto [x, y] :
         {std::pair{0, 0}, {c.width - 1, 0}, {0, c.height - 1}, {c.width - 1, c.height - 1}}) {
      EXPECT_EQ(PixelByImageMagick(file, x, y), PixelOfScene(c.width, c.height, x, y))
          << file << " at " << x << "," << y;
    }
  }
}

TEST_F(PeopleCommandsTest, StillThatCannotBeTakenSaysWhyAndLeavesNoFile) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
  } cases[] = {
      // A size the camera does not offer.
      {{"still", home_ + "/odd.bmp", "--size", "100x100"}, home_ + "/odd.bmp"},
      // A folder that does not exist.
      {{"still", home_ + "/missing/s.bmp"}, home_ + "/missing/s.bmp"},
      // No camera at that index.
      {{"still", home_ + "/none.bmp", "--camera", "7"}, home_ + "/none.bmp"},
  };
  for (const Case& c : cases) {
    Child still = Ctl(c.args);
    EXPECT_EQ(still.ReadLine(), "<eof>") << c.file;
    EXPECT_EQ(WEXITSTATUS(still.Wait()), 1) << c.file;
    EXPECT_FALSE(std::filesystem::exists(c.file)) << c.file;
  }
}

TEST_F(PeopleCommandsTest, MotionPrintsTheStatesThenALevelPerFrame) {
  Child motion = Ctl({"motion", "--seconds", "4", "--sensitivity", "332"});
  EXPECT_EQ(motion.ReadLine(), "on");
  EXPECT_EQ(motion.ReadLine(), "settling");
  EXPECT_EQ(motion.ReadLine(), "measuring");
  int levels = 0;
  for (std::string line = motion.ReadLine(); line != "<eof>"; line = motion.ReadLine()) {
    ASSERT_EQ(line.rfind("level ", 0), 0u) << line;
    ++levels;
  }
  EXPECT_GT(levels, 0);
  EXPECT_EQ(WEXITSTATUS(motion.Wait()), 0);
}

TEST_F(PeopleCommandsTest, MotionWithoutACameraSaysWhy) {
  Child motion = Ctl({"motion", "--camera", "7", "--seconds", "1"});
  EXPECT_EQ(motion.ReadLine(), "<eof>");
  EXPECT_EQ(WEXITSTATUS(motion.Wait()), 1);
}

TEST_F(PeopleCommandsTest, UsageErrorsExitWithTwo) {
  for (std::vector<std::string> args : {std::vector<std::string>{"still"},
                                        {"still", "a.bmp", "--size", "12"},
                                        {"still", "a.bmp", "--camera", "x"},
                                        {"motion", "--seconds", "0"},
                                        {"motion", "--sensitivity", "many"},
                                        {"motion", "--sensitivity", "-2147483649"},
                                        {"motion", "extra"},
                                        {"list", "extra"},
                                        {"nonsense"}}) {
    Child c = Ctl(args);
    c.CloseInput();
    EXPECT_EQ(WEXITSTATUS(c.Wait()), 2) << args[0];
  }
}

}  // namespace
