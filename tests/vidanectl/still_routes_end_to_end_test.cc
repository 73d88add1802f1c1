// Stills by every route of command 12 and the live picture in a window surface, through the real
// server and vidanectl, each picture opened by an independent reader (ImageMagick).
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "vidanectl/image_check.h"
#include "vidanectl/server_fixture.h"

namespace {

using namespace vidane::e2e;  // NOLINT: the fixture is this file's vocabulary

constexpr int kWidth = 320, kHeight = 240;  // the client's video size until it sets another
constexpr std::size_t kBmpBytes = 230454;   // 960-byte rows x 240 + 54

// The StillBlock of command 12: the text at offset 4, the mapping's size at 772, 776 bytes.
std::string StillBlock(const std::string& text, std::uint32_t mapping_size = 0) {
  std::vector<std::uint8_t> block(776, 0);
  std::memcpy(block.data() + 4, text.data(), text.size());
  for (int i = 0; i < 4; ++i) block[772 + i] = static_cast<std::uint8_t>(mapping_size >> (8 * i));
  return Hex(block);
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Block names are per process: tests of several programs run at once.
std::string BlockName(const std::string& what) {
  return "still-routes-" + std::to_string(::getpid()) + "-" + what;
}

class StillRoutesTest : public EndToEndTest {
 protected:
  void ExpectSceneBitmap(const std::string& file) {
    EXPECT_EQ(IdentifyByImageMagick(file), "BMP3 320 240") << file;
    for (auto [x, y] :
         {std::pair{0, 0}, {kWidth - 1, 0}, {0, kHeight - 1}, {kWidth - 1, kHeight - 1}}) {
      EXPECT_EQ(PixelByImageMagick(file, x, y), PixelOfScene(kWidth, kHeight, x, y))
          << file << " at " << x << "," << y;
    }
  }
};

TEST_F(StillRoutesTest, EveryRouteOfCommand12GivesABitmapAnImageReaderOpens) {
  Child s = Session();
  ASSERT_EQ(s.Ask("send 3 0"), "S_OK out2=");

  // Sub 0: a BMP file written by the server.
  const std::string file0 = home_ + "/sub0.bmp";
  EXPECT_EQ(s.Ask("send 12 0 in=" + StillBlock(file0)), "S_OK out2=");
  ExpectSceneBitmap(file0);

  // Sub 1: the BMP image in the client's buffer.
  const std::vector<std::uint8_t> image =
      Out2Bytes(s.Ask("send 12 1 size2=" + std::to_string(kBmpBytes)));
  ASSERT_EQ(image.size(), kBmpBytes);
  const std::string file1 = home_ + "/sub1.bmp";
  std::ofstream(file1, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  ExpectSceneBitmap(file1);

  // Subs 3 and 4: into shared memory the client named; sub 4 through the camera's still pin. A
  // block larger than the image is fine.
  for (int sub : {3, 4}) {
    const std::string name = BlockName(std::to_string(sub));
    const std::size_t size = sub == 3 ? kBmpBytes : kBmpBytes + 4096;
    ASSERT_EQ(s.Ask("mapping " + name + " " + std::to_string(size)), "ok");
    EXPECT_EQ(s.Ask("send 12 " + std::to_string(sub) +
                    " in=" + StillBlock(name, static_cast<std::uint32_t>(size))),
              "S_OK out2=")
        << sub;
    const std::string file = home_ + "/sub" + std::to_string(sub) + ".bmp";
    ASSERT_EQ(s.Ask("mapping-save " + name + " " + file + " bytes=" + std::to_string(kBmpBytes)),
              "ok");
    ExpectSceneBitmap(file);
  }
  s.CloseInput();
  EXPECT_EQ(s.Wait(), 0);
}

TEST_F(StillRoutesTest, SharedMemoryThatCannotHoldTheImageIsRefusedUntouched) {
  Child s = Session();
  ASSERT_EQ(s.Ask("send 3 0"), "S_OK out2=");
  // No block of that name.
  EXPECT_EQ(s.Ask("send 12 3 in=" + StillBlock(BlockName("missing"), kBmpBytes)), "S_FALSE out2=");
  EXPECT_EQ(s.Ask("send 12 4 in=" + StillBlock(BlockName("missing"), kBmpBytes)), "S_FALSE out2=");
  // A block one byte short, and a large block declared one byte short.
  const std::string small = BlockName("small"), large = BlockName("large");
  ASSERT_EQ(s.Ask("mapping " + small + " " + std::to_string(kBmpBytes - 1)), "ok");
  ASSERT_EQ(s.Ask("mapping " + large + " " + std::to_string(2 * kBmpBytes)), "ok");
  struct {
    std::string name;
    std::uint32_t declared;
  } cases[] = {{small, kBmpBytes}, {large, kBmpBytes - 1}};
  for (const auto& c : cases) {
    for (int sub : {3, 4}) {
      EXPECT_EQ(s.Ask("send 12 " + std::to_string(sub) + " in=" + StillBlock(c.name, c.declared)),
                "S_FALSE out2=")
          << c.name << " sub " << sub;
    }
    const std::string dump = home_ + "/" + c.name + ".bin";
    ASSERT_EQ(s.Ask("mapping-save " + c.name + " " + dump), "ok");
    const std::vector<std::uint8_t> bytes = ReadFile(dump);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(bytes.size()))
        << c.name << ": nothing may be written";
  }
  s.CloseInput();
  EXPECT_EQ(s.Wait(), 0);
}

// Where the scene's white square starts in the middle row of a surface saved as a BMP file
// (bottom-up, 3 bytes a pixel); nothing when the row holds no white.
std::optional<int> SquareLeft(const std::string& file) {
  const std::vector<std::uint8_t> bmp = ReadFile(file);
  if (bmp.size() < 54 + kBmpBytes - 54) return std::nullopt;
  const std::size_t stride = 960;
  const std::uint8_t* row = bmp.data() + 54 + static_cast<std::size_t>(kHeight / 2) * stride;
  for (int x = 0; x < kWidth; ++x) {
    const std::uint8_t* p = row + 3 * x;
    if (p[0] > 240 && p[1] > 240 && p[2] > 240) return x;
  }
  return std::nullopt;
}

TEST_F(StillRoutesTest, AClientWindowShowsTheMovingScene) {
  Child s = Session();
  ASSERT_EQ(s.Ask("send 3 0"), "S_OK out2=");
  const std::uint32_t w = HandleOf(s.Ask("window size=320x240"));
  const std::string handle = std::to_string(w);
  // Command 10: the window shows the camera in (0, 0)-(320, 240); the command answers S_FALSE.
  std::vector<std::uint8_t> block(32, 0);
  const std::uint32_t fields[] = {32, 7, w, 0, 0, 320, 240, 1};
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) block[4 * i + b] = static_cast<std::uint8_t>(fields[i] >> (8 * b));
  }
  EXPECT_EQ(s.Ask("send 10 0 in=" + Hex(block)), "S_FALSE out2=");

  std::vector<std::optional<int>> lefts;
  for (int shot = 0; shot < 2; ++shot) {
    ASSERT_EQ(s.Ask("picture " + handle + " timeout=5000"), "picture");
    const std::string file = home_ + "/window" + std::to_string(shot) + ".bmp";
    ASSERT_EQ(s.Ask("surface " + handle + " " + file), "ok");
    ExpectSceneBitmap(file);
    lefts.push_back(SquareLeft(file));
    ASSERT_TRUE(lefts.back()) << file << ": no square in the middle row";
    ASSERT_EQ(s.Ask("sleep 300"), "ok");
  }
  EXPECT_NE(*lefts[0], *lefts[1]) << "the square did not move between two pictures";
  s.CloseInput();
  EXPECT_EQ(s.Wait(), 0);
}

}  // namespace
