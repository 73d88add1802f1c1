// The camera's settings dialog on the simulated driver: which dialog comes up on which system and
// camera, what happens to the graph meanwhile, and the legacy driver's library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "device/camera_device.h"
#include "device/camera_rig.h"
#include "device/system_generation.h"
#include "drivers/sim_camera_device.h"
#include "drivers/sim_camera_filter.h"
#include "platform/window.h"

namespace vidane::device {
namespace {

using Kind = drivers::SimCameraDialog::Kind;

// ShowPropertyPages() blocks until its dialog ends, so most tests run it on dialog_thread_ while
// the test thread watches and closes the dialog through sim_. The members both threads touch are
// atomic for that reason. camera_ hides the rig's member, so the rig's Open() would not reach this
// device.
class CameraDialogTest : public testing::CameraRig {
 protected:
  CameraDialogTest() {
    drivers::SimCameraConfig config;
    config.name = testing::kFakeCameraName;
    config.pins = drivers::SimPins{true, true, false};
    config.formats = {{320, 240, dshow::BI_RGB, drivers::kDefaultFrameInterval}};
    sim_ = std::make_shared<drivers::SimCameraDevice>(config);
    camera_ = std::make_unique<CameraDevice>(
        [this](const DeviceRecord& requested) -> std::optional<ResolvedCamera> {
          ResolvedCamera resolved{requested, drivers::SimCameraFilter::Create(sim_)};
          resolved.record.filter_reference = kFilterKept;
          return resolved;
        });
    camera_->SetFrameCallback(frames_.Callback());
  }
  ~CameraDialogTest() override {
    // The thread calls into camera_, so it has to end before the device is destroyed.
    if (dialog_thread_.joinable()) dialog_thread_.join();
    camera_.reset();
  }

  // Runs ShowPropertyPages on a thread of its own with an owner window of that thread.
  void ShowOnThread() {
    dialog_thread_ = std::thread([this] {
      // The window is created and destroyed on the thread that runs the dialog, since a window's
      // messages go to the thread that created it.
      auto owner = platform::CreateWindow("camera_test_window", "");
      // Stored before the dialog comes up, so a test that has seen the dialog open can read the
      // handle.
      owner_ = owner.ok() ? owner.value() : platform::kNoWindow;
      result_ = camera_->ShowPropertyPages(owner_);
      if (owner.ok()) (void)platform::DestroyWindow(owner.value());
      // Set after the result, so while it is false the call has not returned yet.
      done_ = true;
    });
  }
  bool WaitForDialog() {
    // Up to 500 waits of 10 ms, about 5 s of real time; the rig's manual clock plays no part here.
    for (int i = 0; i < 500; ++i) {
      if (sim_->Dialog().IsOpen()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Closes the dialog and waits for ShowPropertyPages to return; its result.
  std::int32_t CloseAndWait() {
    EXPECT_TRUE(sim_->Dialog().Close());
    // After the join the result is final; reading it earlier could still give the initial -1.
    dialog_thread_.join();
    EXPECT_TRUE(done_);
    return result_;
  }
  std::string Report() { return sim_->Dialog().Report(); }

  std::shared_ptr<drivers::SimCameraDevice> sim_;
  std::unique_ptr<CameraDevice> camera_;
  std::thread dialog_thread_;
  std::atomic<platform::WindowHandle> owner_{platform::kNoWindow};
  std::atomic<std::int32_t> result_{-1};
  std::atomic<bool> done_{false};
};

TEST_F(CameraDialogTest, WithoutAnOpenCameraNothingIsShown) {
  EXPECT_EQ(camera_->ShowPropertyPages(window_), 0);
  EXPECT_EQ(Report(), "closed shown=0\n");
}

TEST_F(CameraDialogTest, ACameraWithAFamilyShowsItsPagesWhileTheGraphRuns) {
  ASSERT_TRUE(camera_->OpenCamera(testing::CameraRecord(11), window_, 320, 240));
  ShowOnThread();
  ASSERT_TRUE(WaitForDialog());
  // The owner's handle is known only at run time, so the expected text is built once the dialog is
  // up.
  char expected[96];
  std::snprintf(expected, sizeof expected, "open kind=pages owner=0x%llx streaming=yes shown=1\n",
                static_cast<unsigned long long>(owner_.load()));
  EXPECT_EQ(Report(), expected);
  // The dialog is open and the call has not returned, which shows that it blocks.
  EXPECT_FALSE(done_);
  // The camera keeps delivering behind the pages.
  EXPECT_TRUE(frames_.WaitForMore(2));
  EXPECT_EQ(CloseAndWait(), 1);
  EXPECT_EQ(Report(), "closed shown=1\n");
  EXPECT_TRUE(camera_->IsRunning());
}

TEST_F(CameraDialogTest, AFamilyZeroCameraShowsItsSourceDialogWithTheGraphStopped) {
  ASSERT_TRUE(camera_->OpenCamera(testing::CameraRecord(0), window_, 320, 240));
  std::atomic<int> changes{0};
  // Started by hand instead of with ShowOnThread(), because this call passes no owner window and
  // adds a callback.
  dialog_thread_ = std::thread([this, &changes] {
    result_ = camera_->ShowPropertyPages(platform::kNoWindow,
                                         [&changes](const std::function<void()>& change) {
                                           ++changes;
                                           change();
                                         });
    done_ = true;
  });
  ASSERT_TRUE(WaitForDialog());
  EXPECT_EQ(Report(), "open kind=source owner=0x0 streaming=no shown=1\n");
  EXPECT_FALSE(camera_->IsRunning());
  // One change so far, the stop before the dialog. The second, counted after the close, is the
  // restart.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(CloseAndWait(), 1);
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(camera_->IsRunning());
  EXPECT_TRUE(frames_.WaitForMore(2));
}

TEST_F(CameraDialogTest, ClosingTheOwnerWindowEndsTheDialog) {
  ASSERT_TRUE(camera_->OpenCamera(testing::CameraRecord(11), window_, 320, 240));
  ShowOnThread();
  ASSERT_TRUE(WaitForDialog());
  // As the video device does when it ends while a dialog is up.
  ASSERT_TRUE(platform::PostMessage(owner_, platform::kMsgClose));
  // Close() is never called here, so the thread can end only through the message to its owner
  // window. The result is 1, as after an ordinary close.
  dialog_thread_.join();
  EXPECT_EQ(result_, 1);
  EXPECT_FALSE(sim_->Dialog().IsOpen());
}

TEST_F(CameraDialogTest, OnALegacySystemTheDriverLibraryShowsItsOwnDialog) {
  ASSERT_TRUE(camera_->OpenCamera(testing::CameraRecord(0), window_, 320, 240));
  // Overridden after the open, so only the choice of dialog sees the legacy system.
  ScopedSystemGeneration legacy(SystemGeneration::kLegacy);
  camera_->set_legacy_driver_library("libvidane-no-such-driver.so");
  // A library that can't be loaded gives 0, the same result as with no open camera.
  EXPECT_EQ(camera_->ShowPropertyPages(window_), 0);

  // Kept loaded here, so that what the driver remembered outlives the dialog's unload.
  void* module = ::dlopen(VIDANE_LEGACY_DRIVER_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(module) << ::dlerror();
  auto last_call =
      reinterpret_cast<int (*)(std::uint32_t*, std::intptr_t*)>(::dlsym(module, "LastDriverCall"));
  ASSERT_TRUE(last_call);
  camera_->set_legacy_driver_library(VIDANE_LEGACY_DRIVER_MODULE);
  // Runs on the test thread, since this driver's dialog returns without anyone closing it.
  EXPECT_EQ(camera_->ShowPropertyPages(window_), 1);
  std::uint32_t message = 0;
  std::intptr_t param1 = 0;
  EXPECT_EQ(last_call(&message, &param1), 1);
  EXPECT_EQ(message, kLegacyDialogMessage);
  // The owner window reaches the driver as the first message parameter.
  EXPECT_EQ(param1, static_cast<std::intptr_t>(window_));
  // The simulated camera's own dialog stayed out of it: its count is still 0.
  EXPECT_EQ(Report(), "closed shown=0\n");
  ::dlclose(module);
}

}  // namespace
}  // namespace vidane::device
