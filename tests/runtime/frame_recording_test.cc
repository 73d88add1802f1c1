// The frame-by-frame recording job with the VideoDevice's frame grab: what is written, what is
// reported, and what a time-out, a failing recorder or a close during the wait leave behind.
#include "runtime/video_frame_recording.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "avi/reader.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/temp_dir.h"
#include "runtime/notify_clients.h"
#include "runtime/plug_test_support.h"
#include "core/server_lock.h"
#include "core/server_mutexes.h"

namespace vidane::runtime {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

constexpr std::int32_t kWidth = 32, kHeight = 24;
constexpr WindowHandle kRecordWindow = 0x501;
constexpr WindowHandle kListener = 0x502;

using testing::Posted;

class FrameRecordingTest : public ::testing::Test {
 protected:
  ServerMutexes mutexes_;

  FrameRecordingTest() {
    ServerLockGuard guard(Process().server_lock);
    guard.Acquire();
    Process().client_window_list.Append(kListener);
    windows_.Open(kRecordWindow);
    windows_.Open(kListener);
  }
  ~FrameRecordingTest() override {
    ServerLockGuard guard(Process().server_lock);
    guard.Acquire();
    Process().client_window_list.Clear();
  }

  bool Open(FrameRecording& r) {
    return r.Open(path_, vfw::Rgb24Header(kWidth, kHeight), 10, false, 0, 0, 0, false);
  }

  // Runs the grab on its own thread, as a command thread does.
  std::future<bool> StartGrab(FrameRecording& r) {
    return std::async(std::launch::async,
                      [&] { return r.GrabFrame(grab_, windows_, kRecordWindow); });
  }

  // The frame processing's part, once the grab waits for a frame.
  void DeliverFrame(std::int32_t width = kWidth, std::int32_t height = kHeight) {
    while (!grab_.Pending()) std::this_thread::yield();
    dshow::BitmapInfoHeader h = vfw::Rgb24Header(width, height);
    std::vector<std::uint8_t> pixels(h.biSizeImage, 0x5A);
    filters::FrameData data{pixels.data(), h.biSizeImage, h.biSizeImage};
    grab_.Take(h, data);
  }

  std::size_t FramesInFile() {
    auto reader = avi::AviReader::Open(path_);
    return reader.ok() ? reader.value().streams()[0].chunks.size() : 0;
  }

  TempDir dir_;
  const std::string path_ = dir_ / "frames.avi";
  platform::ManualClock clock_;
  FrameGrab grab_{&clock_};
  testing::WaitingWindows windows_;
};

TEST_F(FrameRecordingTest, AGrabbedFrameIsWrittenAndItsSizeReported) {
  FrameRecording r(3);
  ASSERT_TRUE(Open(r));
  auto grabbed = StartGrab(r);
  DeliverFrame();
  ASSERT_TRUE(grabbed.get());
  const std::uint32_t size = r.CurrentFileSize();
  EXPECT_EQ(size, vfw::Rgb24ImageSize(kWidth, kHeight));
  EXPECT_EQ(windows_.TakePosted(),
            (std::vector<Posted>{{kRecordWindow, targeted::kRecorderProgress, 0,
                                  static_cast<std::intptr_t>(size)}}));
  r.Close();
  EXPECT_EQ(FramesInFile(), 1u);
}

// No frame within 5000 ms: nothing is written and nothing reported; the recording stays open.
TEST_F(FrameRecordingTest, ATimeOutWritesNothing) {
  FrameRecording r(3);
  ASSERT_TRUE(Open(r));
  // An earlier frame sits in the grab's buffer.
  auto first = StartGrab(r);
  DeliverFrame();
  ASSERT_TRUE(first.get());
  windows_.TakePosted();

  auto grabbed = StartGrab(r);
  clock_.WaitForSleepers(1);
  clock_.Advance(FrameGrab::kTimeoutMs - FrameGrab::kPollMs);
  EXPECT_EQ(grabbed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.WaitForSleepers(1);
  clock_.Advance(FrameGrab::kPollMs);
  EXPECT_FALSE(grabbed.get());
  EXPECT_FALSE(grab_.Pending());
  EXPECT_TRUE(windows_.TakePosted().empty());
  EXPECT_EQ(r.CurrentFileSize(), vfw::Rgb24ImageSize(kWidth, kHeight));
  r.Close();
  EXPECT_EQ(FramesInFile(), 1u);
}

TEST_F(FrameRecordingTest, AFrameOfAnotherSizeIsNotWritten) {
  FrameRecording r(3);
  ASSERT_TRUE(Open(r));
  auto grabbed = StartGrab(r);
  DeliverFrame(kWidth * 2, kHeight * 2);
  EXPECT_FALSE(grabbed.get());
  EXPECT_TRUE(windows_.TakePosted().empty());
  EXPECT_EQ(r.CurrentFileSize(), 0u);
}

// The recorder gives up (here: the disk is full): 1560 to every client, 1544 with the check.
TEST_F(FrameRecordingTest, ARecorderThatGivesUpEndsTheCapture) {
  media::RecorderEnvironment env;
  env.free_bytes = [](const std::string&) -> std::optional<std::uint64_t> { return 1000; };
  FrameRecording r(3, env);
  ASSERT_TRUE(Open(r));
  auto grabbed = StartGrab(r);
  DeliverFrame();
  EXPECT_FALSE(grabbed.get());
  EXPECT_EQ(windows_.TakePosted(),
            (std::vector<Posted>{{kListener, notify::kRecordingEnded, 0, 0},
                                 {kRecordWindow, targeted::kRecordingFinished, 0,
                                  protocol::targeted::kRecordingUsable}}));
}

// A stop while the grab waits closes the file; the grab then writes nothing and needs nothing the
// stop destroyed. The camera closing ends the wait at once.
TEST_F(FrameRecordingTest, AStopOrACameraEndDuringTheWait) {
  auto r = std::make_shared<FrameRecording>(3);
  ASSERT_TRUE(Open(*r));
  auto grabbed = std::async(std::launch::async, [this, shared = r] {
    return shared->GrabFrame(grab_, windows_, kRecordWindow);
  });
  while (!grab_.Pending()) std::this_thread::yield();
  r->Close();
  r.reset();
  DeliverFrame();
  EXPECT_TRUE(grabbed.get());
  EXPECT_TRUE(windows_.TakePosted().empty());
  EXPECT_FALSE(fs::exists(path_));  // no frame: removed at the stop

  FrameRecording other(3);
  ASSERT_TRUE(Open(other));
  auto waiting = StartGrab(other);
  while (!grab_.Pending()) std::this_thread::yield();
  grab_.End();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(other.GrabFrame(grab_, windows_, kRecordWindow));  // at once after the end
}

}  // namespace
}  // namespace vidane::runtime
