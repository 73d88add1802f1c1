#include "device/device_event_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "device/camera_rig.h"

namespace vidane::device {
namespace {

using testing::ThreeSizeCamera;

using DeviceEventMonitorTest = testing::CameraRig;

void ExpectMessage(const std::optional<platform::Message>& m, std::uint32_t id,
                   std::uintptr_t wparam, std::intptr_t lparam) {
  ASSERT_TRUE(m) << "no message " << id;
  EXPECT_EQ(m->id, id);
  EXPECT_EQ(m->wparam, wparam);
  EXPECT_EQ(m->lparam, lparam);
}

TEST_F(DeviceEventMonitorTest, EachEventPostsItsMessageWithTheValuesReadAfterIt) {
  auto camera = UseCamera(ThreeSizeCamera());
  ASSERT_TRUE(Open());

  camera->SetProperty(2, 1);
  ASSERT_TRUE(camera->Fire(1));
  ExpectMessage(NextMessage(), 1114, 0, 0);

  camera->SetProperty(86, 77);
  ASSERT_TRUE(camera->Fire(4));
  ExpectMessage(NextMessage(), 1114, 1, 77);

  camera->SetProperty(92, 5);
  ASSERT_TRUE(camera->Fire(6));
  ExpectMessage(NextMessage(), 1115, 5, 0);

  camera->SetProperty(87, 3);
  camera->SetProperty(91, 9);
  ASSERT_TRUE(camera->Fire(5));
  ExpectMessage(NextMessage(), 1116, 3, 9);
}

TEST_F(DeviceEventMonitorTest, AButtonEventWhosePropertyIsNotOnePostsNothing) {
  auto camera = UseCamera(ThreeSizeCamera());
  ASSERT_TRUE(Open());
  camera->SetProperty(2, 0);
  ASSERT_TRUE(camera->Fire(1));
  // The thread handles one event after the other: the next message is the signal's.
  camera->SetProperty(92, 8);
  ASSERT_TRUE(camera->Fire(6));
  ExpectMessage(NextMessage(), 1115, 8, 0);
}

TEST_F(DeviceEventMonitorTest, UnreadablePropertiesPostZeros) {
  auto camera = UseCamera(ThreeSizeCamera());
  ASSERT_TRUE(Open());
  // The fake answers only properties that were set.
  ASSERT_TRUE(camera->Fire(5));
  ExpectMessage(NextMessage(), 1116, 0, 0);
  ASSERT_TRUE(camera->Fire(4));
  ExpectMessage(NextMessage(), 1114, 1, 0);
}

TEST_F(DeviceEventMonitorTest, ASecondSignalWhileTheFirstIsReadIsLost) {
  auto camera = UseCamera(ThreeSizeCamera());
  ASSERT_TRUE(Open());
  camera->SetProperty(86, 1);
  camera->HoldReads();
  ASSERT_TRUE(camera->Fire(4));
  while (camera->HeldReads() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  camera->SetProperty(86, 2);
  ASSERT_TRUE(camera->Fire(4));
  camera->ReleaseReads();
  // The read happened after both signals: it carries the second value, and only once.
  ExpectMessage(NextMessage(), 1114, 1, 2);
  camera->SetProperty(87, 4);
  ASSERT_TRUE(camera->Fire(5));
  ExpectMessage(NextMessage(), 1116, 4, 0);
}

TEST_F(DeviceEventMonitorTest, ClosingEndsTheThreadWithoutAnyEvent) {
  auto camera = UseCamera(ThreeSizeCamera());
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Device().EventMonitor().Running());
  const auto handles = Device().EventMonitor().EventHandles();
  Device().CloseCamera();
  EXPECT_FALSE(Device().EventMonitor().Running());
  EXPECT_EQ(Device().EventMonitor().EventHandles()[0], 0u);
  // The driver was not told, but its handles name no event any more.
  for (std::uint32_t h : handles) EXPECT_FALSE(dshow::KsEventHandles::Global().Find(h));
  EXPECT_FALSE(camera->Fire(1));
}

TEST_F(DeviceEventMonitorTest, MonitorAloneStartsAndStopsRepeatedly) {
  auto camera = UseCamera(ThreeSizeCamera());
  com::ComPtr<dshow::IBaseFilter> filter = testing::CreateFakeCamera(camera);
  DeviceEventMonitor monitor;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(monitor.Start(filter, window_).ok());
    const auto handles = monitor.EventHandles();
    for (std::uint32_t h : handles) EXPECT_NE(h, 0u);
    // The named events are the ones the handles stand for.
    auto button = platform::Event::OpenNamed("TEST_POWEREVENT");
    ASSERT_TRUE(button);
    EXPECT_EQ(dshow::KsEventHandles::Global().Find(handles[3]), button.value());
    camera->SetProperty(87, static_cast<std::uint32_t>(i));
    button.value()->Set();
    ExpectMessage(NextMessage(), 1116, static_cast<std::uintptr_t>(i), 0);
    monitor.Stop();
    EXPECT_FALSE(monitor.Running());
  }
}

// While a second monitor waits on the same named events (a camera opened while the first one's
// was still closing), stopping either wakes that one alone: the other neither takes its wake-up
// nor reports a button press that never happened.
TEST_F(DeviceEventMonitorTest, StoppingOneOfTwoMonitorsWakesOnlyThatOne) {
  auto camera = UseCamera(ThreeSizeCamera());
  camera->SetProperty(2, 1);  // a wake-up mistaken for the button would be posted
  com::ComPtr<dshow::IBaseFilter> filter = testing::CreateFakeCamera(camera);
  for (int round = 0; round < 10; ++round) {
    DeviceEventMonitor first;
    DeviceEventMonitor second;
    ASSERT_TRUE(first.Start(filter, window_).ok());
    ASSERT_TRUE(second.Start(filter, window_).ok());
    DeviceEventMonitor& stopped = round % 2 ? first : second;
    std::future<void> stop = std::async(std::launch::async, [&stopped] { stopped.Stop(); });
    if (stop.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ADD_FAILURE() << "round " << round << ": the stop's wake-up went to the other monitor";
      // Wakes the stuck one the way the driver would, so that the test can end.
      auto button = platform::Event::OpenNamed(kDeviceEventNames[0]);
      while (button.ok() && stop.wait_for(std::chrono::milliseconds(50)) !=
                                std::future_status::ready) {
        button.value()->Set();
      }
    }
    stop.get();
    EXPECT_FALSE(NextMessage(100)) << "round " << round << ": a button press was made up";
  }
}

}  // namespace
}  // namespace vidane::device
