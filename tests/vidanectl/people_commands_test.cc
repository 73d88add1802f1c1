// vidanectl's commands for people (list, watch, still) against the real server.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dshow/formats.h"

#include "vidanectl/camera_commands.h"
#include "vidanectl/image_check.h"
#include "vidanectl/server_fixture.h"

namespace {

using namespace vidane::e2e;  // NOLINT: the fixture is this file's vocabulary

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
