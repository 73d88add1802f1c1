// The camera's still pin on the simulated driver: the path's setup, the still sizes, pictures
// through the trigger, and the failures a caller must survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "device/camera_device.h"
#include "device/camera_rig.h"
#include "drivers/sim_camera_device.h"
#include "drivers/sim_camera_filter.h"

namespace vidane::device {
namespace {

constexpr std::uint8_t kUntouched = 0xA5;

class StillPinTest : public testing::CameraRig {
 protected:
  StillPinTest() {
    config_.name = testing::kFakeCameraName;
    config_.product_id = 0x0C0B;
    config_.formats = {{320, 240, dshow::BI_RGB, drivers::kDefaultFrameInterval},
                       {640, 480, dshow::BI_RGB, drivers::kDefaultFrameInterval}};
    config_.still_sizes = {{175, 131, dshow::BI_RGB, drivers::kDefaultFrameInterval},
                           {1280, 960, dshow::BI_RGB, drivers::kDefaultFrameInterval},
                           {1280, 1024, dshow::BI_RGB, drivers::kDefaultFrameInterval}};
  }
  ~StillPinTest() override { device_.reset(); }

  CameraDevice& Open() {
    sim_ = std::make_shared<drivers::SimCameraDevice>(config_);
    device_ = std::make_unique<CameraDevice>(
        [this](const DeviceRecord& requested) -> std::optional<ResolvedCamera> {
          ResolvedCamera resolved{requested, drivers::SimCameraFilter::Create(sim_)};
          resolved.record.filter_reference = kFilterKept;
          return resolved;
        });
    device_->SetFrameCallback(frames_.Callback());
    EXPECT_TRUE(device_->OpenCamera(testing::CameraRecord(11), window_, 320, 240));
    return *device_;
  }

  // A picture buffer of `bytes` with guard bytes behind it.
  struct Picture {
    explicit Picture(std::size_t bytes) : bytes(bytes), memory(bytes + 64, kUntouched) {}
    std::span<std::uint8_t> span() { return {memory.data(), bytes}; }
    dshow::BitmapInfoHeader Header() const {
      dshow::BitmapInfoHeader h;
      std::memcpy(&h, memory.data(), sizeof h);
      return h;
    }
    bool GuardIntact() const {
      return std::all_of(memory.begin() + static_cast<std::ptrdiff_t>(bytes), memory.end(),
                         [](std::uint8_t b) { return b == kUntouched; });
    }
    bool PixelsUntouched() const {
      return std::all_of(memory.begin() + 40, memory.begin() + static_cast<std::ptrdiff_t>(bytes),
                         [](std::uint8_t b) { return b == kUntouched; });
    }
    std::size_t bytes;
    std::vector<std::uint8_t> memory;
  };

  // Moves the clock on in poll steps until `taken` has its answer (or kGiveUpMs have passed); the
  // time that took. Other threads wait on the clock too, so the answer may come a few steps late.
  static constexpr std::uint32_t kGiveUpMs = 60000;
  // A hardware still into `picture`, taken on a thread of its own while the test moves the clock.
  static std::future<bool> TakeStillAside(CameraDevice& camera, Picture& picture) {
    return std::async(std::launch::async, [&] { return camera.TakeHardwareStill(picture.span()); });
  }
  std::uint32_t AdvanceUntilReady(std::future<bool>& taken) {
    std::uint32_t waited = 0;
    while (taken.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           waited < kGiveUpMs) {
      clock_.WaitForSleepers(1);
      clock_.Advance(kHardwareStillPollMs);
      waited += kHardwareStillPollMs;
      // The sleeper seen may be another thread's: once past the time-out, give the still's own
      // thread real time to look at the clock before moving it on (a busy machine may not have
      // run it for many steps).
      if (waited > kHardwareStillTimeoutMs) taken.wait_for(std::chrono::milliseconds(50));
    }
    return waited;
  }

  static std::size_t PictureBytes(std::int32_t width, std::int32_t height) {
    return 40 + dshow::DibStride(width, 24) * static_cast<std::size_t>(height);
  }

  drivers::SimCameraConfig config_;
  std::shared_ptr<drivers::SimCameraDevice> sim_;
  std::unique_ptr<CameraDevice> device_;
};

TEST_F(StillPinTest, PicturesAtEveryStillSizeComeThroughThePin) {
  CameraDevice& camera = Open();
  ASSERT_TRUE(camera.HasStillPath());
  std::int32_t width = 0, height = 0;
  ASSERT_TRUE(camera.GetStillSize(&width, &height));
  EXPECT_EQ(width, 320);  // set to the video size at open
  EXPECT_EQ(height, 240);
  EXPECT_TRUE(camera.IsStillSizeSupported(1280, 1024));
  EXPECT_FALSE(camera.IsStillSizeSupported(1280, 1000));

  struct Case {
    std::int32_t width, height;
    std::uint32_t size_image;
  } cases[] = {
      {1280, 960, 3840u * 960},
      {1280, 1024, 3840u * 1024},  // differs from the one before in its height only
      {175, 131, 528u * 131},      // rows padded to 528 bytes
      {320, 240, 960u * 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ASSERT_TRUE(camera.SetStillSize(c.width, c.height));
    ASSERT_TRUE(camera.IsRunning());
    ASSERT_TRUE(camera.GetStillSize(&width, &height));
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    Picture picture(PictureBytes(c.width, c.height));
    ASSERT_TRUE(camera.TakeHardwareStill(picture.span()));
    const dshow::BitmapInfoHeader h = picture.Header();
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, c.width);
    EXPECT_EQ(h.biHeight, c.height);
    EXPECT_EQ(h.biBitCount, 24);
    EXPECT_EQ(h.biSizeImage, c.size_image);
    EXPECT_FALSE(picture.PixelsUntouched());
    EXPECT_TRUE(picture.GuardIntact());
  }
}

TEST_F(StillPinTest, AnotherStillSizeRunsTheVideoAt640x480AndTheSameSizeTouchesNothing) {
  CameraDevice& camera = Open();
  ASSERT_EQ(camera.Width(), 320);
  ASSERT_TRUE(camera.SetStillSize(320, 240));  // already so: the video keeps its size
  EXPECT_EQ(camera.Width(), 320);
  ASSERT_TRUE(camera.SetStillSize(1280, 960));
  EXPECT_EQ(camera.Width(), 640);
  EXPECT_EQ(camera.Height(), 480);
  EXPECT_TRUE(camera.IsRunning());
  // A size the pin does not list is refused; the video stays at 640 x 480.
  EXPECT_FALSE(camera.SetStillSize(1000, 700));
  EXPECT_TRUE(camera.IsRunning());
}

TEST_F(StillPinTest, AFrameLargerThanTheCallersBufferIsNeverCopied) {
  CameraDevice& camera = Open();
  ASSERT_TRUE(camera.SetStillSize(1280, 960));
  // One byte short of the rows: the frame is refused and the wait runs into its time-out.
  Picture picture(PictureBytes(1280, 960) - 1);
  auto taken = TakeStillAside(camera, picture);
  // The driver makes the frame in real time: give it that before the wait's clock runs out.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  AdvanceUntilReady(taken);
  EXPECT_FALSE(taken.get());
  EXPECT_EQ(picture.Header().biWidth, 1280);
  EXPECT_TRUE(picture.PixelsUntouched());
  EXPECT_TRUE(picture.GuardIntact());
}

TEST_F(StillPinTest, ATriggerThatNeverDeliversEndsAfterTheBoundedWait) {
  config_.trigger = drivers::SimTrigger::kNever;
  CameraDevice& camera = Open();
  Picture picture(PictureBytes(320, 240));
  auto taken = TakeStillAside(camera, picture);
  const std::uint32_t waited = AdvanceUntilReady(taken);
  EXPECT_FALSE(taken.get());
  EXPECT_GE(waited, kHardwareStillTimeoutMs);
  EXPECT_LT(waited, kGiveUpMs);
  EXPECT_TRUE(picture.PixelsUntouched());
}

TEST_F(StillPinTest, APictureArrivingAfterTheWaitIsWrittenNowhereAndTheNextOneComes) {
  config_.trigger = drivers::SimTrigger::kLate;
  CameraDevice& camera = Open();
  Picture late(PictureBytes(320, 240));
  auto taken = TakeStillAside(camera, late);
  EXPECT_GE(AdvanceUntilReady(taken), kHardwareStillTimeoutMs);
  EXPECT_FALSE(taken.get());
  // The trigger's withdrawal lets the picture go; it reaches the still sink with nobody waiting.
  for (int i = 0; i < 500 && sim_->StreamReport().find("pictures=1") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(sim_->StreamReport().find("pictures=1"), std::string::npos) << sim_->StreamReport();
  EXPECT_TRUE(late.PixelsUntouched());
  EXPECT_TRUE(late.GuardIntact());

  config_.trigger = drivers::SimTrigger::kDeliver;
  sim_->SetConfig(config_);
  Picture next(PictureBytes(320, 240));
  EXPECT_TRUE(camera.TakeHardwareStill(next.span()));
  EXPECT_FALSE(next.PixelsUntouched());
  EXPECT_TRUE(late.PixelsUntouched());
}

TEST_F(StillPinTest, ARefusedTriggerFailsAtOnce) {
  config_.trigger = drivers::SimTrigger::kFail;
  CameraDevice& camera = Open();
  Picture picture(PictureBytes(320, 240));
  EXPECT_FALSE(camera.TakeHardwareStill(picture.span()));
  EXPECT_TRUE(picture.PixelsUntouched());
}

TEST_F(StillPinTest, ACloseEndsAPictureBeingWaitedFor) {
  config_.trigger = drivers::SimTrigger::kNever;
  CameraDevice& camera = Open();
  Picture picture(PictureBytes(320, 240));
  auto taken = TakeStillAside(camera, picture);
  clock_.WaitForSleepers(1);
  camera.CloseCamera();
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(taken.get());
  EXPECT_FALSE(camera.HasStillPath());
  EXPECT_FALSE(camera.TakeHardwareStill(picture.span()));
}

TEST_F(StillPinTest, ACameraWithoutAStillPinHasNoPath) {
  config_.pins = drivers::SimPins{true, true, false};
  CameraDevice& camera = Open();
  EXPECT_FALSE(camera.HasStillPath());
  std::int32_t width = 0, height = 0;
  EXPECT_FALSE(camera.GetStillSize(&width, &height));
  EXPECT_FALSE(camera.IsStillSizeSupported(320, 240));
  Picture picture(PictureBytes(320, 240));
  EXPECT_FALSE(camera.TakeHardwareStill(picture.span()));
  EXPECT_TRUE(camera.IsRunning());
}

}  // namespace
}  // namespace vidane::device
