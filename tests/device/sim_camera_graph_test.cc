// The camera graph on the simulated camera driver: what a real driver answers, end to end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "device/camera_device.h"
#include "device/camera_rig.h"
#include "drivers/sim_camera_device.h"
#include "drivers/sim_camera_filter.h"

namespace vidane::device {
namespace {

class SimCameraGraphTest : public testing::CameraRig {
 protected:
  // A family-11 camera (the mode byte is read at open) with RGB24 and MJPG sizes.
  SimCameraGraphTest() {
    drivers::SimCameraConfig config;
    config.name = testing::kFakeCameraName;
    config.product_id = 0x0C0B;
    config.pins = drivers::SimPins{true, true, false};
    config.formats = {{160, 120, dshow::BI_RGB, drivers::kDefaultFrameInterval},
                      {320, 240, dshow::BI_RGB, drivers::kDefaultFrameInterval},
                      {640, 480, drivers::kFourccMjpg, drivers::kDefaultFrameInterval}};
    sim_ = std::make_shared<drivers::SimCameraDevice>(config);
  }

  CameraDevice& SimDevice() {
    if (!sim_device_) {
      sim_device_ = std::make_unique<CameraDevice>(
          [this](const DeviceRecord& requested) -> std::optional<ResolvedCamera> {
            ResolvedCamera resolved{requested, drivers::SimCameraFilter::Create(sim_)};
            resolved.record.filter_reference = kFilterKept;
            return resolved;
          });
      sim_device_->SetFrameCallback(frames_.Callback());
    }
    return *sim_device_;
  }

  ~SimCameraGraphTest() override { sim_device_.reset(); }

  std::shared_ptr<drivers::SimCameraDevice> sim_;
  std::unique_ptr<CameraDevice> sim_device_;
};

TEST_F(SimCameraGraphTest, OpensStreamsResizesAndReportsEvents) {
  ASSERT_TRUE(SimDevice().OpenCamera(testing::CameraRecord(11), window_, 320, 240));
  EXPECT_EQ(SimDevice().Formats().size(), 3u);
  EXPECT_EQ(SimDevice().Family11Mode(), 1);  // the driver's mode byte: bits 0 and 2
  ASSERT_TRUE(frames_.WaitForMore(2));
  EXPECT_EQ(frames_.LastHeader().biWidth, 320);
  EXPECT_EQ(frames_.LastHeader().biBitCount, 24);

  // Properties go to the driver and come back.
  EXPECT_EQ(SimDevice().SetCameraProperty(23, 120), 1);
  std::uint32_t value = 0;
  EXPECT_EQ(SimDevice().GetCameraProperty(23, &value), 1);
  EXPECT_EQ(value, 120u);
  EXPECT_EQ(sim_->Property(23), 120u);

  // The driver's events reach the notification window.
  ASSERT_TRUE(sim_->PressButton());
  auto m = NextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 1114u);
  EXPECT_EQ(m->wparam, 0u);
  ASSERT_TRUE(sim_->PowerEvent(2, 3));
  m = NextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 1116u);
  EXPECT_EQ(m->wparam, 2u);
  EXPECT_EQ(m->lparam, 3);

  EXPECT_TRUE(SimDevice().SetImageSize(160, 120));
  EXPECT_EQ(SimDevice().Width(), 160);
  ASSERT_TRUE(frames_.WaitForMore(2));
  EXPECT_EQ(frames_.LastHeader().biWidth, 160);

  SimDevice().CloseCamera();
  EXPECT_FALSE(sim_->EventEnabled(1));
}

}  // namespace
}  // namespace vidane::device
