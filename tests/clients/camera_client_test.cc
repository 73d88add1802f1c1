/*
 * Checks what a client does without an open camera: its starting fields, its place in the client
 * table, its notify window, its stored sizes, its COM interfaces and the copying of a capture
 * request. Clients come from the fixture, and the table and window list they join belong to the
 * whole process. That shared state is read under server_lock, either in a helper that takes it for
 * one read or in a guard at the end of a test. Notifications go to the fixture's windows, which
 * keep the posted messages until TakePosted collects them.
 */
#include "clients/camera_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "clients/client_fixture.h"
#include "clients/client_table.h"
#include "runtime/notify_clients.h"

namespace vidane::clients {
namespace {

using core::Process;
using core::ServerLockGuard;
using testing::ClientFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Posted;

// Adds reads of the shared state. Each helper holds server_lock for its own duration and returns a
// copy or a plain value, so a test can call clients freely between reads.
class CameraClientTest : public ClientFixture {
 protected:
  // Copies the handles in list order, so that tests can check the order of registration as well as
  // the contents.
  std::vector<core::WindowHandle> RegisteredWindows() {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    std::vector<core::WindowHandle> out;
    Process().client_window_list.ForEach([&](core::WindowHandle w) { out.push_back(w); });
    return out;
  }
  // The result is a position and not a lasting id: it drops when an earlier client leaves the
  // table.
  std::int32_t TableIndex(CameraClient* c) {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return Process().client_table.IndexOf(c);
  }
  // A result of 0 means that the client has no notify window.
  core::WindowHandle NotifyWindow(CameraClient* c) {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return c->notify_window();
  }
};

TEST_F(CameraClientTest, ConstructionSetsTheInitialFieldsAndJoinsTheTable) {
  CameraClient* a = NewClient();
  CameraClient* b = NewClient();
  EXPECT_EQ(TableIndex(a), 0);
  EXPECT_EQ(TableIndex(b), 1);
  // Held to the end of the test, since the accessors below read the client's fields directly.
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  EXPECT_EQ(a->device(), nullptr);
  EXPECT_EQ(a->last_error(), protocol::error::kNone);
  // The unary plus gives EXPECT_EQ a copy of the value, widened to int where the field is
  // narrower, instead of a reference into the record.
  EXPECT_EQ(+a->compression().size, 16u);
  // The code is stored with its first letter in the lowest byte: 49 56 35 30 in memory spells the
  // four characters.
  EXPECT_EQ(+a->compression().fourcc, 0x30355649u);  // "IV50"
  EXPECT_EQ(+a->compression().quality, -1);
  EXPECT_EQ(+a->compression().key_frame_interval, 15);
  EXPECT_EQ(+a->capture_request().size, 796u);
  // Video and still formats start out the same, as uncompressed 24-bit pictures.
  for (const VideoFormatRecord* f : {&a->video_format(), &a->still_format()}) {
    EXPECT_EQ(+f->size, 64u);
    EXPECT_EQ(+f->header.biSize, 40u);
    EXPECT_EQ(+f->header.biWidth, 320);
    EXPECT_EQ(+f->header.biHeight, 240);
    EXPECT_EQ(+f->header.biPlanes, 1);
    EXPECT_EQ(+f->header.biBitCount, 24);
    EXPECT_EQ(+f->header.biCompression, 0u);
    // 320 x 240 x 3 bytes; rows of 960 bytes need no padding.
    EXPECT_EQ(+f->header.biSizeImage, 230400u);
  }
  EXPECT_EQ(+a->audio_format().format_tag, 0);
  EXPECT_TRUE(a->settings_key().empty());
}

TEST_F(CameraClientTest, DestructionLeavesTheTableButNotTheWindowList) {
  CameraClient* a = NewClient();
  CameraClient* b = NewClient();
  windows_.Open(50);
  ASSERT_TRUE(a->RegisterNotifyWindow(50));
  DestroyClient(a);
  // b had index 1 and moves down to 0, so the table closes the gap that a leaves.
  EXPECT_EQ(TableIndex(b), 0);
  // The handle stays, and notifications keep reaching the window.
  EXPECT_THAT(RegisteredWindows(), ElementsAre(50u));
  runtime::NotifyClients(windows_, runtime::notify::kCamerasChanged);
  EXPECT_THAT(windows_.TakePosted(),
              ElementsAre(Posted{50, protocol::notify::kCamerasChanged, 0, 0}));
  // Another client may unregister it.
  EXPECT_TRUE(b->UnregisterNotifyWindow(50));
  EXPECT_THAT(RegisteredWindows(), IsEmpty());
}

TEST_F(CameraClientTest, AWindowIsRegisteredOnce) {
  CameraClient* a = NewClient();
  CameraClient* b = NewClient();
  EXPECT_TRUE(a->RegisterNotifyWindow(7));
  // The window list holds a handle once for the whole process, so the same client is refused just
  // as another client is.
  EXPECT_FALSE(a->RegisterNotifyWindow(7));
  EXPECT_FALSE(b->RegisterNotifyWindow(7));
  // A refused registration leaves the client's own field unset, and the client can still register
  // a different window.
  EXPECT_EQ(NotifyWindow(b), 0u);
  EXPECT_TRUE(b->RegisterNotifyWindow(8));
  EXPECT_THAT(RegisteredWindows(), ElementsAre(7u, 8u));
}

TEST_F(CameraClientTest, UnregisteringAnUnknownWindowFailsButClearsNotifyWindow) {
  CameraClient* a = NewClient();
  ASSERT_TRUE(a->RegisterNotifyWindow(9));
  EXPECT_FALSE(a->UnregisterNotifyWindow(10));
  // The field is cleared even though the call failed and window 9 is still listed. From here on
  // the list and the client disagree about window 9.
  EXPECT_EQ(NotifyWindow(a), 0u);
  EXPECT_THAT(RegisteredWindows(), ElementsAre(9u));
}

TEST_F(CameraClientTest, NotifyClientsSkipsWindowsThatAreGone) {
  CameraClient* a = NewClient();
  windows_.Open(1);
  // A window opened with user data 0 lacks the mark that IsLiveClientWindow looks for, but
  // NotifyClients does not ask for that mark.
  windows_.Open(2, /*user_data=*/0);  // never marked: still a window, still notified
  windows_.Open(3);
  for (core::WindowHandle w : {1u, 2u, 3u}) ASSERT_TRUE(NewClient()->RegisterNotifyWindow(w));
  // Closing the window does not unregister it, so its handle is still in the list when the
  // notification goes out.
  windows_.Close(3);
  runtime::NotifyClients(windows_, runtime::notify::kVideoButton, 0, 5);
  EXPECT_THAT(windows_.TakePosted(), ElementsAre(Posted{1, protocol::notify::kVideoButton, 0, 5},
                                                 Posted{2, protocol::notify::kVideoButton, 0, 5}));
  // Notifying passes over the closed window without removing it, so the list still has three
  // handles.
  EXPECT_THAT(RegisteredWindows(), ElementsAre(1u, 2u, 3u));
  // This check is stricter than the one in NotifyClients: window 2 exists and has just been sent a
  // message, yet it fails for want of the mark.
  EXPECT_FALSE(runtime::IsLiveClientWindow(windows_, 2));
  EXPECT_TRUE(runtime::IsLiveClientWindow(windows_, 1));
  (void)a;
}

TEST_F(CameraClientTest, NotifyClientsWithNoWindowsPostsNothing) {
  runtime::NotifyClients(windows_, runtime::notify::kCamerasChanged);
  EXPECT_THAT(windows_.TakePosted(), IsEmpty());
}

TEST_F(CameraClientTest, TargetedMessagesNeedALivingWindow) {
  windows_.Open(4);
  // Window 4 was opened but never registered by a client, so a targeted message depends on the
  // window alone and not on the window list.
  EXPECT_TRUE(runtime::PostToClientWindow(windows_, 4, runtime::targeted::kSharedSizeChanged));
  // Handle 0 stands for no window, and 5 below was never opened. Both report false and post
  // nothing.
  EXPECT_FALSE(runtime::PostToClientWindow(windows_, 0, runtime::targeted::kSharedSizeChanged));
  EXPECT_FALSE(runtime::PostToClientWindow(windows_, 5, runtime::targeted::kSharedSizeChanged));
  EXPECT_THAT(windows_.TakePosted(),
              ElementsAre(Posted{4, protocol::targeted::kSharedSizeChanged, 0, 0}));
}

TEST_F(CameraClientTest, OperationsWithoutACameraFail) {
  CameraClient* a = NewClient();
  std::int32_t value = 0;
  std::uint8_t buffer[64] = {};
  EXPECT_FALSE(a->SetProperty(1, 2));
  EXPECT_FALSE(a->GetProperty(1, &value));
  EXPECT_FALSE(a->SetVideoSize(640, 480));
  EXPECT_FALSE(a->AttachPreview({}));
  EXPECT_FALSE(a->DetachPreview());
  EXPECT_FALSE(a->MovePreview({}));
  EXPECT_FALSE(a->StartCapture());
  EXPECT_FALSE(a->StopCapture());
  EXPECT_FALSE(a->CaptureFrame());
  EXPECT_FALSE(a->SnapshotToFile("/tmp/x.bmp"));
  EXPECT_FALSE(a->SnapshotToMemory(buffer, sizeof buffer));
  EXPECT_FALSE(a->SnapshotStill(buffer, sizeof buffer));
  EXPECT_FALSE(a->SaveSettings("HKEY_CURRENT_USER\\Software\\T", 1));
  EXPECT_FALSE(a->LoadSettings("HKEY_CURRENT_USER\\Software\\T", 1));
  // The refusals above are told by the return value alone and leave the error code as it was.
  EXPECT_EQ(LastError(a), protocol::error::kNone);
  // Closing without a camera succeeds and records error 2.
  EXPECT_TRUE(a->CloseDevice());
  EXPECT_EQ(LastError(a), protocol::error::kNoCamera);
}

TEST_F(CameraClientTest, StillSizesUpTo640NeedNoCamera) {
  CameraClient* a = NewClient();
  EXPECT_TRUE(a->SetStillSize(640, 480));
  // Wider stills need the camera's still path.
  EXPECT_FALSE(a->SetStillSize(1280, 960));
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  // The new still size is stored although the call returned false, so a false result does not mean
  // that nothing changed.
  EXPECT_EQ(a->still_size(), (ImageSize{1280, 960}));
  // With no camera open a wide still leaves the video size alone. With one open, the same call
  // raises it to 640 x 480.
  EXPECT_EQ(a->video_size(), (ImageSize{320, 240}));
}

TEST_F(CameraClientTest, SizesOnlyLoadNeedsNoCameraAndFallsBackToDefaults) {
  CameraClient* a = NewClient();
  {
    // Fills the store through a key of its own, which goes out of scope before the client opens
    // the same path.
    RegistryKey key(store_.get());
    ASSERT_TRUE(key.Open("HKEY_CURRENT_USER\\Software\\Loaded"));
    ASSERT_TRUE(key.WriteVideoSize({640, 480}));
    ASSERT_TRUE(key.WriteStillSize({1600, 1200}));
  }
  EXPECT_TRUE(a->LoadSettings("HKEY_CURRENT_USER\\Software\\Loaded", kSettingsSizesOnly));
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    EXPECT_EQ(a->video_size(), (ImageSize{640, 480}));
    EXPECT_EQ(a->still_size(), (ImageSize{1600, 1200}));
  }
  // A path that does not open reads as the defaults, and still succeeds.
  EXPECT_TRUE(a->LoadSettings("HKCU\\Software\\Loaded", kSettingsSizesOnly | 1));
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  // The path must spell out its root key in full; the short form does not open. The sizes loaded
  // before are then replaced by the defaults rather than kept.
  EXPECT_EQ(a->video_size(), (ImageSize{320, 240}));
  EXPECT_EQ(a->still_size(), (ImageSize{320, 240}));
  EXPECT_EQ(a->last_error(), protocol::error::kNone);
}

TEST_F(CameraClientTest, InterfacesOfTheObject) {
  CameraClient* a = NewClient();
  void* ctrl = nullptr;
  void* unknown = nullptr;
  ASSERT_EQ(a->QueryInterface(ipc::IVidaneCtrl::kIid, &ctrl), com::S_OK);
  ASSERT_EQ(a->QueryInterface(com::IUnknown::kIid, &unknown), com::S_OK);
  // COM requires that asking for IUnknown gives one fixed pointer per object. Here it is also the
  // control interface's pointer, which makes the cast in the second Release valid.
  EXPECT_EQ(ctrl, unknown);
  // Each successful QueryInterface added a reference, so two are given back here.
  static_cast<ipc::IVidaneCtrl*>(ctrl)->Release();
  static_cast<ipc::IVidaneCtrl*>(unknown)->Release();

  // Starts as a non-null value, so that the check below proves that a failed query writes null to
  // it.
  void* other = reinterpret_cast<void*>(1);
  const com::IID kDispatch = com::GuidLiteral("{00020400-0000-0000-C000-000000000046}");
  EXPECT_EQ(a->QueryInterface(kDispatch, &other), com::E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(a->QueryInterface(ipc::IVidaneCtrl::kIid, nullptr), com::E_POINTER);

  EXPECT_EQ(a->InterfaceSupportsErrorInfo(ipc::IVidaneCtrl::kIid), com::S_OK);
  // S_FALSE is a success code in COM: it answers no to the question without being an error.
  EXPECT_EQ(a->InterfaceSupportsErrorInfo(kDispatch), com::S_FALSE);

  const com::IID kEvents = com::GuidLiteral("{2F86D0B9-C41E-4A75-9D3C-6B08E2F15A7C}");
  com::IConnectionPoint* point = nullptr;
  EXPECT_EQ(a->FindConnectionPoint(kEvents, &point), com::CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point, nullptr);
  com::IEnumConnectionPoints* points = nullptr;
  // The object has no connection points, yet it hands out an enumerator, which is simply empty.
  ASSERT_EQ(a->EnumConnectionPoints(&points), com::S_OK);
  com::IConnectionPoint* next = nullptr;
  // Starts at 7 to show that Next writes the 0 itself. Next returns S_FALSE because it delivered
  // fewer items than the one asked for.
  com::ULONG fetched = 7;
  EXPECT_EQ(points->Next(1, &next, &fetched), com::S_FALSE);
  EXPECT_EQ(fetched, 0u);
  points->Release();
}

// A capture request is copied no further than the client's block and the request's 796 bytes,
// whatever its size field claims. Each block is exactly as long as the client says (heap, so that
// a read past it shows).
TEST_F(CameraClientTest, ACaptureRequestIsCopiedWithinBothBounds) {
  // One block as a client might send it, with the size it claims, the size it has and the two
  // fields expected to arrive. The copy length is the smallest of both sizes and 796, giving 796,
  // 520 and 516 bytes for the three cases.
  struct Case {
    const char* what;
    std::uint32_t size_field;
    std::size_t block_size;
    bool interval_copied, append_copied;
  };
  const Case cases[] = {
      {"size field beyond 796", 5000, 900, true, true},
      {"block shorter than the size field", 796, 520, true, false},
      {"size field shorter than the block", 516, 796, false, false},
  };
  for (const Case& k : cases) {
    // A new client for each case, so that its request starts with zeros and a field that was not
    // copied reads as 0.
    CameraClient* c = NewClient();
    auto block = std::make_unique<std::uint8_t[]>(k.block_size);
    std::memset(block.get(), 0x11, k.block_size);
    // The size field is the first four bytes of the block and is written after the fill, which
    // would otherwise overwrite it.
    std::memcpy(block.get(), &k.size_field, 4);
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    c->StoreCaptureRequest(block.get(), k.block_size);
    const CaptureRequest& r = c->capture_request();
    // The interval occupies bytes 516 to 519: a copy of 520 bytes brings it whole and one of 516
    // brings none of it. The append field lies further on, so it needs the longer copy.
    EXPECT_EQ(+r.frame_interval_ms, k.interval_copied ? 0x11111111 : 0) << k.what;
    EXPECT_EQ(+r.append, k.append_copied ? 0x11111111 : 0) << k.what;
    // Even a shortened copy counts as a configured capture.
    EXPECT_TRUE(c->capture_configured()) << k.what;
  }
}

}  // namespace
}  // namespace vidane::clients
