/*
 * Checks that OpenLogFile appends to a log, keeps it private to its owner and moves it to a ".1"
 * name once it has grown past a limit. The fixture gives each test a fresh folder, and Append
 * opens, writes and closes once per call, so each call goes through the size check again.
 */
#include "platform/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vidane::platform {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/vidane-log-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/server.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The limit is compared with the size found on opening, before `text` is added, so a file may
  // end up larger than `rotate_bytes`.
  void Append(const std::string& text, std::uint64_t rotate_bytes) {
    auto fd = OpenLogFile(path_, rotate_bytes);
    ASSERT_TRUE(fd.ok()) << fd.error().message;
    ASSERT_EQ(::write(*fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(*fd);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(LogFileTest, AppendsToAPrivateFileAndMovesALargeOneAside) {
  Append("first\n", 16);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Append("second\n", 16);
  EXPECT_EQ(Contents(path_), "first\nsecond\n");  // 13 bytes: not past the limit yet

  Append("third\n", 16);  // 13 bytes: still kept
  EXPECT_EQ(Contents(path_), "first\nsecond\nthird\n");
  Append("fourth\n", 16);  // 19 bytes: moved aside first
  EXPECT_EQ(Contents(path_ + ".1"), "first\nsecond\nthird\n");
  EXPECT_EQ(Contents(path_), "fourth\n");

  // The next rotation replaces the older file, so two files at most.
  Append(std::string(20, 'x') + "\n", 16);
  Append("last\n", 16);
  // The file held 7 + 21 = 28 bytes, over 16, when "last" was opened.
  EXPECT_EQ(Contents(path_ + ".1"), "fourth\n" + std::string(20, 'x') + "\n");
  EXPECT_EQ(Contents(path_), "last\n");
}

TEST_F(LogFileTest, AFolderThatIsMissingIsAnErrorNamingThePath) {
  auto fd = OpenLogFile(dir_ + "/missing/server.log");
  ASSERT_FALSE(fd.ok());
  EXPECT_NE(fd.error().message.find(dir_ + "/missing/server.log"), std::string::npos);
}

}  // namespace
}  // namespace vidane::platform
