// Stills of a VideoDevice on the device layer's CameraDevice over a simulated MJPG camera: the
// frames are decoded through the codec layer on their way to the still.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "drivers/sim_camera_device.h"
#include "drivers/sim_camera_filter.h"
#include "drivers/sim_config.h"
#include "platform/window.h"
#include "runtime/core_names.h"
#include "runtime/plug_test_support.h"
#include "runtime/sim_camera_rig.h"
#include "runtime/video_device.h"
#include "runtime/video_device_camera.h"
#include "runtime/video_test_support.h"

namespace vidane::runtime {
namespace {

constexpr WindowHandle kPlugWindow = 9000;

TEST(VideoDeviceStillCameraTest, AStillOfAnMjpgCameraAtAnotherSize) {
  ServerMutexes mutexes;
  testing::WaitingWindows windows;
  windows.Open(kPlugWindow);
  testing::RuntimeStandIn runtime(kPlugWindow);
  drivers::SimCameraConfig config = drivers::DefaultCamera("Sim Cam");
  ASSERT_TRUE(drivers::ApplyCameraOption(&config, "formats=640x480:MJPG,320x240:MJPG").ok());
  auto sim = std::make_shared<drivers::SimCameraDevice>(config);
  VideoDevice::Services services;
  services.windows = &windows;
  services.make_camera = testing::SimulatedCameraFactory(sim);
  device::DeviceRecord record;
  auto device = std::make_unique<VideoDevice>(services);
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    ASSERT_TRUE(device->Start(&record, 640, 480));
  }

  std::vector<std::uint8_t> out(40 + 230400, 0xEE);
  ASSERT_TRUE(device->stills().CaptureStill(out, 320, 240, 24, "", 0, 0, 0, 0));
  // The simulated scene is drawn: neither the untouched destination nor one flat colour.
  const auto pixels = out.begin() + 40;
  EXPECT_FALSE(std::all_of(pixels, out.end(), [&](std::uint8_t b) { return b == *pixels; }));
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    EXPECT_EQ(device->GetCaptureSize(), (CaptureSize{640, 480}));
  }
  device.reset();
}

}  // namespace
}  // namespace vidane::runtime
