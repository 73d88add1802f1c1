/*
 * Drives a VideoDevice through opening, stopping, frame handling, motion messages, size
 * negotiation and retirement, using a fake camera, recorded window messages and a clock that
 * stands still until a test moves it. The VideoThread sleeps on that clock between cycles, so a
 * test waits until the thread is parked, changes something, steps the clock, then checks what the
 * camera was asked and which messages were posted. Where a call itself blocks on the clock, an
 * AutoAdvance object runs time forward for that scope. Device state shared with the VideoThread
 * and with delivered frames is read and changed under ServerLock.
 */
#include "runtime/video_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "clients/last_camera.h"
#include "core/plug_messages.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/registry_store.h"
#include "platform/temp_dir.h"
#include "platform/window.h"
#include "runtime/core_names.h"
#include "runtime/fake_camera_device.h"
#include "runtime/plug_test_support.h"
#include "runtime/video_test_support.h"

namespace vidane::runtime {
namespace {

using testing::AutoAdvance;
using ::testing::ElementsAre;
using testing::FakeCameraState;
using testing::HideableWindows;
using ::testing::IsEmpty;
using testing::Posted;
using testing::RuntimeStandIn;
using testing::WaitingWindows;

// The handle given to RuntimeStandIn; camera events and reports of gone client windows are
// expected here, while camera and motion notices go to client windows.
constexpr WindowHandle kPlugWindow = 9000;
constexpr WindowHandle kClientWindow = 50;

class VideoDeviceTest : public ::testing::Test {
 protected:
  // The offered formats matter to later expectations: two share the width 640, so negotiation has
  // to choose by height as well. If the store fails to open, the test is marked as failed and
  // store_ stays null.
  VideoDeviceTest() {
    windows_.Open(kPlugWindow);
    camera_->Offer(160, 120);
    camera_->Offer(320, 240);
    camera_->Offer(640, 480);
    camera_->Offer(640, 360);
    record_.ordinal = 3;
    record_.family = 6;
    auto store = platform::RegistryStore::Open(dir_ / "registry.db");
    EXPECT_TRUE(store.ok());
    if (store.ok()) store_ = std::move(store.value());
  }
  ~VideoDeviceTest() override {
    {
      // Destroying the device waits for its thread, which may be asleep on clock_, so time has to
      // run during the reset or the wait would hang.
      AutoAdvance time(clock_);
      device_.reset();
    }
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // The list belongs to the process and not to the fixture, so windows registered by one test
    // would still be there for the next.
    Process().client_window_list.Clear();
  }

  // The pointers refer to fixture members, so a device built from them must be gone before those
  // members are.
  VideoDevice::Services Services() {
    return {&shown_, clients::LastCameraSaver(store_.get()), testing::FakeCameraFactory(camera_),
            &clock_};
  }

  // Replaces device_ and starts it under ServerLock. The device works on record_ through the
  // pointer, which is how a test sees the state that Start writes.
  bool Start(std::int32_t width = 320, std::int32_t height = 240) {
    device_ = std::make_unique<VideoDevice>(Services());
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return device_->Start(&record_, width, height);
  }
  // Started, with the VideoThread done with its first cycle and parked in its pause.
  void StartParked(std::int32_t width = 320, std::int32_t height = 240) {
    ASSERT_TRUE(Start(width, height));
    clock_.WaitForSleepers(1);
  }
  // Lets the VideoThread run `cycles` more cycles.
  void RunCycles(int cycles) {
    for (int i = 0; i < cycles; ++i) {
      // The wait after each step keeps cycles apart: the clock is not moved again until a thread
      // is asleep on it, so one step cannot run into the next.
      clock_.Advance(VideoDevice::kCyclePauseMs);
      clock_.WaitForSleepers(1);
    }
  }

  void AddPreview(WindowHandle window, std::int32_t width, std::int32_t height) {
    windows_.Open(window);
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // The rectangle is fixed at 640 x 480 while width and height vary; negotiation goes by the
    // latter two, so 320 x 240 here asks for 320 x 240 despite the larger rectangle.
    device_->previews().Add({window, 0, 0, 640, 480, width, height, 1});
  }
  void RegisterClientWindow(WindowHandle window) {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    Process().client_window_list.Append(window);
  }
  // Takes ServerLock itself, for tests that do not hold it; those that do call GetCaptureSize
  // directly.
  std::optional<CaptureSize> CaptureSizeNow() {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return device_->GetCaptureSize();
  }

  ServerMutexes mutexes_;
  platform::testing::TempDir dir_;
  std::unique_ptr<platform::RegistryStore> store_;
  platform::ManualClock clock_;  // the device's own pauses
  WaitingWindows windows_;
  // Refers to windows_, so it has to be declared after it.
  HideableWindows shown_{windows_};
  RuntimeStandIn runtime_{kPlugWindow};
  // Shared with the camera factory, so the recorded state can still be read after the camera
  // object has been destroyed.
  std::shared_ptr<FakeCameraState> camera_ = std::make_shared<FakeCameraState>();
  device::DeviceRecord record_;
  // Declared last, so that whatever the device points to is built before it and destroyed after
  // it.
  std::unique_ptr<VideoDevice> device_;
};

TEST_F(VideoDeviceTest, StartOpensTheCameraOnItsThreadAndTellsTheClients) {
  windows_.Open(kClientWindow);
  RegisterClientWindow(kClientWindow);
  // The state and the pin flag start out with the opposite of the expected values, so the checks
  // below prove that Start changed them.
  record_.state = device::DeviceRecord::kStateSuspended;
  Process().format_pinned.store(true);

  ASSERT_TRUE(Start(640, 480));

  EXPECT_TRUE(device_->is_open());
  EXPECT_TRUE(device_->thread_running());
  EXPECT_NE(platform::FindWindow(core::kVideoWindowClass, kVideoThreadWindowName),
            platform::kNoWindow);
  {
    platform::LockHolder h(camera_->lock);
    EXPECT_EQ(camera_->opened_with, (CaptureSize{640, 480}));
    EXPECT_EQ(camera_->notify_window, kPlugWindow);  // device events go to PlugWindow
  }
  EXPECT_EQ(CaptureSizeNow(), (CaptureSize{640, 480}));
  EXPECT_EQ(record_.state, device::DeviceRecord::kStateAvailable);
  EXPECT_FALSE(Process().format_pinned.load());
  EXPECT_EQ(Process().streaming_device.load(), device_.get());
  EXPECT_THAT(windows_.TakePosted(),
              ElementsAre(Posted{kClientWindow, protocol::notify::kCameraOpened, 0, 0}));
  std::optional<device::DeviceRecord> last = clients::ReadLastCamera(store_.get());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ordinal, 3);
}

// Even when the open fails, the camera is saved as the last one used, but the device keeps neither
// the camera nor the record.
TEST_F(VideoDeviceTest, AFailedOpenEndsTheThreadAndIsRemembered) {
  windows_.Open(kClientWindow);
  RegisterClientWindow(kClientWindow);
  {
    platform::LockHolder h(camera_->lock);
    camera_->open_succeeds = false;
  }

  EXPECT_FALSE(Start());

  EXPECT_FALSE(device_->is_open());
  EXPECT_FALSE(device_->thread_running());
  EXPECT_EQ(camera_->Destroyed(), 1);
  EXPECT_EQ(Process().streaming_device.load(), nullptr);
  EXPECT_THAT(windows_.TakePosted(),
              ElementsAre(Posted{kClientWindow, protocol::notify::kCameraOpenFailed, 0, 0}));
  std::optional<device::DeviceRecord> last = clients::ReadLastCamera(store_.get());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ordinal, 3);
  // has_camera and record are read under ServerLock, as the device's other shared state is.
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  EXPECT_FALSE(device_->has_camera());
  EXPECT_EQ(device_->record(), nullptr);
}

TEST_F(VideoDeviceTest, StopThreadEndsTheThreadAndItsWindow) {
  StartParked();
  const std::uint32_t before = clock_.TickCount();
  {
    AutoAdvance time(clock_);
    device_->StopThread();
  }
  EXPECT_FALSE(device_->thread_running());
  // Less than kStopWaitMs on the manual clock means the thread really ended and StopThread did not
  // simply run out of patience.
  EXPECT_LT(platform::TicksBetween(before, clock_.TickCount()), VideoDevice::kStopWaitMs);
  EXPECT_EQ(platform::FindWindow(core::kVideoWindowClass, kVideoThreadWindowName),
            platform::kNoWindow);
}

TEST_F(VideoDeviceTest, StopThreadGivesUpAfterFiveSecondsOnAThreadThatDoesNotEnd) {
  auto gate = platform::Event::Create(platform::EventReset::kManual, false);
  {
    platform::LockHolder h(camera_->lock);
    // With the gate unset, the camera holds the calling thread inside its size change, which gives
    // a VideoThread that cannot react to a stop.
    camera_->set_size_gate = gate;
  }
  StartParked();
  // The VideoThread renegotiates for the new window at once and gets stuck in the camera.
  AddPreview(60, 640, 480);
  clock_.Advance(VideoDevice::kCyclePauseMs);
  while (camera_->set_size_entered.load() == 0) std::this_thread::yield();

  const std::uint32_t before = clock_.TickCount();
  {
    AutoAdvance time(clock_);
    device_->StopThread();
  }
  const std::uint32_t waited = platform::TicksBetween(before, clock_.TickCount());
  EXPECT_GE(waited, VideoDevice::kStopWaitMs);
  // The wait goes in steps of kStopPollMs, so it may overshoot the limit by up to one step; the 10
  // ms are slack for the clock's own advance.
  EXPECT_LT(waited, VideoDevice::kStopWaitMs + VideoDevice::kStopPollMs + 10);
  EXPECT_TRUE(device_->thread_running());
  gate->Set();  // the destructor then waits for the thread
}

TEST_F(VideoDeviceTest, FramesAreDroppedWhileASkipIsPendingOrTheLockIsBusy) {
  StartParked();
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // Frames count only once motion is started, and that count is how this test tells a processed
    // frame from a dropped one.
    device_->motion().Start();
  }
  auto frames = [&] {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return device_->motion().FrameCount();
  };
  // A processed frame ends with a pause on clock_, so without running time DeliverFrame would not
  // return.
  AutoAdvance time(clock_);

  ASSERT_TRUE(camera_->DeliverFrame());
  EXPECT_EQ(frames(), 1u);

  // The skip is used up by one frame: the count stays at 1 and the flag is clear again afterwards.
  device_->SkipNextFrame();
  camera_->DeliverFrame();
  EXPECT_EQ(frames(), 1u);
  EXPECT_FALSE(device_->skip_frame_pending());

  // A command holds ServerLock: the frame is not processed, and the camera is not held up.
  std::atomic<bool> delivered{false};
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // The frame comes from a second thread so that the lock is held by a different thread than the
    // one delivering.
    std::thread streaming([&] {
      camera_->DeliverFrame();
      delivered = true;
    });
    // Joining while ServerLock is held proves the point: a frame handler that waited for the lock
    // would hang here.
    streaming.join();
    EXPECT_TRUE(delivered.load());
    EXPECT_EQ(device_->motion().FrameCount(), 1u);
  }

  // The count goes from 1 to 2 and not to 3, so the frame dropped under the lock was not kept for
  // later.
  ASSERT_TRUE(camera_->DeliverFrame());
  EXPECT_EQ(frames(), 2u);
}

TEST_F(VideoDeviceTest, FramesOfADeviceThatIsNotStreamingAreIgnored) {
  StartParked();
  Process().streaming_device.store(nullptr);
  device_->SkipNextFrame();
  camera_->DeliverFrame();
  // The skip flag is still set, which shows that the frame was turned away before the skip was
  // looked at.
  EXPECT_TRUE(device_->skip_frame_pending());
}

// Motion detection on the frames of a camera whose VideoThread is stopped, so that the device's
// clock moves only with the frames' pauses and the test's own steps.
class VideoDeviceMotionTest : public VideoDeviceTest {
 protected:
  void SetUp() override {
    StartParked();
    AutoAdvance time(clock_);
    // Stopping the thread leaves the camera open, so frames can still be delivered.
    device_->StopThread();
  }
  // The order counts: the sensitivity is refused until Enable has made a detector, so it is set
  // again afterwards. RestartClock begins the settling time. A window of 0 arms detection with
  // nobody to tell.
  void Arm(WindowHandle window) {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    EXPECT_FALSE(device_->motion().SetSensitivity(166));  // no detector yet
    device_->motion().set_window(window);
    device_->motion().RestartClock();
    device_->motion().Enable(true);
    EXPECT_TRUE(device_->motion().SetSensitivity(166));
  }
  void Frames(int n) {
    // The pauses after the frames move the clock a little, far less than the settling time for the
    // few frames used here.
    AutoAdvance time(clock_);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(camera_->DeliverFrame());
  }
  // The 1533 messages posted so far, taken.
  std::vector<Posted> MotionMessages() {
    std::vector<Posted> motion;
    // TakePosted empties the queue, so each call sees what came since the one before, and messages
    // other than motion ones are thrown away.
    for (const Posted& p : windows_.TakePosted()) {
      if (p.message == targeted::kMotion) motion.push_back(p);
    }
    return motion;
  }
};

TEST_F(VideoDeviceMotionTest, MessagesFollowTheSettlingClock) {
  windows_.Open(kClientWindow);
  Arm(kClientWindow);
  Frames(3);  // settling: one message, nothing measured
  clock_.Advance(VideoMotion::kSettleMs + 1);
  Frames(3);  // the first becomes the reference and is not sent
  camera_->fill = 200;
  Frames(1);  // every block changed
  const Posted switched{kClientWindow, targeted::kMotion, targeted::kMotionStateChanged, 0};
  const Posted settling{kClientWindow, targeted::kMotion, targeted::kMotionSettling, 0};
  auto level = [](std::intptr_t percent) {
    return Posted{kClientWindow, targeted::kMotion, targeted::kMotionLevel, percent};
  };
  // Seven frames give these six messages: a state change and one settling message at first, then
  // another state change and two levels of 0 from the three frames after settling, and 100 for the
  // frame filled with 200.
  EXPECT_THAT(MotionMessages(),
              ElementsAre(switched, settling, switched, level(0), level(0), level(100)));

  // A size change settles again: the next frame is dropped, then one settling message and no
  // levels until 2000 ms have passed.
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    ASSERT_TRUE(device_->SetCaptureSize(640, 480));
  }
  // One frame is lost to the skip that the size change sets; the other three fall in the settling
  // time and share a single message.
  Frames(4);
  EXPECT_THAT(MotionMessages(), ElementsAre(settling));
  clock_.Advance(VideoMotion::kSettleMs + 1);
  // The fill is still 200, but the first frame becomes the new reference, so the second differs
  // from it in nothing and gives level 0.
  Frames(2);
  EXPECT_THAT(MotionMessages(), ElementsAre(switched, level(0)));

  // Switching off tells the window too.
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    device_->motion().Enable(false);
    EXPECT_FALSE(device_->motion().Running());
  }
  Frames(1);
  EXPECT_THAT(MotionMessages(), ElementsAre(switched));
}

TEST_F(VideoDeviceMotionTest, StateMessagesWaitForALiveWindow) {
  Arm(0);
  Frames(2);
  clock_.Advance(VideoMotion::kSettleMs + 1);
  Frames(3);
  // Without a window the first result is never announced, so no level goes out either.
  EXPECT_THAT(MotionMessages(), IsEmpty());
  windows_.Open(kClientWindow);
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // 2 + 3 frames were counted, so detection went on without a window; just the messages were
    // held back.
    EXPECT_EQ(device_->motion().FrameCount(), 5u);
    device_->motion().set_window(kClientWindow);
  }
  // Once the window is alive, the state change that was held back goes out first and a level
  // follows it.
  Frames(2);
  EXPECT_THAT(
      MotionMessages(),
      ElementsAre(Posted{kClientWindow, targeted::kMotion, targeted::kMotionStateChanged, 0},
                  Posted{kClientWindow, targeted::kMotion, targeted::kMotionLevel, 0}));
}

TEST_F(VideoDeviceTest, EachProcessedFrameIsFollowedByThePowerDelayAndThreeMilliseconds) {
  StartParked();
  {
    AutoAdvance time(clock_);
    device_->StopThread();  // the frame's pause is then the only one on the clock
  }
  Process().power_delay.store(400);
  std::atomic<bool> done{false};
  // DeliverFrame stays inside the pause until the clock has moved far enough, so it needs a thread
  // of its own.
  std::thread streaming([&] {
    camera_->DeliverFrame();
    done = true;
  });
  clock_.WaitForSleepers(1);
  // The pause is 400 + 3 = 403 ms: after 402 ms the frame is still held, and one more millisecond
  // lets it go.
  clock_.Advance(402);
  EXPECT_FALSE(done.load());
  clock_.Advance(1);
  streaming.join();
}

// The capture size the VideoDevice settles on for preview windows, starting from 320 x 240, on
// the fixture's camera or one offering `offers`: one change at most, and none due afterwards.
struct NegotiationCase {
  const char* name;
  // Width and height of the preview windows, in the order in which they are added.
  std::vector<CaptureSize> windows;
  // What NegotiateSize(true) answers. It can be true while size_after stays 320 x 240, because
  // rewriting a window's size counts as a change too.
  bool change_due;
  CaptureSize size_after;
  // The exact sizes the camera is asked for, in order; empty means it is not asked at all.
  std::vector<CaptureSize> camera_requests;
  // Empty keeps the four formats of the fixture; otherwise these replace them.
  std::vector<CaptureSize> offers = {};
};

class NegotiateSizeTest : public VideoDeviceTest,
                          public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(NegotiateSizeTest, FitsTheCaptureSizeToTheWindows) {
  const NegotiationCase& c = GetParam();
  if (!c.offers.empty()) {
    {
      // The formats have to be replaced before the start, so that the camera is opened with the
      // new list.
      platform::LockHolder h(camera_->lock);
      camera_->formats.clear();
    }
    for (CaptureSize s : c.offers) camera_->Offer(s.width, s.height);
  }
  StartParked();
  WindowHandle w = 60;
  for (CaptureSize s : c.windows) AddPreview(w++, s.width, s.height);
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  // Passing true only reports whether a change is due; passing false carries it out. That is why
  // the camera has at most one request after both calls.
  EXPECT_EQ(device_->NegotiateSize(true), c.change_due);
  device_->NegotiateSize(false);
  EXPECT_EQ(device_->GetCaptureSize(), c.size_after);
  EXPECT_EQ(camera_->SizeRequests(), c.camera_requests);
  // Settled: the same windows ask for nothing more.
  EXPECT_FALSE(device_->NegotiateSize(true));
  device_->NegotiateSize(false);
  EXPECT_EQ(device_->GetCaptureSize(), c.size_after);
}

// Several windows are fitted by the largest width and the largest height: 640 x 240 with 320 x 480
// wants 640 x 480. For 352 x 288, both 640 x 360 and 640 x 480 are big enough, and the one with
// fewer pixels wins. If nothing offered is big enough, as in the case with its own offers, 640 x
// 240 and 320 x 480 tie at 153600 pixels and 320 x 480 is expected. A single 640 x 240 window
// changes nothing, as its height equals the current 240.
INSTANTIATE_TEST_SUITE_P(
    Windows, NegotiateSizeTest,
    ::testing::Values(
        NegotiationCase{"WideWindowWins", {{320, 240}, {640, 360}}, true, {640, 360}, {{640, 360}}},
        NegotiationCase{
            "WideWindowWinsFromTheFront", {{640, 360}, {320, 240}}, true, {640, 360}, {{640, 360}}},
        NegotiationCase{"WideWindowWinsAmongThree",
                        {{320, 240}, {640, 360}, {160, 120}},
                        true,
                        {640, 360},
                        {{640, 360}}},
        NegotiationCase{
            "LargestWidthAndHeightApart", {{640, 240}, {320, 480}}, true, {640, 480}, {{640, 480}}},
        NegotiationCase{"ACombinationTheCameraLacksTakesTheNearestOffered",
                        {{640, 240}, {320, 480}},
                        true,
                        {320, 480},
                        {{320, 480}},
                        {{320, 240}, {640, 240}, {320, 480}}},
        NegotiationCase{"TheSmallestOfferedSizeThatHoldsTheWindows",
                        {{352, 288}, {320, 240}},
                        true,
                        {640, 360},
                        {{640, 360}}},
        NegotiationCase{
            "OneWindowWithAnUnknownSizeKeepsTheSize", {{352, 288}}, true, {320, 240}, {}},
        NegotiationCase{"OnlyTheWidthDiffers", {{640, 240}}, false, {320, 240}, {}},
        NegotiationCase{"OneWindow", {{640, 480}}, true, {640, 480}, {{640, 480}}},
        NegotiationCase{"NoWindows", {}, false, {320, 240}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoDeviceTest, ACameraThatKeepsItsSizeIsNotAskedAgainForTheSameWindows) {
  StartParked();
  AddPreview(60, 640, 240);
  AddPreview(61, 320, 480);
  // The camera lists 640 x 480 but keeps 320 x 240 when asked for it.
  {
    platform::LockHolder h(camera_->lock);
    // The windows together want 640 x 480, which is offered, so the request is made and then has
    // no effect.
    camera_->refused.push_back({640, 480});
  }
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    device_->NegotiateSize(false);
  }
  const std::size_t asked = camera_->SizeRequests().size();
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  EXPECT_EQ(asked, 1u);
  // The capture size still does not fit, yet nothing is due: the failed attempt is remembered for
  // this set of windows, or the thread would ask again on later cycles.
  EXPECT_FALSE(device_->NegotiateSize(true));
  // Another window set is negotiated again.
  ASSERT_TRUE(device_->previews().Update(61, nullptr, 320, 360, 1));
  EXPECT_TRUE(device_->NegotiateSize(true));
}

TEST_F(VideoDeviceTest, AWindowOfAnUnknownSizeIsRewrittenAndTheNextFrameSkipped) {
  StartParked();
  AddPreview(60, 352, 288);
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  // The camera has no 352 x 288, and a lone window does not make it move to a larger size; the
  // window's entry is set to the current 320 x 240 instead.
  EXPECT_TRUE(device_->NegotiateSize(false));
  const PreviewWindow* entry = device_->previews().Find(60);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->width, 320);
  EXPECT_EQ(entry->height, 240);
  EXPECT_TRUE(device_->skip_frame_pending());
}

TEST_F(VideoDeviceTest, HiddenWindowsTakePartOnlyWhileStreamingIsKept) {
  StartParked();
  AddPreview(60, 640, 480);
  // This hides the window itself; the entry's own visible value stays 1, so it is the window's
  // real state that decides.
  shown_.SetVisible(60, false);
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  EXPECT_FALSE(device_->NegotiateSize(true));
  device_->set_keep_streaming(true);
  EXPECT_TRUE(device_->NegotiateSize(true));
}

TEST_F(VideoDeviceTest, TheVideoThreadFitsTheSizeAtOnceAfterALayoutChangeUnlessItIsPinned) {
  StartParked();
  Process().format_pinned.store(true);
  AddPreview(60, 640, 480);
  RunCycles(4);
  // Four cycles with a window that wants 640 x 480 and still no request: the pin holds the size.
  EXPECT_THAT(camera_->SizeRequests(), IsEmpty());

  Process().format_pinned.store(false);
  // Set by hand because the cycles above may have used up the mark left by AddPreview; with it, a
  // single cycle is enough.
  Process().preview_layout_changed.store(true);
  RunCycles(1);
  EXPECT_EQ(CaptureSizeNow(), (CaptureSize{640, 480}));
}

TEST_F(VideoDeviceTest, EverySeventhCycleAGoneClientWindowIsReportedToPlugWindow) {
  windows_.Open(61, /*user_data=*/0);  // never marked by its client
  windows_.Open(62);
  RegisterClientWindow(61);
  RegisterClientWindow(62);
  StartParked();
  // Drops the notices of the opened camera, so that the checks below see the reports alone.
  windows_.TakePosted();

  // StartParked has already run cycle 1, so these are cycles 2 to 6, and the next one is the
  // seventh.
  RunCycles(5);
  EXPECT_THAT(windows_.TakePosted(), IsEmpty());
  RunCycles(1);
  EXPECT_THAT(windows_.TakePosted(),
              ElementsAre(Posted{kPlugWindow, core::plug_message::kClientWindowGone, 0, 0}));
  // Cycles 8 to 13 are quiet and cycle 14 reports again, since the window is still in the list.
  RunCycles(6);
  EXPECT_THAT(windows_.TakePosted(), IsEmpty());
  RunCycles(1);
  EXPECT_THAT(windows_.TakePosted(),
              ElementsAre(Posted{kPlugWindow, core::plug_message::kClientWindowGone, 0, 0}));
}

TEST_F(VideoDeviceTest, PreviewWindowOperations) {
  StartParked();
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  Process().preview_layout_changed.store(false);
  EXPECT_TRUE(device_->previews().Add({70, 0, 0, 320, 240, 320, 240, 1}));
  // exchange reads and clears the flag in one go, so each later check speaks for the calls made
  // since.
  EXPECT_TRUE(Process().preview_layout_changed.exchange(false));
  EXPECT_FALSE(device_->previews().Add({70, 5, 5, 50, 50, 160, 120, 0}));
  EXPECT_EQ(device_->previews().Find(70)->right, 320);  // the first entry stays

  const dshow::Rect moved{10, 10, 330, 250};
  EXPECT_TRUE(device_->previews().Update(70, &moved, 640, 480, 0));
  // Neither the refused second Add nor a successful Update marks the layout as changed.
  EXPECT_FALSE(Process().preview_layout_changed.load());
  const PreviewWindow* entry = device_->previews().Find(70);
  EXPECT_EQ(entry->left, 10);
  EXPECT_EQ(entry->width, 640);
  EXPECT_EQ(entry->visible, 0);
  EXPECT_TRUE(device_->previews().Update(70, nullptr, 320, 240, 1));
  EXPECT_EQ(device_->previews().Find(70)->left, 10);  // no rectangle: kept

  // Naming an unknown window fails, but still marks the layout as changed; the same holds for
  // Remove below.
  EXPECT_FALSE(device_->previews().Update(71, nullptr, 320, 240, 1));
  EXPECT_TRUE(Process().preview_layout_changed.exchange(false));
  EXPECT_FALSE(device_->previews().Remove(71));
  EXPECT_TRUE(Process().preview_layout_changed.exchange(false));
  EXPECT_TRUE(device_->previews().Remove(70));
  EXPECT_EQ(device_->previews().Count(), 0);
}

// Asking for the size already in use succeeds without bothering the camera; a different size does
// reach it.
TEST_F(VideoDeviceTest, SettingTheCurrentSizeOnlySkipsTheNextFrame) {
  StartParked();
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  EXPECT_TRUE(device_->SetCaptureSize(320, 240));
  EXPECT_TRUE(device_->skip_frame_pending());
  EXPECT_THAT(camera_->SizeRequests(), IsEmpty());
  EXPECT_TRUE(device_->SetCaptureSize(160, 120));
  EXPECT_EQ(device_->GetCaptureSize(), (CaptureSize{160, 120}));
}

TEST_F(VideoDeviceTest, WithoutACameraSizesAndFormatsAreRefused) {
  // The device is built but not started, so it has no camera.
  device_ = std::make_unique<VideoDevice>(Services());
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  EXPECT_FALSE(device_->SetCaptureSize(320, 240));
  EXPECT_FALSE(device_->IsSizeSupported(320, 240));
  EXPECT_FALSE(device_->RefreshFormat());
  EXPECT_FALSE(device_->CountSmallFormats());
  EXPECT_FALSE(device_->ShowPropertiesAsync());
  std::int32_t value = 0;
  EXPECT_FALSE(device_->GetPropertyByType(2, &value));
  // S_FALSE is a COM success code, so this call reports that it did nothing rather than an error.
  EXPECT_EQ(device_->SetAudioMonitor(true), com::S_FALSE);
}

TEST_F(VideoDeviceTest, SmallFormatsAreTheUncompressedQvgaAndQqvgaOnes) {
  camera_->Offer(320, 240, dshow::MakeFourcc('M', 'J', 'P', 'G'));
  camera_->Offer(160, 120, 0, 666666);
  StartParked();
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  // Counted are the fixture's 160 x 120 and 320 x 240 and the second 160 x 120 added here; the
  // MJPG one and the 640 wide ones are left out.
  EXPECT_EQ(device_->CountSmallFormats(), 3);
  dshow::ReferenceTime duration = 0;
  dshow::BitmapInfoHeader header;
  // Valid indexes run from 0 to 2 over the small formats alone, so the last offer is number 2
  // although the camera lists it sixth.
  ASSERT_TRUE(device_->GetSmallFormat(2, &duration, &header));
  EXPECT_EQ(duration, 666666);
  EXPECT_EQ(header.biWidth, 160);
  EXPECT_FALSE(device_->GetSmallFormat(3, &duration, &header));
  EXPECT_FALSE(device_->GetSmallFormat(-1, &duration, &header));
}

TEST_F(VideoDeviceTest, PropertiesGoToTheCameraWithTheDevicesRecord) {
  StartParked();
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  EXPECT_TRUE(device_->SetPropertyByType(2, 128));
  EXPECT_FALSE(device_->SetPropertyByType(1000, 1));
  platform::LockHolder h(camera_->lock);
  // The refused type 1000 left no trace: the last pair set is still the first one.
  EXPECT_EQ(camera_->last_set, (std::pair<std::int32_t, std::int32_t>{2, 128}));
}

// An operation that holds a use keeps the device, not its camera: retirement closes the camera
// at once (its graph and event monitor stop), a still that waits for a frame or starts later
// fails without waiting, and the device goes with the last use.
TEST_F(VideoDeviceTest, RetirementClosesTheCameraAtOnceAndTheDeviceGoesWithItsLastUse) {
  ASSERT_TRUE(Start(320, 240));
  VideoDevice::Use use;
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    use = device_->AcquireUse();
  }
  // Room for the header and 320 * 240 * 3 = 230400 bytes of 24-bit pixels; a row of 960 bytes is a
  // multiple of 4 and needs no padding.
  std::vector<std::uint8_t> picture(VideoStills::kBitmapInfoHeaderBytes + 320 * 240 * 3);
  // The still blocks until a frame comes, and none is delivered, so it runs on its own thread; the
  // clock stands still, so it cannot time out either.
  std::future<bool> waiting = std::async(std::launch::async, [&] {
    return use->stills().CaptureStill(picture, 320, 240, 24, "", 0, 0, 0, 0);
  });
  while (clock_.SleeperCount() < 2) std::this_thread::yield();  // the still and the VideoThread

  {
    AutoAdvance time(clock_);
    // The thread is stopped before ServerLock is taken; the lock is then held for the retirement.
    device_->StopThread();
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // release hands the device over to Retire, so the fixture's destructor finds device_ empty and
    // does not delete it again.
    VideoDevice::Retire(device_.release());
  }
  EXPECT_EQ(camera_->Destroyed(), 1);
  EXPECT_FALSE(camera_->IsOpen());
  EXPECT_EQ(Process().streaming_device.load(), nullptr);
  if (waiting.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the still kept waiting for a frame";
    // A future from std::async blocks in its destructor, so after a failure time has to run until
    // the still gives up, or the test would hang.
    AutoAdvance time(clock_);  // until it gives up
    waiting.wait();
  }
  EXPECT_FALSE(waiting.get());
  {
    AutoAdvance time(clock_);
    EXPECT_FALSE(use->stills().CaptureStill(picture, 320, 240, 24, "", 0, 0, 0, 0));
  }

  // The last use is moved to another thread and dropped there, so the device may go on a thread
  // that did not create it.
  std::thread other([u = std::move(use)]() mutable { u.Reset(); });
  other.join();
  // Still 1: the camera was closed at retirement and is not destroyed a second time with the
  // device.
  EXPECT_EQ(camera_->Destroyed(), 1);
}

// The stop wait sleeps on any thread, PauseMutex's owner included (the main thread, which ends
// the last camera at shut-down; here the test thread, which made the mutexes): it does not spin
// until the VideoThread has ended.
TEST_F(VideoDeviceTest, StopThreadSleepsOnTheThreadThatOwnsThePauseMutex) {
  platform::ManualClock process_clock;
  // Puts process_clock in place for the scope of the test, as the device is given no clock of its
  // own.
  platform::ScopedProcessClock scoped(process_clock);
  VideoDevice::Services services = Services();
  services.clock = nullptr;  // PauseMutex and the process clock
  device_ = std::make_unique<VideoDevice>(services);
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    ASSERT_TRUE(device_->Start(&record_, 320, 240));
  }
  process_clock.WaitForSleepers(1);  // the VideoThread in its pause

  std::atomic<bool> stopped{false};
  bool slept = false;
  // Looks for two sleepers, the VideoThread and the stop wait, for at most two seconds of real
  // time, so that a spinning wait fails the test instead of hanging it.
  std::thread watcher([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (process_clock.SleeperCount() < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A plain bool is enough, because the test reads it after joining the watcher.
    slept = process_clock.SleeperCount() >= 2;
    // Lets the VideoThread's pause end (and a spinning wait with it).
    while (!stopped.load()) process_clock.Advance(10);
  });
  device_->StopThread();
  stopped.store(true);
  watcher.join();
  EXPECT_TRUE(slept) << "the stop wait did not sleep";
  EXPECT_FALSE(device_->thread_running());
  // The device has to go here, while process_clock still exists; the fixture's destructor would
  // come too late.
  device_.reset();
}

TEST_F(VideoDeviceTest, TheSettingsDialogIsShownOnceWhileItIsUp) {
  auto gate = platform::Event::Create(platform::EventReset::kManual, false);
  {
    platform::LockHolder h(camera_->lock);
    camera_->dialog_gate = gate;
  }
  StartParked();
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  // Returns while the dialog is held at the gate. ServerLock stays held during the wait that
  // follows, so the dialog has to come up without it.
  EXPECT_TRUE(device_->ShowPropertiesAsync());
  while (camera_->dialogs.load() == 0) std::this_thread::yield();
  // The second call also reports success, but the count stays at 1: it opens nothing new.
  EXPECT_TRUE(device_->ShowPropertiesAsync());
  EXPECT_EQ(camera_->dialogs.load(), 1);
  // Lets the dialog end before the fixture destroys the device.
  gate->Set();
}

}  // namespace
}  // namespace vidane::runtime
