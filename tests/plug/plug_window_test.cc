#include "plug/plug_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clients/camera_client.h"
#include "clients/client_services.h"
#include "clients/last_camera.h"
#include "com/object.h"
#include "core/server_mutexes.h"
#include "device/device_list.h"
#include "device/discovery.h"
#include "device/fake_devices.h"
#include "platform/clock.h"
#include "platform/message_queue.h"
#include "platform/registry_store.h"
#include "platform/temp_dir.h"
#include "platform/window.h"
#include "plug/plug_runtime.h"
#include "runtime/plug_test_support.h"

namespace vidane::plug {
namespace {

using clients::CameraClient;
using device::DeviceRecord;
using device::testing::Camera;
using runtime::VideoDevice;
namespace notify = protocol::notify;
namespace targeted = protocol::targeted;
using runtime::kLiveWindowMarker;
using runtime::testing::FakeCameras;
using runtime::testing::Posted;
using runtime::testing::WaitingWindows;

constexpr std::uint32_t kStartTick = 1'000'000;
// Registered for broadcasts in every test; the barrier's notification comes back to it.
constexpr core::WindowHandle kListener = 100;

struct ReleaseClient {
  void operator()(CameraClient* c) const { c->Release(); }
};
using ClientRef = std::unique_ptr<CameraClient, ReleaseClient>;

class PlugRuntimeTest : public ::testing::Test {
 protected:
  PlugRuntimeTest() {
    auto store = platform::RegistryStore::Open(dir_ / "registry.db");
    EXPECT_TRUE(store.ok());
    if (store.ok()) store_ = std::move(store.value());
    services_.windows = &windows_;
    services_.discovery = &discovery_;
    services_.cameras = &cameras_;
    services_.video_devices = &cameras_;
    services_.registry = store_.get();
    client_services_.windows = &windows_;
    client_services_.cameras = &cameras_;
    client_services_.registry = store_.get();

    // The test thread stands in for the server's main thread.
    platform::EnsureThreadQueue();
    core::Process().main_thread_id.store(platform::CurrentThreadId());
    windows_.Open(kListener);
    core::ServerLockGuard guard(core::Process().server_lock);
    guard.Acquire();
    core::Process().client_window_list.Append(kListener);
  }

  ~PlugRuntimeTest() override {
    StopRuntime(std::move(runtime_));
    clients_.clear();
    core::ProcessState& p = core::Process();
    {
      core::ServerLockGuard guard(core::Process().server_lock);
      guard.Acquire();
      core::Process().client_window_list.Clear();
      core::Process().video_device_list.Clear();
      core::Process().suspend_memo = core::SuspendMemo{};
      device::FreeRecords(core::Process().device_list);
    }
    p.power_delay.store(0);
    p.resume_tick.store(0);
    p.main_thread_id.store(0);
    platform::Message m;
    while (platform::PeekMessage(&m)) {
    }
  }

  void Start() {
    runtime_ = StartRuntime(services_);
    plug_ = core::Process().plug_window.load();
    ASSERT_NE(plug_, 0u);
  }

  // Lets everything already posted to PlugWindow run, and returns what reached client windows.
  std::vector<Posted> Drain() {
    EXPECT_TRUE(platform::PostMessage(plug_, core::plug_message::kGraphRestarted));
    std::vector<Posted> posted = windows_.WaitFor(notify::kGraphRestarted);
    std::erase(posted, Posted{kListener, notify::kGraphRestarted, 0, 0});
    return posted;
  }

  // Drains twice, for messages whose handling posts another message to PlugWindow.
  std::vector<Posted> DrainFollowUps(std::vector<Posted> posted = {}) {
    for (int i = 0; i < 2; ++i) {
      for (const Posted& p : Drain()) posted.push_back(p);
    }
    return posted;
  }

  // Moves the clock on, lets timers that fell due post, and drains PlugWindow.
  std::vector<Posted> Advance(std::uint32_t ms) {
    clock_.Advance(ms);
    // A timer that fell due has posted once the timer thread waits again.
    clock_.WaitForSleepers(1);
    return Drain();
  }

  void WaitForTimers(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runtime_->PendingTimerCount() != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(runtime_->PendingTimerCount(), count);
  }

  CameraClient* NewClient(core::WindowHandle notify_window = 0,
                          std::intptr_t marker = kLiveWindowMarker) {
    clients_.emplace_back(com::MakeObject<CameraClient>(client_services_));
    CameraClient* client = clients_.back().get();
    if (notify_window) {
      windows_.Open(notify_window, marker);
      EXPECT_TRUE(client->RegisterNotifyWindow(notify_window));
    }
    return client;
  }

  // Opens a camera for the client: a device in VideoDeviceList whose record is `record`.
  VideoDevice* GiveCamera(CameraClient* client, DeviceRecord* record = nullptr) {
    VideoDevice* device = cameras_.NewDevice();
    cameras_.SetRecord(device, record);
    core::ServerLockGuard guard(core::Process().server_lock);
    guard.Acquire();
    core::Process().video_device_list.Append(device);
    if (client) client->set_device(device);
    return device;
  }

  bool HasCamera(CameraClient* client) {
    core::ServerLockGuard guard(core::Process().server_lock);
    guard.Acquire();
    return client->device() != nullptr;
  }

  DeviceRecord* Known(std::int32_t index) {
    core::ServerLockGuard guard(core::Process().server_lock);
    guard.Acquire();
    return device::DeviceAt(index);
  }

  bool QuitPosted() {
    platform::Message m;
    return platform::PeekMessage(&m) && m.id == platform::kMsgQuit;
  }

  platform::ManualClock clock_{kStartTick};
  platform::ScopedProcessClock installed_{clock_};
  core::ServerMutexes mutexes_;
  platform::testing::TempDir dir_;
  std::unique_ptr<platform::RegistryStore> store_;
  WaitingWindows windows_;
  FakeCameras cameras_;
  device::testing::FakeDevices devices_;
  device::DeviceDiscovery discovery_{devices_.Source(), nullptr};
  PlugServices services_;
  clients::ClientServices client_services_;
  std::vector<ClientRef> clients_;
  std::unique_ptr<PlugRuntime> runtime_;
  core::WindowHandle plug_ = 0;
};

TEST_F(PlugRuntimeTest, StartFillsTheDeviceListAndStopEndsEverything) {
  devices_.Add(Camera("A", 0x0C0B));
  Start();
  EXPECT_EQ(platform::FindWindow(core::kPlugWindowClass, core::kPlugWindowName), plug_);
  EXPECT_NE(core::Process().plug_thread_id.load(), 0u);
  ASSERT_NE(Known(0), nullptr);
  EXPECT_STREQ(Known(0)->friendly_name, "A");

  VideoDevice* device = GiveCamera(nullptr);
  StopRuntime(std::move(runtime_));
  EXPECT_EQ(cameras_.Deleted(), std::vector<VideoDevice*>{device});
  EXPECT_EQ(core::Process().plug_window.load(), 0u);
  EXPECT_EQ(core::Process().plug_thread_id.load(), 0u);
  EXPECT_EQ(platform::FindWindow(core::kPlugWindowClass, core::kPlugWindowName),
            platform::kNoWindow);
  EXPECT_FALSE(PostExternalPlugMessage(core::plug_message::kExternalVideoButton, 1, 5));

  // The runtime can start again in the same process.
  Start();
  EXPECT_EQ(platform::FindWindow(core::kPlugWindowClass, core::kPlugWindowName), plug_);
}

TEST_F(PlugRuntimeTest, ArrivalIsReportedAfterTheRescanDelay) {
  devices_.Add(Camera("A", 0x0C0B));
  Start();
  DeviceRecord* a = Known(0);
  devices_.Add(Camera("B", 0x0C06));
  platform::BroadcastMessage(platform::kMsgDeviceChange, platform::kDeviceNodesChanged);
  WaitForTimers(2);

  EXPECT_EQ(Advance(kArrivalRescanDelayMs - 1), std::vector<Posted>{});
  EXPECT_EQ(Advance(1), (std::vector<Posted>{{kListener, notify::kCamerasChanged, 0, 0}}));
  ASSERT_NE(Known(0), nullptr);
  EXPECT_STREQ(Known(0)->friendly_name, "B");
  EXPECT_EQ(Known(1), a);
  // The removal re-scan finds nothing gone.
  EXPECT_EQ(Advance(kRemovalRescanDelayMs - kArrivalRescanDelayMs), std::vector<Posted>{});
  WaitForTimers(0);
}

// A camera plugged in between the arrival and the removal re-scans of an earlier change is
// listed by that removal re-scan, and announced then: its own arrival re-scan finds it known.
TEST_F(PlugRuntimeTest, ACameraFirstListedByARemovalRescanIsAnnounced) {
  devices_.Add(Camera("A", 0x0C0B));
  Start();
  const std::vector<Posted> none;
  const std::uint32_t between = kRemovalRescanDelayMs - kArrivalRescanDelayMs;
  platform::BroadcastMessage(platform::kMsgDeviceChange, platform::kDeviceNodesChanged);
  WaitForTimers(2);
  EXPECT_EQ(Advance(kArrivalRescanDelayMs), none);

  devices_.Add(Camera("B", 0x0C06));
  platform::BroadcastMessage(platform::kMsgDeviceChange, platform::kDeviceNodesChanged);
  WaitForTimers(3);
  EXPECT_EQ(Advance(between), (std::vector<Posted>{{kListener, notify::kCamerasChanged, 0, 0}}));
  ASSERT_NE(Known(0), nullptr);
  EXPECT_STREQ(Known(0)->friendly_name, "B");
  EXPECT_EQ(Advance(kArrivalRescanDelayMs - between), none);
  EXPECT_EQ(Advance(between), none);
  WaitForTimers(0);
}

TEST_F(PlugRuntimeTest, OtherDeviceChangesStartNoRescan) {
  Start();
  platform::BroadcastMessage(platform::kMsgDeviceChange, 0x8000);
  Drain();
  EXPECT_EQ(runtime_->PendingTimerCount(), 0u);
  platform::BroadcastMessage(platform::kMsgDeviceChange, platform::kDeviceNodesChanged);
  platform::BroadcastMessage(platform::kMsgDeviceChange, platform::kDeviceNodesChanged);
  WaitForTimers(4);
}

TEST_F(PlugRuntimeTest, RemovalIsReportedAndTheEntryStaysBehind) {
  devices_.Add(Camera("A", 0x0C0B));
  devices_.Add(Camera("B", 0x0C06));
  Start();
  DeviceRecord* a = Known(0);
  CameraClient* client = NewClient();
  GiveCamera(client, a);

  devices_.Remove("A");
  platform::BroadcastMessage(platform::kMsgDeviceChange, platform::kDeviceNodesChanged);
  WaitForTimers(2);
  EXPECT_EQ(Advance(kArrivalRescanDelayMs), std::vector<Posted>{});
  EXPECT_EQ(Advance(kRemovalRescanDelayMs - kArrivalRescanDelayMs),
            (std::vector<Posted>{{kListener, notify::kCameraGone, 0, 0}}));

  EXPECT_STREQ(Known(0)->friendly_name, "B");
  EXPECT_EQ(Known(1), a);
  EXPECT_EQ(a->ordinal, DeviceRecord::kGoneOrdinal);
  EXPECT_EQ(a->state, DeviceRecord::kStateRemoved);
  // The client's open camera went away: it is remembered as the last camera.
  std::optional<DeviceRecord> last = clients::ReadLastCamera(store_.get());
  ASSERT_TRUE(last);
  EXPECT_STREQ(last->friendly_name, "A");
  EXPECT_EQ(last->state, DeviceRecord::kStateRemoved);
}

// A re-scan that finds ServerLock busy runs again 100 ms later, until it gets the lock: the
// device change is notified late, never lost, and a removal re-scan never runs before a waiting
// arrival re-scan. Without load the delays are as ever (above).
TEST_F(PlugRuntimeTest, ARescanThatFindsTheLockBusyRunsAgainUntilItGetsIt) {
  devices_.Add(Camera("A", 0x0C0B));
  Start();
  const std::vector<Posted> none;
  const std::vector<Posted> arrived{{kListener, notify::kCamerasChanged, 0, 0}};
  const std::vector<Posted> gone{{kListener, notify::kCameraGone, 0, 0}};
  auto device_change = [&] {
    platform::BroadcastMessage(platform::kMsgDeviceChange, platform::kDeviceNodesChanged);
    WaitForTimers(2);
  };
  const std::uint32_t between = kRemovalRescanDelayMs - kArrivalRescanDelayMs;

  // With ServerLock held (notifications wait for it too): moves the clock on, lets the re-scan
  // that fell due give up its 1 ms try of the lock, and waits until the re-scans re-armed,
  // leaving `pending` timers.
  auto advance_while_busy = [&](std::uint32_t ms, std::size_t pending) {
    clock_.Advance(ms);
    clock_.WaitForSleepers(2);  // the timer thread, and PlugWindow trying the lock
    clock_.Advance(1);
    WaitForTimers(pending);
  };

  // The arrival re-scan meets a held lock twice.
  devices_.Add(Camera("B", 0x0C06));
  device_change();
  {
    core::ServerLockGuard busy(core::Process().server_lock);
    busy.Acquire();
    advance_while_busy(kArrivalRescanDelayMs, 2);
    advance_while_busy(kRescanRetryMs, 2);
  }
  EXPECT_EQ(Advance(kRescanRetryMs - 1), none);
  EXPECT_EQ(Advance(1), arrived);
  EXPECT_EQ(Advance(between), none);  // nothing is gone
  WaitForTimers(0);

  // The removal re-scan meets it twice (the arrival re-scan marks B gone without a word).
  devices_.Remove("B");
  device_change();
  EXPECT_EQ(Advance(kArrivalRescanDelayMs), none);
  {
    core::ServerLockGuard busy(core::Process().server_lock);
    busy.Acquire();
    advance_while_busy(between, 1);
    advance_while_busy(kRescanRetryMs, 1);
  }
  EXPECT_EQ(Advance(kRescanRetryMs - 1), none);
  EXPECT_EQ(Advance(1), gone);
  WaitForTimers(0);

  // B comes back while the lock is held past both delays: its entry is revived first, so the
  // removal re-scan finds nothing gone.
  devices_.Add(Camera("B", 0x0C06));
  device_change();
  {
    core::ServerLockGuard busy(core::Process().server_lock);
    busy.Acquire();
    advance_while_busy(kArrivalRescanDelayMs, 2);
    advance_while_busy(between, 2);
  }
  EXPECT_EQ(Advance(kRescanRetryMs), arrived);
  EXPECT_EQ(Advance(kRescanRetryMs), none);
  WaitForTimers(0);
  WaitForTimers(0);
  // B's entry stayed behind A while B was gone; it is available again.
  ASSERT_NE(Known(1), nullptr);
  EXPECT_STREQ(Known(1)->friendly_name, "B");
  EXPECT_EQ(Known(1)->state, DeviceRecord::kStateAvailable);
}

TEST_F(PlugRuntimeTest, SuspendClosesCamerasAndResumeBringsThemBack) {
  constexpr core::WindowHandle kRecordWindow = 300;
  windows_.Open(kRecordWindow);
  devices_.Add(Camera("A", 0x0C0B));
  Start();
  DeviceRecord* a = Known(0);
  CameraClient* client = NewClient();
  VideoDevice* device = GiveCamera(client, a);
  cameras_.SetRecording(device, kRecordWindow);

  platform::BroadcastMessage(platform::kMsgPowerBroadcast, platform::kPowerQuerySuspend);
  Drain();
  EXPECT_EQ(core::Process().power_delay.load(), kSuspendPowerDelayMs);
  platform::BroadcastMessage(platform::kMsgPowerBroadcast, platform::kPowerQuerySuspendFailed);
  Drain();
  EXPECT_EQ(core::Process().power_delay.load(), 0);

  platform::BroadcastMessage(platform::kMsgPowerBroadcast, platform::kPowerSuspend);
  EXPECT_EQ(Drain(), (std::vector<Posted>{{kListener, notify::kPowerState, 0, 1}}));
  EXPECT_EQ(core::Process().power_delay.load(), kSuspendPowerDelayMs);
  EXPECT_EQ(a->state, DeviceRecord::kStateSuspended);
  EXPECT_EQ(a->ordinal, DeviceRecord::kGoneOrdinal);
  EXPECT_EQ(cameras_.Closed(), std::vector<CameraClient*>{client});
  EXPECT_FALSE(HasCamera(client));

  // Both resume broadcasts of one resume start a single timer.
  platform::BroadcastMessage(platform::kMsgPowerBroadcast, platform::kPowerResumeSuspend);
  platform::BroadcastMessage(platform::kMsgPowerBroadcast, platform::kPowerResumeAutomatic);
  Drain();
  WaitForTimers(1);
  EXPECT_EQ(core::Process().power_delay.load(), 0);

  EXPECT_EQ(Advance(kResumeDelayMs - 1), std::vector<Posted>{});
  const std::uint32_t resumed_at = clock_.TickCount() + 1;
  // Resume processing posts the arrival re-scan to the window.
  std::vector<Posted> posted = DrainFollowUps(Advance(1));
  EXPECT_EQ(posted, (std::vector<Posted>{{kRecordWindow, targeted::kRecordingFinished, 0, 3},
                                         {kListener, notify::kRecordingEnded, 0, 0},
                                         {kListener, notify::kPowerState, 0, 0},
                                         {kListener, notify::kCamerasChanged, 0, 0}}));
  EXPECT_EQ(core::Process().resume_tick.load(), resumed_at);
  EXPECT_EQ(a->state, DeviceRecord::kStateAvailable);
  EXPECT_EQ(a->ordinal, 0);
  EXPECT_EQ(runtime_->PendingTimerCount(), 0u);
}

TEST_F(PlugRuntimeTest, ButtonEventsAfterResume) {
  Start();
  platform::BroadcastMessage(platform::kMsgPowerBroadcast, platform::kPowerSuspend);
  platform::BroadcastMessage(platform::kMsgPowerBroadcast, platform::kPowerResumeAutomatic);
  Drain();
  WaitForTimers(1);
  Advance(kResumeDelayMs);
  const std::uint32_t resumed_at = core::Process().resume_tick.load();
  ASSERT_EQ(resumed_at, clock_.TickCount());

  auto press = [&](std::uintptr_t kind, std::intptr_t value) {
    platform::PostMessage(plug_, core::plug_message::kDeviceButton, kind, value);
    return Drain();
  };
  Advance(5000);
  EXPECT_EQ(press(0, 0), std::vector<Posted>{});
  EXPECT_EQ(press(1, 7), std::vector<Posted>{});
  Advance(999);
  EXPECT_EQ(press(0, 0), std::vector<Posted>{});
  Advance(1);  // 6000 ms after resume processing
  EXPECT_EQ(press(0, 0), (std::vector<Posted>{{kListener, notify::kButtonPressed, 0, 0}}));
  EXPECT_EQ(press(1, 7), (std::vector<Posted>{{kListener, notify::kVideoButton, 0, 7}}));
  EXPECT_EQ(press(2, 7), std::vector<Posted>{});

  // While a camera records, the button says nothing; the video button still does.
  cameras_.SetRecording(GiveCamera(nullptr), 0);
  EXPECT_EQ(press(0, 0), std::vector<Posted>{});
  EXPECT_EQ(press(1, 8), (std::vector<Posted>{{kListener, notify::kVideoButton, 0, 8}}));
}

TEST_F(PlugRuntimeTest, CameraEventsReachTheClients) {
  Start();
  struct Case {
    std::uint32_t message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
    std::uint32_t notification;
  };
  const std::vector<Case> cases = {
      {core::plug_message::kVideoSignal, 3, 0, notify::kVideoSignal},
      {core::plug_message::kPowerEvent, 1, 2, notify::kPowerEvent},
  };
  for (const Case& c : cases) {
    platform::PostMessage(plug_, c.message, c.wparam, c.lparam);
    EXPECT_EQ(Drain(), (std::vector<Posted>{{kListener, c.notification, c.wparam, c.lparam}}));
  }
}

TEST_F(PlugRuntimeTest, OnlyTheVideoButtonIsAcceptedFromOutside) {
  Start();
  EXPECT_TRUE(PostExternalPlugMessage(core::plug_message::kExternalVideoButton, 1, 5));
  // It comes back to the window as a button event.
  EXPECT_EQ(DrainFollowUps(), (std::vector<Posted>{{kListener, notify::kVideoButton, 0, 5}}));
  EXPECT_TRUE(PostExternalPlugMessage(core::plug_message::kExternalVideoButton, 0, 5));
  EXPECT_EQ(DrainFollowUps(), std::vector<Posted>{});
  for (std::uint32_t message :
       {core::plug_message::kDeviceButton, core::plug_message::kClientWindowGone,
        platform::kMsgPowerBroadcast, platform::kMsgQuit}) {
    EXPECT_FALSE(PostExternalPlugMessage(message, 1, 5)) << message;
  }
  EXPECT_EQ(Drain(), std::vector<Posted>{});
}

TEST_F(PlugRuntimeTest, AWindowWithTheMarkerKeepsTheServerRunning) {
  Start();
  CameraClient* live = NewClient(201);
  CameraClient* unmarked = NewClient(202, /*marker=*/0);
  CameraClient* silent = NewClient();
  GiveCamera(live);
  GiveCamera(unmarked);
  {
    core::ServerLockGuard guard(core::Process().server_lock);
    guard.Acquire();
    unmarked->set_preview_window(402);
  }

  platform::PostMessage(plug_, core::plug_message::kClientWindowGone);
  Drain();
  EXPECT_FALSE(QuitPosted());
  EXPECT_TRUE(cameras_.Closed().empty());
  // Only the clients whose windows count as gone lose their previews.
  EXPECT_EQ(cameras_.PreviewsDetached(), std::vector<CameraClient*>{unmarked});
  (void)silent;
}

TEST_F(PlugRuntimeTest, TheLastLiveWindowGoneEndsTheServer) {
  Start();
  CameraClient* first = NewClient(201);
  CameraClient* second = NewClient(202);
  GiveCamera(first);
  GiveCamera(second);
  windows_.Close(201);
  windows_.Close(202);

  platform::PostMessage(plug_, core::plug_message::kClientWindowGone);
  Drain();
  EXPECT_TRUE(QuitPosted());
  EXPECT_EQ(cameras_.Closed(), (std::vector<CameraClient*>{first, second}));
  EXPECT_FALSE(HasCamera(first));
  EXPECT_FALSE(HasCamera(second));
}

TEST_F(PlugRuntimeTest, ClosingAtTheEndLooksAtTheFirstTenClients) {
  Start();
  std::vector<CameraClient*> with_camera;
  for (int i = 0; i < 12; ++i) {
    with_camera.push_back(NewClient());
    GiveCamera(with_camera.back());
  }
  platform::PostMessage(plug_, core::plug_message::kClientWindowGone);
  Drain();
  EXPECT_TRUE(QuitPosted());
  EXPECT_EQ(
      cameras_.Closed(),
      std::vector<CameraClient*>(with_camera.begin(), with_camera.begin() + kCloseSearchPositions));
  EXPECT_TRUE(HasCamera(with_camera[10]));
  EXPECT_TRUE(HasCamera(with_camera[11]));
}

}  // namespace
}  // namespace vidane::plug
