// Stills through the real server and the real vidanectl, from the simulated camera: a BMP file
// (command 12 sub 0) and a BMP image in the client's buffer (sub 1), with a shutter sound set
// (sub 2) that the machine may or may not be able to play.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vidanectl/server_fixture.h"

namespace {

using namespace vidane::e2e;  // NOLINT: the fixture is this file's vocabulary

constexpr std::size_t kBmp320x240 = 230454;

// The StillBlock of command 12 as hex: the text at offset 4, 776 bytes in all.
std::string StillBlockHex(const std::string& text) {
  std::vector<std::uint8_t> block(776, 0);
  std::memcpy(block.data() + 4, text.data(), text.size());
  return Hex(block);
}

class StillEndToEndTest : public EndToEndTest {};

TEST_F(StillEndToEndTest, AStillIntoAFileAndIntoTheClientsBuffer) {
  Child c({ctl_, "session"});
  ASSERT_EQ(c.Ask("send 3 0").rfind("S_OK", 0), 0u);
  ASSERT_EQ(c.Ask("send 12 2 in=" + StillBlockHex(home_ + "/no-such-click.wav")).rfind("S_OK", 0),
            0u);

  const std::string path = home_ + "/still.bmp";
  const std::string to_file = c.Ask("send 12 0 in=" + StillBlockHex(path));
  ASSERT_EQ(to_file.rfind("S_OK", 0), 0u) << to_file;
  EXPECT_EQ(std::filesystem::file_size(path), kBmp320x240);

  const std::string to_buffer = c.Ask("send 12 1 size2=" + std::to_string(kBmp320x240));
  ASSERT_EQ(to_buffer.rfind("S_OK", 0), 0u) << to_buffer.substr(0, 80);
  const std::size_t at = to_buffer.find("out2=");
  ASSERT_NE(at, std::string::npos);
  const std::string image = to_buffer.substr(at + 5);
  EXPECT_EQ(image.size(), 2 * kBmp320x240);
  // "BM", the file size, two reserved words, the pixel offset 54, a 40-byte header of 320 x 240.
  std::string header = "424D" + LittleEndianHex(kBmp320x240) + "00000000" + LittleEndianHex(54) +
                       LittleEndianHex(40) + LittleEndianHex(320) + LittleEndianHex(240);
  for (char& ch : header) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(image.substr(0, header.size()), header);

  // A buffer one byte short gets nothing.
  const std::string too_small = c.Ask("send 12 1 size2=" + std::to_string(kBmp320x240 - 1));
  EXPECT_EQ(too_small.rfind("S_FALSE", 0), 0u) << too_small.substr(0, 80);
  c.CloseInput();
  EXPECT_EQ(c.Wait(), 0);
}

// A relative file path is the client's: the still lands in the client's working folder, not in
// that of the client that happened to start the server. The server works in its state folder.
TEST_F(StillEndToEndTest, ARelativeStillPathIsTakenInTheClientsFolder) {
  const std::string starter_dir = home_ + "/starter", client_dir = home_ + "/client";
  for (const std::string& dir : {starter_dir, client_dir}) {
    std::filesystem::create_directories(dir + "/shots");
  }
  Child starter({ctl_, "session"}, starter_dir);
  ASSERT_EQ(starter.Ask("query 13 0 size2=4").rfind("S_OK", 0), 0u);
  Child c({ctl_, "session"}, client_dir);
  ASSERT_EQ(c.Ask("send 3 0").rfind("S_OK", 0), 0u);
  const std::string to_file = c.Ask("send 12 0 in=" + StillBlockHex("shots/still.bmp"));
  EXPECT_EQ(to_file.rfind("S_OK", 0), 0u) << to_file;
  EXPECT_TRUE(std::filesystem::exists(client_dir + "/shots/still.bmp"));
  EXPECT_FALSE(std::filesystem::exists(starter_dir + "/shots/still.bmp"));

  // The server works in its state folder.
  const pid_t server = ServerPid();
  ASSERT_NE(server, -1);
  std::error_code ec;
  const std::string server_cwd =
      std::filesystem::read_symlink("/proc/" + std::to_string(server) + "/cwd", ec).string();
  EXPECT_EQ(server_cwd, std::filesystem::canonical(home_).string());
}

}  // namespace
