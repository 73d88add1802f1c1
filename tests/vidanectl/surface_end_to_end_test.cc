// Window surfaces through the real server and the real vidanectl session.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vidanectl/server_fixture.h"

namespace {

using namespace vidane::e2e;  // NOLINT: the fixture is this file's vocabulary

// What ImageMagick's identify says of `path` ("" when it cannot read it).
std::string Identify(const std::string& path) {
  const std::string command = "/usr/bin/identify -format '%m %wx%h %[channels] %k' " + path;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return std::string(buf, n);
}

TEST_F(EndToEndTest, ASessionWritesAWindowsSurfaceAsABitmap) {
  Child s = Session();
  const std::uint32_t w = HandleOf(s.Ask("window size=16x8"));
  ASSERT_NE(w, 0u);
  const std::string handle = std::to_string(w);
  const std::string bmp = home_ + "/surface.bmp";
  EXPECT_EQ(s.Ask("surface " + handle + " " + bmp), "ok");
  // A new surface is black, and nothing was drawn into it.
  EXPECT_EQ(Identify(bmp), "BMP3 16x8 srgb 1");  // the 40-byte header kind
  EXPECT_EQ(s.Ask("picture " + handle + " timeout=20"), "timeout");

  EXPECT_EQ(s.Ask("window-set " + handle + " size=0x0"), "ok");
  EXPECT_EQ(s.Ask("surface " + handle + " " + bmp).rfind("error: line 5: ", 0), 0u);
  EXPECT_EQ(s.Ask("window size=4097x1").rfind("error: line 6: ", 0), 0u);
  EXPECT_EQ(s.Ask("release"), "ok");
  s.CloseInput();
  const int status = s.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The server draws the camera's preview into a session's window; the session saves it.
TEST_F(EndToEndTest, APreviewDrawnByTheServerCanBeSavedAsABitmap) {
  Child s = Session();
  const std::uint32_t w = HandleOf(s.Ask("window size=160x120"));
  ASSERT_NE(w, 0u);
  const std::string handle = std::to_string(w);
  EXPECT_EQ(s.Ask("send 3 0"), "S_OK out2=");  // the first camera
  // Command 10: size 32, the number 7, window, rectangle (0, 0)-(160, 120), visible.
  const std::string block = LittleEndianHex(32) + LittleEndianHex(7) + LittleEndianHex(w) +
                            LittleEndianHex(0) + LittleEndianHex(0) + LittleEndianHex(160) +
                            LittleEndianHex(120) + LittleEndianHex(1);
  EXPECT_EQ(s.Ask("send 10 0 in=" + block), "S_FALSE out2=");
  ASSERT_EQ(s.Ask("picture " + handle + " timeout=10000"), "picture");
  const std::string bmp = home_ + "/preview.bmp";
  EXPECT_EQ(s.Ask("surface " + handle + " " + bmp), "ok");
  const std::string identified = Identify(bmp);
  ASSERT_EQ(identified.rfind("BMP3 160x120 srgb ", 0), 0u) << identified;
  EXPECT_GT(std::stoi(identified.substr(18)), 1) << identified;  // more colours than black
  EXPECT_EQ(s.Ask("send 4 0"), "S_OK out2=");
  EXPECT_EQ(s.Ask("release"), "ok");
  s.CloseInput();
  EXPECT_EQ(s.Wait(), 0);
}

}  // namespace
