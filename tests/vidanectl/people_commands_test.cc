// vidanectl's commands for people (list, watch, still, motion) against the real server.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sqlite3.h>
#include <thread>
#include <string>
#include <vector>

#include "dshow/formats.h"
#include "platform/registry_store.h"

#include "vidanectl/camera_commands.h"
#include "vidanectl/image_check.h"
#include "vidanectl/motion_command.h"
#include "vidanectl/server_fixture.h"

namespace {

using namespace vidane::e2e;  // NOLINT: the fixture is this file's vocabulary
using vidane::platform::RegistryStore;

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
  EXPECT_EQ(list.ReadLine(),
            "0  Vidane Simulated Camera  family=11  pid=0x0C0B  available  driver=sim");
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

// A damaged registry store (the camera set and preferences the user had are in it): the program
// that opens it first keeps it aside under a dated name and starts a fresh store, and the next
// `vidanectl list` says where the old one went, once. The server does so when it starts (and
// registers itself in the fresh store, so that clients still find it); registering does too.
TEST_F(PeopleCommandsTest, ADamagedRegistryStoreIsKeptAsideAndAFreshOneStarted) {
  namespace fs = std::filesystem;
  const std::string store = home_ + "/registry.db";
  auto read = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto write = [](const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  // vidanectl list: its standard output, and its standard error in *errors.
  auto list = [&](std::string* errors) {
    const std::string err_file = home_ + "/list.err";
    const std::string out = Output(ctl_ + " list 2>" + err_file);
    *errors = read(err_file);
    return out;
  };
  auto kept_files = [&] {
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(home_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("registry.db.damaged-", 0) == 0 && name.find("-wal") == std::string::npos &&
          name.find("-shm") == std::string::npos) {
        kept.push_back(e.path().string());
      }
    }
    return kept;
  };
  struct Case {
    const char* damage;
    bool by_registration;  // else by the server, started by hand
  } cases[] = {{"flipped", false}, {"truncated", false}, {"dropped", false}, {"flipped", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.damage) + (c.by_registration ? " registering" : " serving"));
    ASSERT_TRUE(WaitForServerExit(std::chrono::seconds(15)));
    // A camera of the user's own, in the store.
    ASSERT_EQ(RunToEnd({ctl_, "sim", "add", "Own Cam", "pid=0x0C04"}), 0);
    std::string bytes = read(store);
    ASSERT_GT(bytes.size(), 4096u);
    if (std::string(c.damage) == "flipped") {
      for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0xFF);
      write(store, bytes);
    } else if (std::string(c.damage) == "truncated") {
      bytes.resize(bytes.size() / 2);
      write(store, bytes);
    } else {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "DROP TABLE vals", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      bytes = read(store);
    }

    if (c.by_registration) {
      ASSERT_EQ(RunToEnd({server_, "-RegServer"}), 0);
    } else {
      Child server({server_});
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!fs::exists(SocketPath()) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(fs::exists(SocketPath()));
      std::string errors;
      EXPECT_NE(list(&errors).find("Vidane Simulated Camera"), std::string::npos);
      const std::vector<std::string> kept = kept_files();
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(read(kept[0]), bytes);  // the evidence, untouched
      EXPECT_NE(errors.find("damaged"), std::string::npos) << errors;
      EXPECT_NE(errors.find(kept[0]), std::string::npos) << errors;
      ASSERT_TRUE(WaitForServerEnd(std::chrono::seconds(10)));
      server.Wait();
    }
    const std::vector<std::string> kept = kept_files();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read(kept[0]), bytes);
    // The fresh store has the registration: a client starts the server as before. The notice
    // comes once; the user's camera went with the old store.
    std::string errors;
    const std::string cameras = list(&errors);
    EXPECT_EQ(cameras,
              "0  Vidane Simulated Camera  family=11  pid=0x0C0B  available  driver=sim\n");
    if (c.by_registration) {
      EXPECT_NE(errors.find(kept[0]), std::string::npos) << errors;
    } else {
      EXPECT_EQ(errors, "");
    }
    ASSERT_TRUE(WaitForServerExit(std::chrono::seconds(15)));
    list(&errors);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(RegistryStore::CheckIntegrity(store).ok(), true);
    fs::remove(kept[0]);
    fs::remove(kept[0] + "-wal");
    fs::remove(kept[0] + "-shm");
  }
}

}  // namespace
