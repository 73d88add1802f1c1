// Stills through the camera's own still pin (command 12 sub 4) through the real server, each BMP
// opened by an independent reader (ImageMagick).
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vidane/protocol.h"
#include "vidanectl/camera_session.h"
#include "vidanectl/image_check.h"

namespace vidane::e2e {
namespace {

namespace p = vidane::protocol;

Bytes StillBlock(const std::string& name, std::uint32_t mapping_size) {
  Bytes b(sizeof(p::StillBlock), 0);
  std::memcpy(b.data() + offsetof(p::StillBlock, path), name.data(), name.size());
  Put32(&b, offsetof(p::StillBlock, mapping_size), static_cast<std::int32_t>(mapping_size));
  return b;
}

Bytes StillSizeBlock(std::int32_t width, std::int32_t height) {
  Bytes b(sizeof(p::StillSizeBlock), 0);
  Put32(&b, offsetof(p::StillSizeBlock, size), sizeof(p::StillSizeBlock));
  Put32(&b, offsetof(p::StillSizeBlock, width), width);
  Put32(&b, offsetof(p::StillSizeBlock, height), height);
  Put32(&b, offsetof(p::StillSizeBlock, bits_per_pixel), 24);
  return b;
}

std::size_t BmpBytes(int width, int height) {
  return 54 + dshow::DibStride(width, 24) * static_cast<std::size_t>(height);
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class StillPinTest : public CameraEndToEndTest {
 protected:
  // Only this camera is plugged in when the server starts.
  void OnlyCamera(std::vector<std::string> options) {
    Sim({"forget", kDefaultCamera});
    options.insert(options.begin(), {"add", "Pin Cam", "pid=0x0C0B"});
    Sim(options);
  }

  std::string BlockName(const std::string& what) {
    return "still-pin-" + std::to_string(::getpid()) + "-" + what;
  }

  // A hardware still at the client's still size into a fresh shared-memory block of `bytes`,
  // saved to a file: the command's status.
  std::string Shoot(Client& c, const std::string& what, std::size_t bytes, std::string* file) {
    const std::string name = BlockName(what);
    EXPECT_EQ(c.child().Ask("mapping " + name + " " + std::to_string(bytes)), "ok");
    const Answer a = c.Send(p::command::kStill, p::still::kHardwareToMapping,
                            Own(StillBlock(name, static_cast<std::uint32_t>(bytes))));
    *file = home_ + "/" + what + ".bmp";
    EXPECT_EQ(c.child().Ask("mapping-save " + name + " " + *file), "ok");
    return a.status;
  }

  void ExpectScene(const std::string& file, int width, int height) {
    EXPECT_EQ(IdentifyByImageMagick(file),
              "BMP3 " + std::to_string(width) + " " + std::to_string(height));
    for (auto [x, y] :
         {std::pair{0, 0}, {width - 1, 0}, {0, height - 1}, {width - 1, height - 1}}) {
      EXPECT_EQ(PixelByImageMagick(file, x, y), PixelOfScene(width, height, x, y))
          << file << " at " << x << "," << y;
    }
  }

  const Bytes* Own(Bytes b) {
    held_ = std::move(b);
    return &held_;
  }
  Bytes held_;
};

TEST_F(StillPinTest, StillsAtEveryStillSizeComeThroughThePin) {
  OnlyCamera({"stills=1280x960,1280x1024,2592x1944"});
  Client c = Start();
  ASSERT_TRUE(c.OpenFirst().ok());
  struct Case {
    int width, height;
  } cases[] = {{320, 240}, {1280, 960}, {1280, 1024}, {2592, 1944}, {640, 480}};
  for (const Case& size : cases) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const Bytes block = StillSizeBlock(size.width, size.height);
    EXPECT_EQ(c.Query(p::query::kStillSize, p::still_size::kIsSupported, 0, &block).status, "S_OK");
    ASSERT_TRUE(c.Send(p::command::kStillSize, p::still_size::kSet, &block).ok());
    EXPECT_EQ(c.StillSize(), std::make_pair(size.width, size.height));
    if (size.width > 640) {
      EXPECT_EQ(c.VideoSize(), std::make_pair(640, 480));
    }
    std::string file;
    const std::string what = std::to_string(size.width) + "x" + std::to_string(size.height);
    ASSERT_EQ(Shoot(c, what, BmpBytes(size.width, size.height), &file), "S_OK");
    ExpectScene(file, size.width, size.height);
  }
  // A size the pin does not offer.
  const Bytes odd = StillSizeBlock(1000, 700);
  EXPECT_EQ(c.Query(p::query::kStillSize, p::still_size::kIsSupported, 0, &odd).status, "S_FALSE");
  c.child().CloseInput();
  EXPECT_EQ(c.child().Wait(), 0);
}

TEST_F(StillPinTest, ACameraWithoutAStillPinTakesTheStillFromTheVideo) {
  OnlyCamera({"pins=capture,preview"});
  Client c = Start();
  ASSERT_TRUE(c.OpenFirst().ok());
  const Bytes block = StillSizeBlock(320, 240);
  EXPECT_EQ(c.Query(p::query::kStillSize, p::still_size::kIsSupported, 0, &block).status,
            "S_FALSE");
  std::string file;
  ASSERT_EQ(Shoot(c, "video", BmpBytes(320, 240), &file), "S_OK");
  ExpectScene(file, 320, 240);
  c.child().CloseInput();
  EXPECT_EQ(c.child().Wait(), 0);
}

TEST_F(StillPinTest, ARefusedTriggerFailsAndWritesNoPicture) {
  OnlyCamera({"trigger=fail"});
  Client c = Start();
  ASSERT_TRUE(c.OpenFirst().ok());
  std::string file;
  EXPECT_EQ(Shoot(c, "refused", BmpBytes(320, 240), &file), "S_FALSE");
  // The file header may be there; not one byte of the picture's rows is.
  const std::vector<std::uint8_t> bytes = ReadFile(file);
  ASSERT_EQ(bytes.size(), BmpBytes(320, 240));
  EXPECT_TRUE(std::all_of(bytes.begin() + 54, bytes.end(), [](std::uint8_t b) { return b == 0; }));
  // The camera goes on working: the still from the video is still there.
  EXPECT_TRUE(c.Send(p::command::kStill, p::still::kToMapping,
                     Own(StillBlock(BlockName("refused"), BmpBytes(320, 240))))
                  .ok());
  c.child().CloseInput();
  EXPECT_EQ(c.child().Wait(), 0);
}

// The picture comes only after the server stopped waiting for it: the still fails at the end of
// its bounded wait, and the late frame is written nowhere.
TEST_F(StillPinTest, APictureArrivingAfterTheWaitFailsTheStillAndIsWrittenNowhere) {
  OnlyCamera({"trigger=late"});
  Client c = Start();
  ASSERT_TRUE(c.OpenFirst().ok());
  const std::string name = BlockName("late");
  const std::size_t bytes = BmpBytes(320, 240);
  ASSERT_EQ(c.child().Ask("mapping " + name + " " + std::to_string(bytes)), "ok");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Send(p::command::kStill, p::still::kHardwareToMapping,
                   Own(StillBlock(name, static_cast<std::uint32_t>(bytes))))
                .status,
            "S_FALSE");
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, std::chrono::milliseconds(12000));
  EXPECT_LT(waited, std::chrono::seconds(30));

  // The picture the trigger's withdrawal let go reaches the still pin's sink...
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (PinLine(Stream("Pin Cam"), "still").find("pictures=1") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(PinLine(Stream("Pin Cam"), "still").find("pictures=1"), std::string::npos)
      << Stream("Pin Cam");
  // ... and not one byte of it reached the client's block.
  const std::string file = home_ + "/late.bmp";
  ASSERT_EQ(c.child().Ask("mapping-save " + name + " " + file), "ok");
  const std::vector<std::uint8_t> saved = ReadFile(file);
  ASSERT_EQ(saved.size(), bytes);
  EXPECT_TRUE(std::all_of(saved.begin() + 54, saved.end(), [](std::uint8_t b) { return b == 0; }));
  // The camera goes on working: the still from the video is still there.
  EXPECT_TRUE(c.Send(p::command::kStill, p::still::kToMapping,
                     Own(StillBlock(name, static_cast<std::uint32_t>(bytes))))
                  .ok());
  c.child().CloseInput();
  EXPECT_EQ(c.child().Wait(), 0);
}

}  // namespace
}  // namespace vidane::e2e
