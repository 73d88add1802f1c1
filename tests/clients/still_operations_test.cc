// The client still operations (command 12) on the shared VideoDevice, with a fake camera whose
// frames a thread of the test feeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clients/camera_client.h"
#include "clients/client_fixture.h"
#include "clients/video_device_backend.h"
#include "platform/shared_memory.h"
#include "runtime/fake_camera_device.h"
#include "runtime/recorded_shutter_sound.h"
#include "runtime/video_device.h"
#include "runtime/video_test_support.h"

namespace vidane::clients {
namespace {

using core::Process;
using core::ServerLockGuard;
using runtime::CaptureSize;
using runtime::VideoDevice;
using runtime::testing::FakeCameraState;
using testing::ClientFixture;
using ::testing::Contains;
using ::testing::ElementsAre;

constexpr core::WindowHandle kPlugWindow = 9000;
// Fills destinations before a call, so that bytes past an image, or a whole buffer after a
// failure, can be checked as unwritten.
constexpr std::uint8_t kUntouched = 0xEE;

// The file is 54 header bytes plus rows of 24-bit pixels, each rounded up to a multiple of 32
// bits. For 320 x 240 a row is 7680 bits or 960 bytes, which gives 230400 bytes of pixels and
// 230454 in all.
std::size_t BmpBytes(CaptureSize size) {
  return 54 + static_cast<std::size_t>(((size.width * 24 + 31) & ~31) / 8 * size.height);
}

// The StillBlock of command 12: a path or mapping name at 4, the mapping's size at 772.
std::vector<std::uint8_t> StillBlock(const std::string& text, std::int32_t mapping_size = 0) {
  std::vector<std::uint8_t> block(776, 0);
  // At most 255 characters go into the zeroed block, so a zero byte follows the text at any
  // length.
  std::memcpy(block.data() + 4, text.data(), std::min<std::size_t>(text.size(), 255));
  std::memcpy(block.data() + 772, &mapping_size, 4);
  return block;
}

// Joins the client fixture to a VideoDeviceBackend over a fake camera, with a thread that delivers
// its frames. Tests begin with Opened. They take ServerLock to touch the device or the client's
// settings directly, but release it before sending commands or taking snapshots, since those may
// have to wait for frames.
class StillOperationsTest : public ClientFixture {
 protected:
  StillOperationsTest() {
    windows_.Open(kPlugWindow);
    camera_->Offer(160, 120);
    camera_->Offer(320, 240);
    camera_->Offer(640, 480);
    // Has to be set before a client is made, because NewClient passes services_ on.
    services_.cameras = &backend_;
  }
  // The order matters. The feeder stops first because it uses camera_. The clients go next:
  // clients_ belongs to the base class and would otherwise outlive backend_. The devices left in
  // the process-wide list are then removed and deleted under ServerLock.
  ~StillOperationsTest() override {
    feeding_.store(false);
    if (feeder_.joinable()) feeder_.join();
    clients_.clear();
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    while (!Process().video_device_list.Empty()) {
      backend_.StopAndDelete(Process().video_device_list.RemoveFirst());
    }
  }

  // A client with a camera of `family` open at 640 x 480 and a video size of 320 x 240, and
  // frames flowing.
  CameraClient* Opened(std::int32_t family = 6) {
    AddCamera(0, family);
    CameraClient* c = NewClient();
    EXPECT_TRUE(c->OpenDevice(nullptr));
    {
      ServerLockGuard g(Process().server_lock);
      g.Acquire();
      // Differs from the client's video size on purpose, so that a still at 320 x 240 has to
      // switch the stream. It also accounts for one entry in the camera's SizeRequests.
      c->device()->SetCaptureSize(640, 480);
      c->set_video_size({320, 240});
      c->SetShutterSound("/sounds/click.wav");
    }
    // Set before the thread starts, or its loop could end at once.
    feeding_.store(true);
    // Assigning to a std::thread that is still joinable ends the process, so a test that calls
    // Opened again must join feeder_ first.
    feeder_ = std::thread([this] {
      while (feeding_.load()) {
        camera_->DeliverFrame();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    return c;
  }
  // Takes the setter as a member pointer so that any setter with one 32-bit argument can run under
  // ServerLock.
  void Set(CameraClient* c, void (CameraClient::*setter)(std::int32_t), std::int32_t v) {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    (c->*setter)(v);
  }

  runtime::testing::RuntimeStandIn runtime_{kPlugWindow};
  runtime::testing::RecordedShutterSound sound_;
  std::shared_ptr<FakeCameraState> camera_ = std::make_shared<FakeCameraState>();
  // The lambda runs at once, while the members are being initialised, and uses camera_ and sound_.
  // Both must therefore stay declared above backend_; that order also destroys them after it.
  VideoDeviceBackend backend_{[this] {
    VideoDevice::Services s{&windows_, nullptr, runtime::testing::FakeCameraFactory(camera_),
                            nullptr};
    s.shutter_sound = &sound_;
    return s;
  }()};
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
};

// The image may be longer than the bitmap, as callers pass buffers with spare bytes at the end.
// The header fields are copied out with memcpy because the vector gives no alignment for them at
// these offsets. A failed ASSERT leaves this helper but not the calling test.
void ExpectBmpImage(const std::vector<std::uint8_t>& image, CaptureSize size) {
  ASSERT_GE(image.size(), BmpBytes(size));
  EXPECT_EQ(image[0], 'B');
  EXPECT_EQ(image[1], 'M');
  std::uint32_t file_size = 0, reserved = 1, offset = 0;
  std::memcpy(&file_size, &image[2], 4);
  std::memcpy(&reserved, &image[6], 4);
  std::memcpy(&offset, &image[10], 4);
  EXPECT_EQ(file_size, BmpBytes(size));
  EXPECT_EQ(reserved, 0u);
  EXPECT_EQ(offset, 54u);
  dshow::BitmapInfoHeader h;
  std::memcpy(&h, &image[14], sizeof h);
  EXPECT_EQ(h.biWidth, size.width);
  EXPECT_EQ(h.biHeight, size.height);
  EXPECT_EQ(h.biBitCount, 24);
  EXPECT_EQ(h.biSizeImage, BmpBytes(size) - 54);
}

TEST_F(StillOperationsTest, AStillAtTheClientsSizeSwitchesTheStreamForIt) {
  CameraClient* c = Opened();
  std::vector<std::uint8_t> image(BmpBytes({320, 240}) + 10, kUntouched);
  ASSERT_EQ(
      c->SendCommand(12, 1, 0, nullptr, 0, image.data(), static_cast<std::int32_t>(image.size())),
      com::S_OK);
  ExpectBmpImage(image, {320, 240});
  EXPECT_EQ(image.back(), kUntouched);  // nothing past the image
  EXPECT_THAT(camera_->SizeRequests(), Contains(CaptureSize{320, 240}));
  // A still leaves the format unpinned, whereas a frame capture keeps it pinned.
  EXPECT_FALSE(Process().format_pinned.load());
  EXPECT_THAT(sound_.Played(), ElementsAre("/sounds/click.wav"));
}

// Families 3 and 5 in smart mode take their stills from a 640 x 480 stream; others do not.
TEST_F(StillOperationsTest, SmartStillsStreamAt640x480) {
  struct Case {
    std::int32_t family, smart;
    CaptureSize first_switch;
  };
  for (const Case& k : {Case{3, 1, {640, 480}}, Case{5, 1, {640, 480}}, Case{6, 1, {320, 240}},
                        Case{3, 0, {320, 240}}}) {
    SCOPED_TRACE(::testing::Message() << "family " << k.family << " smart " << k.smart);
    CameraClient* c = Opened(k.family);
    Set(c, &CameraClient::set_smart_mode, k.smart);
    {
      // The stream runs at another size than the client's, so the still switches it.
      ServerLockGuard g(Process().server_lock);
      g.Acquire();
      c->device()->SetCaptureSize(160, 120);
    }
    // Requests up to this count come from the setup, so the entry at this index is the first one
    // the still itself makes.
    const std::size_t before = camera_->SizeRequests().size();
    std::vector<std::uint8_t> image(BmpBytes({320, 240}), kUntouched);
    ASSERT_TRUE(c->SnapshotToMemory(image.data(), image.size()));
    // The image has the client's size in every case, even when the stream was switched to 640 x
    // 480 for it.
    ExpectBmpImage(image, {320, 240});
    const std::vector<CaptureSize> requests = camera_->SizeRequests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before], k.first_switch);
    EXPECT_FALSE(Process().format_pinned.load());

    // Takes the setup down within the pass, so that the next Opened can start a new feeder and
    // finds no device, client or listed camera from this one.
    feeding_.store(false);
    feeder_.join();
    clients_.clear();
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    while (!Process().video_device_list.Empty()) {
      backend_.StopAndDelete(Process().video_device_list.RemoveFirst());
    }
    Process().device_list.Clear();
  }
}

TEST_F(StillOperationsTest, ADestinationTooSmallFailsWithNothingWritten) {
  CameraClient* c = Opened();
  std::vector<std::uint8_t> image(BmpBytes({320, 240}) + 16, kUntouched);
  // One byte less than the 230454 needed. The real buffer is larger than the size declared, so a
  // write past the declared end would show in the check below and not damage other memory.
  const std::int32_t short_by_one = static_cast<std::int32_t>(BmpBytes({320, 240})) - 1;
  EXPECT_EQ(c->SendCommand(12, 1, 0, nullptr, 0, image.data(), short_by_one), com::S_FALSE);
  EXPECT_TRUE(
      std::all_of(image.begin(), image.end(), [](std::uint8_t b) { return b == kUntouched; }));
  EXPECT_EQ(camera_->SizeRequests().size(), 1u);  // only the fixture's own switch
}

TEST_F(StillOperationsTest, NoStillWhileRecording) {
  CameraClient* c = Opened();
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    c->device()->SetRecording(1);
  }
  std::vector<std::uint8_t> image(BmpBytes({320, 240}), kUntouched);
  EXPECT_FALSE(c->SnapshotToMemory(image.data(), image.size()));
  EXPECT_EQ(LastError(c), error::kBusy);
  EXPECT_FALSE(c->SnapshotToFile(dir_ / "still.bmp"));
  EXPECT_EQ(LastError(c), error::kBusy);
  // The recording mark was set by hand with no recording behind it, so it is taken back before the
  // fixture stops the device.
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  c->device()->ClearRecording();
}

TEST_F(StillOperationsTest, SnapshotToFileWritesABmpAtTheClientsSize) {
  CameraClient* c = Opened();
  const std::string path = dir_ / "snap.bmp";
  const std::vector<std::uint8_t> block = StillBlock(path);
  // Sub-operation 0 takes its destination path from the input block, so there is no output buffer.
  ASSERT_EQ(
      c->SendCommand(12, 0, 0, block.data(), static_cast<std::int32_t>(block.size()), nullptr, 0),
      com::S_OK);
  EXPECT_EQ(std::filesystem::file_size(path), BmpBytes({320, 240}));
}

// Without a still pin a hardware still is a still from the stream.
TEST_F(StillOperationsTest, SnapshotStillFallsBackToTheStream) {
  CameraClient* c = Opened();
  std::vector<std::uint8_t> image(BmpBytes({320, 240}), kUntouched);
  ASSERT_TRUE(c->SnapshotStill(image.data(), image.size()));
  ExpectBmpImage(image, {320, 240});
}

TEST_F(StillOperationsTest, StillsIntoTheClientsSharedMemory) {
  CameraClient* c = Opened();
  const std::size_t needed = BmpBytes({320, 240});
  struct Case {
    const char* name;
    std::size_t created;    // 0: no mapping of that name
    std::int32_t declared;  // the size the block claims
    std::int32_t sub;
    com::HRESULT result;
  };
  // Both the mapping's real size and the size the block declares must hold the image: one byte
  // short in either fails, even when the other is enough. The last case has 100 spare bytes to
  // show that nothing is written past the image.
  const Case cases[] = {
      {"still-missing", 0, static_cast<std::int32_t>(needed), 3, com::S_FALSE},
      {"still-small", needed - 1, static_cast<std::int32_t>(needed), 3, com::S_FALSE},
      {"still-claims-less", needed, static_cast<std::int32_t>(needed) - 1, 3, com::S_FALSE},
      {"still-fits", needed, static_cast<std::int32_t>(needed), 3, com::S_OK},
      {"still-pin", needed + 100, static_cast<std::int32_t>(needed + 100), 4, com::S_OK},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    platform::SharedMemory mapping;
    // Declared after the mapping, so the view is destroyed before the mapping it came from.
    platform::SharedMemoryView view;
    if (k.created) {
      auto made = platform::SharedMemory::Create(k.name, k.created);
      ASSERT_TRUE(made.ok());
      mapping = std::move(made.value());
      auto mapped = mapping.MapAll();
      ASSERT_TRUE(mapped.ok());
      view = std::move(mapped.value());
      std::memset(view.data(), kUntouched, view.size());
    }
    const std::vector<std::uint8_t> block = StillBlock(k.name, k.declared);
    EXPECT_EQ(c->SendCommand(12, k.sub, 0, block.data(), static_cast<std::int32_t>(block.size()),
                             nullptr, 0),
              k.result);
    // With no mapping made there are no bytes to inspect, and the result has already been checked.
    if (!view) continue;
    const std::vector<std::uint8_t> image(view.data(), view.data() + view.size());
    if (k.result == com::S_OK) {
      ExpectBmpImage(image, {320, 240});
      EXPECT_TRUE(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(needed), image.end(),
                              [](std::uint8_t b) { return b == kUntouched; }));
    } else {
      EXPECT_TRUE(
          std::all_of(image.begin(), image.end(), [](std::uint8_t b) { return b == kUntouched; }));
    }
  }
}

// Frame-by-frame captures wait for the camera's frames the same way.

// The CaptureRequest of command 6 sub 1 for a frame-by-frame capture.
std::vector<std::uint8_t> FrameCaptureRequest(const std::string& path, std::int32_t interval,
                                              std::int32_t mode = 3) {
  protocol::CaptureRequest request;
  std::memcpy(request.file_path, path.data(), std::min<std::size_t>(path.size(), 511));
  request.frame_interval_ms = interval;
  request.mode = mode;
  std::vector<std::uint8_t> block(sizeof request);
  std::memcpy(block.data(), &request, sizeof request);
  return block;
}

// In these tests sub 1 starts a capture from a request block, sub 3 takes one frame and sub 2
// stops. An empty block is sent as a null pointer with size 0.
com::HRESULT Capture(CameraClient* c, std::int32_t sub,
                     const std::vector<std::uint8_t>& block = {}) {
  return c->SendCommand(6, sub, 0, block.empty() ? nullptr : block.data(),
                        static_cast<std::int32_t>(block.size()), nullptr, 0);
}

TEST_F(StillOperationsTest, AFrameCaptureSwitchesTheStreamAndKeepsItPinned) {
  CameraClient* c = Opened();  // streaming at 640 x 480, video size 320 x 240
  const std::string path = dir_ / "frames.avi";
  ASSERT_EQ(Capture(c, 1, FrameCaptureRequest(path, 100)), com::S_OK);
  ASSERT_EQ(Capture(c, 3), com::S_OK);
  EXPECT_THAT(camera_->SizeRequests(), Contains(CaptureSize{320, 240}));
  EXPECT_TRUE(Process().format_pinned.load());
  ASSERT_EQ(Capture(c, 3), com::S_OK);
  ASSERT_EQ(Capture(c, 2), com::S_OK);
  // Two frames were taken, so the file must exceed two images of 230454 bytes, that is 460908
  // bytes.
  EXPECT_GT(std::filesystem::file_size(path), 2 * BmpBytes({320, 240}));
  // The flag belongs to the process and not to the fixture, so it is reset here lest a later test
  // start with a pinned format.
  Process().format_pinned.store(false);
}

// The steps build on one another: each leaves the client, the recorder or the device in the state
// that the next one needs.
TEST_F(StillOperationsTest, FrameCaptureErrors) {
  CameraClient* c = Opened();
  // Interval 0 fails before any file opens.
  EXPECT_EQ(Capture(c, 1, FrameCaptureRequest(dir_ / "zero.avi", 0)), com::S_FALSE);
  EXPECT_EQ(LastError(c), error::kRecorder);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zero.avi"));
  // Configured without a recorder (a mode that starts nothing): error 1.
  ASSERT_EQ(Capture(c, 1, FrameCaptureRequest(dir_ / "none.avi", 100, 7)), com::S_OK);
  EXPECT_EQ(Capture(c, 3), com::S_FALSE);
  EXPECT_EQ(LastError(c), error::kRecorder);

  // Accepted although the mode 7 request was never stopped: a configured client without a recorder
  // may start again, while a running recorder refuses.
  ASSERT_EQ(Capture(c, 1, FrameCaptureRequest(dir_ / "a.avi", 100)), com::S_OK);
  // A second start while the recorder runs: error 10.
  EXPECT_EQ(Capture(c, 1, FrameCaptureRequest(dir_ / "b.avi", 100)), com::S_FALSE);
  EXPECT_EQ(LastError(c), error::kBusy);
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // Marks the camera as removed directly in its record, while the client still has the device
    // open and its recorder running.
    c->device()->record()->state = protocol::DeviceRecord::kStateRemoved;
  }
  EXPECT_EQ(Capture(c, 3), com::S_FALSE);
  EXPECT_EQ(LastError(c), error::kCameraUnavailable);
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // The camera becomes available again before the recording mark is set, so the next failure
    // comes from the mark and not from the camera's state.
    c->device()->record()->state = protocol::DeviceRecord::kStateAvailable;
    c->device()->SetRecording(1);
  }
  EXPECT_EQ(Capture(c, 3), com::S_FALSE);
  EXPECT_EQ(LastError(c), error::kBusy);
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // Cleared before the stop below, which is expected to succeed.
    c->device()->ClearRecording();
  }
  ASSERT_EQ(Capture(c, 2), com::S_OK);
  // Stopped: no longer configured, so a frame fails without an error code.
  EXPECT_EQ(Capture(c, 3), com::S_FALSE);
}

// The camera closes while a frame waits without ServerLock: the wait ends, and neither the
// device nor the recording is destroyed under it.
TEST_F(StillOperationsTest, CloseDeviceDuringAFrameWait) {
  CameraClient* c = Opened();
  ASSERT_EQ(Capture(c, 1, FrameCaptureRequest(dir_ / "closed.avi", 100)), com::S_OK);
  // Frames stop before the capture is asked for one, so the wait cannot end by a frame arriving.
  feeding_.store(false);
  feeder_.join();
  std::atomic<bool> waiting{true};
  std::thread frame([&] {
    EXPECT_EQ(Capture(c, 3), com::S_FALSE);
    waiting.store(false);
  });
  // Gives the thread time to enter its wait. The flag still being true then shows that Capture has
  // not returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(waiting.load());
  // Command 4 closes the camera from this thread while the other one waits. The waiting Capture
  // must then return S_FALSE; if it did not wake, the join below would hang.
  EXPECT_EQ(c->SendCommand(4, 0, 0, nullptr, 0, nullptr, 0), com::S_OK);
  frame.join();
  // No frame was ever recorded, and no file may be left behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "closed.avi"));
  Process().format_pinned.store(false);
}

}  // namespace
}  // namespace vidane::clients
