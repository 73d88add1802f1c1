// A VideoDevice on the device layer's CameraDevice over a simulated camera: the whole path from
// the camera's pin through the frame sink into the frame processing, size changes through the
// running graph, property types reaching the camera, and the camera's events reaching PlugWindow.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "device/camera_property_set.h"
#include "drivers/sim_camera_device.h"
#include "drivers/sim_camera_filter.h"
#include "drivers/sim_config.h"
#include "platform/message_queue.h"
#include "platform/window.h"
#include "runtime/core_names.h"
#include "runtime/plug_test_support.h"
#include "runtime/sim_camera_rig.h"
#include "runtime/video_device.h"
#include "runtime/video_device_camera.h"
#include "runtime/video_test_support.h"

namespace vidane::runtime {
namespace {

using testing::RuntimeStandIn;
using testing::WaitingWindows;

// Runs a VideoDevice on a simulated camera, with real threads and in real time, and checks frame
// delivery, a size change, property calls and the camera's button. Open builds the camera, hands
// it to the device through the camera factory and starts the device under the server lock. After
// that the tests poll: FramesArrive watches the motion frame counter, and the button test reads
// its own thread's message queue. The polling helpers take the lock for a single reading, so it is
// not held while a test sleeps.
constexpr char kPlugStandInClass[] = "video_device_camera_test_plug";

drivers::SimCameraConfig Camera(const std::string& formats) {
  drivers::SimCameraConfig config = drivers::DefaultCamera("Sim Cam");
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function must return
  // a config.
  EXPECT_TRUE(drivers::ApplyCameraOption(&config, "formats=" + formats).ok());
  return config;
}

// PlugWindow's stand-in: a real window of the test thread, since the camera layer posts to it
// directly.
WindowHandle MakePlugStandIn() {
  (void)platform::RegisterWindowClass(kPlugStandInClass, platform::DefaultWindowProc);
  return platform::CreateWindow(kPlugStandInClass, "").value();
}

class VideoDeviceCameraTest : public ::testing::Test {
 protected:
  ~VideoDeviceCameraTest() override {
    // The camera posts to the plug window, so the device has to be gone before that window is
    // destroyed. Left to member destruction, it would go only after this body.
    device_.reset();
    (void)platform::DestroyWindow(plug_);
  }

  bool Open(const std::string& formats, std::int32_t width = 320, std::int32_t height = 240) {
    sim_ = std::make_shared<drivers::SimCameraDevice>(Camera(formats));
    VideoDevice::Services services;
    services.windows = &windows_;
    services.make_camera = testing::SimulatedCameraFactory(sim_);
    device_ = std::make_unique<VideoDevice>(services);
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // Started before the device, so the counter is already running when the first frame arrives.
    device_->motion().Start();  // counts the frames that reach processing
    return device_->Start(&record_, width, height);
  }
  std::uint32_t ProcessedFrames() {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return device_->motion().FrameCount();
  }
  // Waits (in real time) until `more` frames beyond those seen so far were processed.
  bool FramesArrive(std::uint32_t more) {
    // Counts from the present number: with 7 frames processed and 3 more asked for, it waits for
    // 10.
    const std::uint32_t want = ProcessedFrames() + more;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ProcessedFrames() < want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::optional<CaptureSize> Size() {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return device_->GetCaptureSize();
  }

  ServerMutexes mutexes_;
  WaitingWindows windows_;
  WindowHandle plug_ = MakePlugStandIn();
  // Needs the handle in plug_, so it must be declared after it.
  RuntimeStandIn runtime_{plug_};
  std::shared_ptr<drivers::SimCameraDevice> sim_;
  device::DeviceRecord record_;
  std::unique_ptr<VideoDevice> device_;
};

class CameraFormatTest : public VideoDeviceCameraTest,
                         public ::testing::WithParamInterface<const char*> {};

// The camera offers a single format, so frames can be counted only if that very format gets
// through to processing.
TEST_P(CameraFormatTest, FramesOfTheCameraReachProcessingAsRgb) {
  ASSERT_TRUE(Open(GetParam(), 640, 480));
  EXPECT_TRUE(FramesArrive(3));
  EXPECT_EQ(Size(), (CaptureSize{640, 480}));
}

INSTANTIATE_TEST_SUITE_P(Formats, CameraFormatTest,
                         ::testing::Values("640x480:RGB24", "640x480:MJPG", "640x480:YUY2"));

TEST_F(VideoDeviceCameraTest, TheCaptureSizeChangesOnTheRunningCamera) {
  ASSERT_TRUE(Open("320x240:RGB24,640x480:RGB24"));
  ASSERT_TRUE(FramesArrive(1));
  {
    // This scope ends before Size and FramesArrive, which acquire the lock themselves.
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    EXPECT_TRUE(device_->IsSizeSupported(640, 480));
    EXPECT_FALSE(device_->IsSizeSupported(352, 288));
    EXPECT_TRUE(device_->SetCaptureSize(640, 480));
  }
  EXPECT_EQ(Size(), (CaptureSize{640, 480}));
  EXPECT_TRUE(FramesArrive(2));
}

TEST_F(VideoDeviceCameraTest, PropertyTypesReachTheCamera) {
  ASSERT_TRUE(Open("320x240:RGB24"));
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  EXPECT_TRUE(device_->SetPropertyByType(2, 128));
  EXPECT_EQ(sim_->Property(8), 5020u);  // scaled to the camera's range
  std::int32_t value = 0;
  // The camera holds 5020, yet the caller gets back the 128 it set: reading undoes the scaling
  // exactly.
  EXPECT_TRUE(device_->GetPropertyByType(2, &value));
  EXPECT_EQ(value, 128);
  EXPECT_FALSE(device_->SetPropertyByType(1000, 1));
}

TEST_F(VideoDeviceCameraTest, TheCamerasButtonReachesPlugWindow) {
  ASSERT_TRUE(Open("320x240:RGB24"));
  ASSERT_TRUE(sim_->PressButton());
  platform::Message m;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    if (platform::PeekMessage(&m)) {
      // Other messages are taken off the queue and dropped, and the search goes on.
      seen = m.window == plug_ && m.id == core::plug_message::kDeviceButton && m.wparam == 0;
    } else {
      // The short limit brings the loop back to its deadline even if no message ever comes.
      platform::WaitForMessage(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace vidane::runtime
