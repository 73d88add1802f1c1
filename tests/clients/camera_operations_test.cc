// The client camera operations on the shared VideoDevice, with a fake camera behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "clients/camera_client.h"
#include "clients/client_fixture.h"
#include "clients/client_table.h"
#include "clients/last_camera.h"
#include "clients/registry_key.h"
#include "clients/video_device_backend.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "plug/plug_window.h"
#include "runtime/fake_camera_device.h"
#include "runtime/video_device.h"
#include "runtime/video_test_support.h"

namespace vidane::clients {
namespace {

using core::Process;
using core::ServerLockGuard;
using runtime::CaptureSize;
using runtime::VideoDevice;
using runtime::testing::AutoAdvance;
using runtime::testing::FakeCameraState;
using testing::ClientFixture;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Posted;

constexpr core::WindowHandle kPlugWindow = 9000;
constexpr char kSettingsKey[] = "HKEY_CURRENT_USER\\Software\\Vidane Tests\\Viewer";

// A record as a client sends it back: only the identity fields matter.
device::DeviceRecord Identity(std::uint16_t ordinal, std::int32_t family) {
  // The remaining fields keep their defaults, so a camera opened with such a record shows that the
  // lookup needs just these two.
  device::DeviceRecord r;
  r.ordinal = ordinal;
  r.family = family;
  return r;
}

// Puts a real VideoDeviceBackend between the clients and a fake camera. The state in camera_ is
// shared by every fake device the factory makes, so its counts of opened and destroyed cameras run
// across a change of camera. The members are declared in order of need: the clock comes before
// what advances it, and the backend, which uses both clock and camera state, comes last.
class CameraOperationsTest : public ClientFixture {
 protected:
  CameraOperationsTest() {
    windows_.Open(kPlugWindow);
    // These are the sizes the camera can deliver. A test that wants a refusal must ask for one
    // outside this list, such as 352 x 288.
    camera_->Offer(160, 120);
    camera_->Offer(320, 240);
    camera_->Offer(640, 480);
    camera_->Offer(640, 360);
    // The base fixture's services get the backend here, so it is in place before a test makes its
    // first client.
    services_.cameras = &backend_;
  }
  ~CameraOperationsTest() override {
    // The clients' last CloseDevice needs the camera layer, which goes before the base fixture.
    clients_.clear();
    {
      ServerLockGuard g(Process().server_lock);
      g.Acquire();
      // A device can outlive its clients, for instance when a preview window is left on it. Each
      // one is taken off the list before it is deleted, so the list never holds a deleted device
      // and the loop comes to an end.
      while (!Process().video_device_list.Empty()) {
        backend_.StopAndDelete(Process().video_device_list.RemoveFirst());
      }
    }
  }

  // The client is identified before it opens anything, because the application name and key decide
  // which settings it loads and with whom it shares them.
  CameraClient* Client(const char* application = "viewer.exe", const char* key = "") {
    CameraClient* c = NewClient();
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    c->Identify(application, key);
    return c;
  }
  // A client with the first camera of the DeviceList open.
  CameraClient* OpenedClient(const char* application = "viewer.exe", const char* key = "") {
    // A null record asks for the first known camera, so a test must call AddCamera before this.
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    CameraClient* c = Client(application, key);
    EXPECT_TRUE(c->OpenDevice(nullptr));
    return c;
  }
  // The pointer is not owned and stays valid only while the device exists. It must not be used
  // after the last client has closed or another camera has been opened.
  VideoDevice* DeviceOf(CameraClient* c) {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return c->device();
  }
  std::int32_t VideoDeviceCount() {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return Process().video_device_list.Count();
  }
  ImageSize VideoSize(CameraClient* c) {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return c->video_size();
  }
  ImageSize StillSize(CameraClient* c) {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return c->still_size();
  }
  // Sets the recording mark without running a recorder, which is enough for the device to count as
  // busy.
  void MakeRecording(VideoDevice* device) {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    device->SetRecording(1);
  }
  // Waits (in real time) until the camera delivers `size`.
  bool CameraReaches(CaptureSize size) {
    // Uses the real clock because the manual one does not follow real time. The size can change
    // some time after the call that asked for it, so this polls each millisecond and gives up with
    // false after 5 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (camera_->Current() != size) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  runtime::testing::RuntimeStandIn runtime_{kPlugWindow};
  platform::ManualClock clock_;  // the VideoDevices' own pauses, moved on by time_
  AutoAdvance time_{clock_};
  // Held here as well as by the factory, so that the counts can still be read after a device has
  // been destroyed.
  std::shared_ptr<FakeCameraState> camera_ = std::make_shared<FakeCameraState>();
  VideoDeviceBackend backend_{VideoDevice::Services{&windows_, LastCameraSaver(store_.get()),
                                                    runtime::testing::FakeCameraFactory(camera_),
                                                    &clock_}};
};

TEST_F(CameraOperationsTest, OpeningTheFirstCameraWithoutARecord) {
  CameraClient* a = Client();
  // With no known camera, the request for the first one fails as a bad index and not as an unknown
  // camera.
  EXPECT_FALSE(a->OpenDevice(nullptr));
  EXPECT_EQ(LastError(a), error::kNoSuchIndex);

  AddCamera(0, 6, "First");
  AddCamera(1, 6, "Second");
  // Opened and registered before the camera, so that the window is there to receive the message
  // about the opening.
  windows_.Open(50);
  a->RegisterNotifyWindow(50);
  ASSERT_TRUE(a->OpenDevice(nullptr));
  EXPECT_EQ(LastError(a), error::kNone);
  VideoDevice* device = DeviceOf(a);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(VideoDeviceCount(), 1);
  EXPECT_TRUE(camera_->IsOpen());
  {
    // The fake camera's fields have a lock of their own. It is released before server_lock is
    // taken below.
    platform::LockHolder h(camera_->lock);
    EXPECT_EQ(camera_->opened_with, (CaptureSize{320, 240}));  // the client's video size
  }
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  EXPECT_STREQ(device->record()->friendly_name, "First");
  // Contains is used because this check does not depend on what else the opening posts.
  EXPECT_THAT(windows_.TakePosted(), Contains(Posted{50, protocol::notify::kCameraOpened, 0, 0}));
}

TEST_F(CameraOperationsTest, AClientRecordNamesTheKnownCameraByIdentity) {
  AddCamera(0, 6, "First");
  device::DeviceRecord* second = AddCamera(1, 3, "Second");
  const device::DeviceRecord asked = Identity(1, 3);
  CameraClient* a = Client();
  ASSERT_TRUE(a->OpenDevice(&asked));
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  // Compares addresses: the device refers to the known record and not to the copy the client
  // passed in.
  EXPECT_EQ(a->device()->record(), second);
}

TEST_F(CameraOperationsTest, OpenErrors) {
  AddCamera(0, 6, "First");
  AddCamera(1, 6, "Second");
  CameraClient* a = OpenedClient();
  // A client that already has a camera is refused, even when it asks for no particular one.
  EXPECT_FALSE(a->OpenDevice(nullptr));
  EXPECT_EQ(LastError(a), error::kAlreadyOpen);

  CameraClient* b = Client();
  const device::DeviceRecord unknown = Identity(7, 0);
  EXPECT_FALSE(b->OpenDevice(&unknown));
  EXPECT_EQ(LastError(b), error::kUnknownCamera);

  // Another camera while a recording runs on this one: nothing changes.
  VideoDevice* device = DeviceOf(a);
  // The mark makes the shared device busy, so moving to the second camera would cut off a
  // recording that belongs to someone else.
  MakeRecording(device);
  const device::DeviceRecord second = Identity(1, 6);
  EXPECT_FALSE(b->OpenDevice(&second));
  EXPECT_EQ(LastError(b), error::kBusy);
  EXPECT_EQ(DeviceOf(a), device);
  EXPECT_EQ(DeviceOf(b), nullptr);
  // Still one opening, so the request was refused before another camera was tried.
  EXPECT_EQ(camera_->Opens(), 1);
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    device->ClearRecording();
  }

  // While cameras are released on request, opening is refused without an error code.
  CameraClient* c = Client();
  SetReleasedForTest(true);
  EXPECT_FALSE(c->OpenDevice(nullptr));
  EXPECT_EQ(LastError(c), error::kNone);
}

TEST_F(CameraOperationsTest, ACameraThatFailsToOpenLeavesNoClientWithACamera) {
  AddCamera(0, 6, "First");
  AddCamera(1, 6, "Second");
  CameraClient* a = OpenedClient();
  {
    platform::LockHolder h(camera_->lock);
    camera_->open_succeeds = false;
  }
  CameraClient* b = Client();
  const device::DeviceRecord second = Identity(1, 6);
  // The shared device is given up before the new camera is tried. When that camera fails there is
  // nothing to return to, so a loses its camera as well.
  EXPECT_FALSE(b->OpenDevice(&second));
  EXPECT_EQ(LastError(b), error::kOpenFailed);
  EXPECT_EQ(DeviceOf(a), nullptr);
  EXPECT_EQ(DeviceOf(b), nullptr);
  EXPECT_EQ(VideoDeviceCount(), 0);
  EXPECT_EQ(camera_->Destroyed(), 2);  // the first camera, and the one that did not open
}

TEST_F(CameraOperationsTest, TwoClientsShareOneCameraUntilTheLastLeaves) {
  AddCamera(0, 6);
  CameraClient* a = OpenedClient();
  CameraClient* b = OpenedClient();
  EXPECT_EQ(DeviceOf(a), DeviceOf(b));
  // The second client joined the device already there instead of opening the camera again.
  EXPECT_EQ(camera_->Opens(), 1);

  EXPECT_TRUE(a->CloseDevice());
  EXPECT_EQ(VideoDeviceCount(), 1);
  EXPECT_TRUE(camera_->IsOpen());

  EXPECT_TRUE(b->CloseDevice());
  EXPECT_EQ(VideoDeviceCount(), 0);
  EXPECT_EQ(camera_->Destroyed(), 1);

  EXPECT_TRUE(b->CloseDevice());  // never fails
  EXPECT_EQ(LastError(b), error::kNoCamera);
}

TEST_F(CameraOperationsTest, APreviewWindowLeftOnTheDeviceKeepsItOpen) {
  AddCamera(0, 6);
  CameraClient* a = OpenedClient();
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // Added straight to the device, so this window belongs to no client and closing a does not
    // remove it. The fields are the window, its rectangle, width, height and visibility.
    a->device()->previews().Add({77, 0, 0, 320, 240, 320, 240, 1});
  }
  EXPECT_TRUE(a->CloseDevice());
  // A device is kept while it has clients or preview windows, and here one window is enough. The
  // fixture's destructor deletes it.
  EXPECT_EQ(VideoDeviceCount(), 1);
  EXPECT_TRUE(camera_->IsOpen());
}

TEST_F(CameraOperationsTest, AClientReleasedWithItsCameraOpenClosesIt) {
  AddCamera(0, 6);
  CameraClient* a = OpenedClient();
  CameraClient* b = OpenedClient();
  windows_.Open(100);
  a->AttachPreview({100, 0, 0, 320, 240, 1});

  DestroyClient(a);
  EXPECT_EQ(VideoDeviceCount(), 1);
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // Releasing a took its preview window off the shared device, which stays open for b.
    EXPECT_EQ(b->device()->previews().Count(), 0);
  }
  DestroyClient(b);
  EXPECT_EQ(VideoDeviceCount(), 0);
  EXPECT_EQ(camera_->Destroyed(), 1);
}

TEST_F(CameraOperationsTest, OpeningAnotherCameraMovesEveryClientAndPreviewWindow) {
  AddCamera(0, 6, "First");
  AddCamera(1, 6, "Second");
  CameraClient* a = OpenedClient();
  windows_.Open(100);
  a->AttachPreview({100, 10, 20, 330, 260, 1});

  CameraClient* b = Client();
  const device::DeviceRecord second = Identity(1, 6);
  // Opening a different camera replaces the device for everyone who uses it: the old one is
  // closed, and its clients and preview windows are carried over to the new one.
  ASSERT_TRUE(b->OpenDevice(&second));

  VideoDevice* now = DeviceOf(b);
  EXPECT_EQ(DeviceOf(a), now);
  EXPECT_EQ(VideoDeviceCount(), 1);
  EXPECT_EQ(camera_->Destroyed(), 1);  // the first camera is closed
  EXPECT_EQ(camera_->Opens(), 2);
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  EXPECT_STREQ(now->record()->friendly_name, "Second");
  // The window must arrive on the new device with its rectangle and visibility intact, without a
  // attaching it again.
  const runtime::PreviewWindow* entry = now->previews().Find(100);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->left, 10);
  EXPECT_EQ(entry->bottom, 260);
  EXPECT_EQ(entry->width, 320);
  EXPECT_EQ(entry->visible, 1);
  PreviewPlacement placement;
  // Shows that the moved window is still known as the one belonging to a.
  EXPECT_TRUE(backend_.FindPreview(*a, &placement));
  EXPECT_EQ(placement.window, 100u);
}

TEST_F(CameraOperationsTest, TheMainApplicationFollowsEveryOpenedCamera) {
  AddCamera(0, 6, "First");
  AddCamera(1, 6, "Second");
  CameraClient* main_app = Client("brillcam.exe");
  // Differs from the name above in letter case alone and is not recognised, so the comparison is
  // case-sensitive.
  CameraClient* other_case = Client("BrillCam.exe");
  CameraClient* a = OpenedClient();
  // main_app never opens a camera itself; it was given this one when a opened it.
  EXPECT_EQ(DeviceOf(main_app), DeviceOf(a));
  EXPECT_EQ(DeviceOf(other_case), nullptr);

  ASSERT_TRUE(a->CloseDevice());
  CameraClient* b = Client();
  const device::DeviceRecord second = Identity(1, 6);
  ASSERT_TRUE(b->OpenDevice(&second));
  EXPECT_EQ(DeviceOf(main_app), DeviceOf(b));
  // a closed its camera before the second one was opened, so it is not moved along.
  EXPECT_EQ(DeviceOf(a), nullptr);
}

TEST_F(CameraOperationsTest, TheVideoSizeDrivesTheCaptureSizeThroughThePreviewWindow) {
  AddCamera(0, 6);
  CameraClient* a = OpenedClient();
  windows_.Open(100);
  a->AttachPreview({100, 0, 0, 640, 480, 1});

  // The camera does not offer 352 x 288. The call fails before anything is stored, so the old size
  // remains.
  EXPECT_FALSE(a->SetVideoSize(352, 288));
  EXPECT_EQ(LastError(a), error::kNoFormat);
  EXPECT_EQ(VideoSize(a), (ImageSize{320, 240}));

  ASSERT_TRUE(a->SetVideoSize(640, 480));
  EXPECT_EQ(VideoSize(a), (ImageSize{640, 480}));
  // Setting the video size sets the still size to the same value.
  EXPECT_EQ(StillSize(a), (ImageSize{640, 480}));
  // The camera may change over after SetVideoSize has returned, so the test waits for it.
  EXPECT_TRUE(CameraReaches({640, 480}));
}

TEST_F(CameraOperationsTest, WideStillsRunWithAVgaVideoSize) {
  AddCamera(0, 6);
  CameraClient* a = OpenedClient();
  // The fake camera has no hardware still path, so the still size is not taken by the camera.
  EXPECT_FALSE(a->SetStillSize(1280, 960));
  // A still wider than 640 raises the video size to 640 x 480, and both sizes are kept although
  // the call returned false.
  EXPECT_EQ(VideoSize(a), (ImageSize{640, 480}));
  EXPECT_EQ(StillSize(a), (ImageSize{1280, 960}));
}

TEST_F(CameraOperationsTest, PreviewWindowsOfAClient) {
  AddCamera(0, 6);
  CameraClient* a = OpenedClient();
  CameraClient* b = OpenedClient();
  windows_.Open(100);
  EXPECT_TRUE(a->AttachPreview({100, 0, 0, 320, 240, 1}));
  EXPECT_FALSE(a->AttachPreview({101, 0, 0, 320, 240, 1}));  // one per client
  EXPECT_FALSE(b->AttachPreview({100, 0, 0, 320, 240, 1}));  // the device has it already

  // The block names window 0, but the move goes to the window the client attached. Only the
  // rectangle and visibility are taken from the block.
  EXPECT_TRUE(a->MovePreview({0, 5, 5, 165, 125, 0}));
  PreviewPlacement p;
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    ASSERT_TRUE(backend_.FindPreview(*a, &p));
  }
  EXPECT_EQ(p.window, 100u);  // the registered window, whatever the block names
  EXPECT_EQ(p.right, 165);
  EXPECT_EQ(p.visible, 0);

  EXPECT_TRUE(a->DetachPreview());
  // Once detached, the client has no window left, so a second detach and a move both fail.
  EXPECT_FALSE(a->DetachPreview());
  EXPECT_FALSE(a->MovePreview({0, 5, 5, 165, 125, 0}));
}

TEST_F(CameraOperationsTest, PropertiesAndTheirClientSide) {
  AddCamera(0, 6);
  CameraClient* a = OpenedClient();
  CameraClient* b = OpenedClient();

  EXPECT_FALSE(a->SetProperty(1000, 1));
  EXPECT_EQ(LastError(a), error::kPropertyRejected);

  // The smart mode is kept and shared, yet reported as not done.
  EXPECT_FALSE(a->SetProperty(16, 1));
  // Starts at -1 so that a read that wrote nothing would show.
  std::int32_t value = -1;
  EXPECT_TRUE(a->GetProperty(16, &value));
  EXPECT_EQ(value, 1);

  // Turning the motion detector off is an error for a client that has not turned it on.
  EXPECT_FALSE(b->SetProperty(19, 0));
  EXPECT_EQ(LastError(b), error::kMotionNotArmed);
  EXPECT_TRUE(a->SetProperty(19, 1));
  EXPECT_TRUE(a->GetProperty(19, &value));
  EXPECT_EQ(value, 1);
  // Each client reads its own side of this property: the detector runs for a, while b sees 0.
  EXPECT_TRUE(b->GetProperty(19, &value));
  EXPECT_EQ(value, 0);  // b did not arm it
  // Only the client that armed the detector sets its sensitivity.
  EXPECT_FALSE(b->SetProperty(20, 50));
  EXPECT_FALSE(b->GetProperty(20, &value));
  EXPECT_TRUE(a->SetProperty(20, 60));
  EXPECT_TRUE(a->GetProperty(20, &value));
  EXPECT_EQ(value, 60);

  EXPECT_TRUE(a->SetProperty(29, 1));
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // DeviceOf takes server_lock again while this scope holds it, so the lock has to admit its
    // holder a second time.
    EXPECT_TRUE(DeviceOf(a)->keep_streaming());
  }
  EXPECT_TRUE(b->SetProperty(29, 0));  // b never asked: the device's flag stays
  // a withdraws the request it made itself, and with no other request left the device's flag goes
  // off.
  EXPECT_TRUE(a->SetProperty(29, 0));
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    EXPECT_FALSE(DeviceOf(a)->keep_streaming());
  }

  {
    platform::LockHolder h(camera_->lock);
    // Differs from the 128 set below, so reading 77 proves that the value comes from the camera
    // and is not the last one written.
    camera_->property_value = 77;
  }
  EXPECT_TRUE(a->SetProperty(2, 128));
  EXPECT_TRUE(a->GetProperty(2, &value));
  EXPECT_EQ(value, 77);
}

TEST_F(CameraOperationsTest, ClientsOfOneApplicationSharePreferences) {
  AddCamera(0, 6);
  CameraClient* a = Client("viewer.exe", kSettingsKey);
  CameraClient* b = Client("viewer.exe", kSettingsKey);
  // Uses the same key under another application name, to show that sharing goes by application and
  // not by key alone.
  CameraClient* other = Client("other.exe", kSettingsKey);
  windows_.Open(200);
  windows_.Open(201);
  b->RegisterNotifyWindow(200);
  other->RegisterNotifyWindow(201);
  ASSERT_TRUE(a->OpenDevice(nullptr));
  ASSERT_TRUE(b->OpenDevice(nullptr));
  // Throws away the messages from opening the cameras, so that the exact match below sees just
  // those caused by the new size.
  windows_.TakePosted();

  ASSERT_TRUE(a->SetVideoSize(640, 480));

  EXPECT_EQ(VideoSize(b), (ImageSize{640, 480}));
  EXPECT_EQ(VideoSize(other), (ImageSize{320, 240}));
  // The other client of the same application is told through its own window. Window 201 belongs to
  // a different application and gets nothing.
  EXPECT_THAT(windows_.TakePosted(),
              ElementsAre(Posted{200, protocol::targeted::kSharedSizeChanged, 0, 0}));
  // The size was also saved under the key, so it will be there the next time a client opens with
  // it.
  RegistryKey key(store_.get());
  ASSERT_TRUE(key.Open(kSettingsKey));
  EXPECT_EQ(key.ReadVideoSize(), (ImageSize{640, 480}));
}

TEST_F(CameraOperationsTest, OpeningLoadsTheStoredPreferencesTheCameraCanDeliver) {
  AddCamera(0, 6);
  {
    RegistryKey key(store_.get());
    ASSERT_TRUE(key.Open(kSettingsKey));
    // Stored before the client exists, so the values can reach it only through the load done on
    // opening. The camera offers 640 x 480, so that size is accepted.
    key.WriteVideoSize({640, 480});
    key.WriteMotionSensitivity(99);
  }
  CameraClient* a = OpenedClient("viewer.exe", kSettingsKey);
  EXPECT_EQ(VideoSize(a), (ImageSize{640, 480}));
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  EXPECT_EQ(a->motion_sensitivity(), 99);
}

TEST_F(CameraOperationsTest, ARawRequestIsPassedWithItsSizes) {
  AddCamera(0, 6);
  CameraClient* a = OpenedClient();
  std::uint8_t in[32] = {};
  std::uint8_t out[4] = {};
  // Held for the rest of the test, because the device pointer is read and used under it.
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  VideoDevice& device = *a->device();
  // The call passes 32 bytes in and 4 out, each block with its true size.
  EXPECT_TRUE(backend_.PassKsProperty(device, 0, in, sizeof in, out, sizeof out));
  // A missing input block goes to the driver as an empty one.
  EXPECT_FALSE(backend_.PassKsProperty(device, 0, nullptr, 32, out, sizeof out));
  // A negative input length makes the request fail, even though the block itself is there.
  EXPECT_FALSE(backend_.PassKsProperty(device, 0, in, -5, out, sizeof out));
}

}  // namespace
}  // namespace vidane::clients
