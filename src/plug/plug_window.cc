/*
 * Turns messages that arrive at one hidden window into camera housekeeping and notifications to
 * the clients. HandleMessage picks the handler; work that must wait goes through StartTimer, whose
 * callback posts a message that comes back to HandleMessage later. The handlers share the device
 * list, the client table and the suspend memo, and take ServerLock before they touch them. Suspend
 * fills the memo, and the resume steps read it to report a recording that was cut short. The
 * re-scans only try the lock and re-arm themselves when it is busy, while the other handlers wait
 * for it.
 */
#include "plug/plug_window.h"

#include <algorithm>

#include "clients/camera_backend.h"
#include "clients/camera_client.h"
#include "clients/last_camera.h"
#include "device/device_list.h"
#include "platform/clock.h"
#include "platform/message_queue.h"
#include "platform/window.h"
#include "runtime/notify_clients.h"
#include "runtime/video_device_hooks.h"

namespace vidane::plug {

using clients::CameraClient;

namespace {

// lparam of kPowerState.
constexpr std::intptr_t kSuspending = 1;
constexpr std::intptr_t kResumed = 0;
// lparam of the recording window's kRecordingFinished: the recording ended with the suspend.
constexpr std::intptr_t kRecordingEndedBySuspend = 3;

}  // namespace

PlugWindow::PlugWindow(const PlugServices& services, platform::OneShotTimers& timers)
    : services_(services), timers_(timers), guards_(std::make_shared<Guards>()) {}

// The callback holds its own reference to the guards and does not capture the window object, so it
// can run after PlugWindow is gone. The guard's flag covers only the moment of posting, not the
// delay: a timer that is still pending does not keep another one from being started.
void PlugWindow::StartTimer(std::uint32_t delay_ms, Guard guard, std::uint32_t message,
                            core::WindowHandle window) {
  timers_.Start(delay_ms, [guards = guards_, guard, message, window] {
    std::atomic<bool>& running = guards->running[guard];
    // exchange returns the earlier value, so true means a callback with the same guard is posting
    // right now, and this one leaves without touching the flag.
    if (running.exchange(true)) return;
    if (platform::IsWindow(window)) platform::PostMessage(window, message);
    running.store(false);
  });
}

void PlugWindow::Notify(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  if (services_.windows) runtime::NotifyClients(*services_.windows, message, wparam, lparam);
}

std::intptr_t PlugWindow::HandleMessage(const platform::Message& message) {
  switch (message.id) {
    case platform::kMsgPowerBroadcast:
      OnPowerBroadcast(message.wparam, message.window);
      break;
    case platform::kMsgDeviceChange:
      if (message.wparam == platform::kDeviceNodesChanged) {
        // The arrival re-scan is due first. For a change at 0 ms it is posted at about 1000 ms and
        // the removal re-scan at about 1500 ms, so a camera that came back can be revived before
        // removals are looked for.
        StartTimer(kArrivalRescanDelayMs, kArrivalGuard, core::plug_message::kArrivalRescan,
                   message.window);
        StartTimer(kRemovalRescanDelayMs, kRemovalGuard, core::plug_message::kRemovalRescan,
                   message.window);
      }
      break;
    case core::plug_message::kDeviceButton:
      // A dropped button ends here with 0 and skips the default procedure; the other cases go on
      // to it.
      if (!OnDeviceButton(message.wparam, message.lparam)) return 0;
      break;
    case core::plug_message::kVideoSignal:
      Notify(protocol::notify::kVideoSignal, message.wparam, message.lparam);
      break;
    case core::plug_message::kPowerEvent:
      Notify(protocol::notify::kPowerEvent, message.wparam, message.lparam);
      break;
    case core::plug_message::kGraphRestarted:
      Notify(protocol::notify::kGraphRestarted, message.wparam, message.lparam);
      break;
    case core::plug_message::kClientWindowGone:
      HandleWindowLoss();
      break;
    case core::plug_message::kRemovalRescan:
      RemovalRescan(message.window);
      break;
    case core::plug_message::kArrivalRescan:
      ArrivalRescan(message.window);
      break;
    case core::plug_message::kResumeProcessing:
      ProcessResume(message.window);
      break;
    case core::plug_message::kExternalVideoButton:
      if (message.wparam == 1 && platform::IsWindow(message.window)) {
        // Posted as an ordinary device button instead of being announced here, so the quiet time
        // after a resume applies to it as well.
        platform::PostMessage(message.window, core::plug_message::kDeviceButton, 1, message.lparam);
      }
      break;
    default:
      break;
  }
  return platform::DefaultWindowProc(message);
}

void PlugWindow::OnPowerBroadcast(std::uintptr_t event, core::WindowHandle window) {
  switch (event) {
    case platform::kPowerQuerySuspend:
      core::Process().power_delay.store(kSuspendPowerDelayMs);
      break;
    case platform::kPowerQuerySuspendFailed:
      core::Process().power_delay.store(0);
      break;
    case platform::kPowerSuspend:
      OnSuspend();
      break;
    case platform::kPowerResumeSuspend:
    case platform::kPowerResumeAutomatic:
      OnResume(window);
      break;
    default:
      break;
  }
}

void PlugWindow::OnSuspend() {
  // Sent before the lock is requested, so clients hear of the suspend even if they keep ServerLock
  // busy.
  Notify(protocol::notify::kPowerState, 0, kSuspending);
  core::Process().power_delay.store(kSuspendPowerDelayMs);
  core::ServerLockGuard guard(core::Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return;
  // Also clears resume_pending. OnResume sets that flag and ProcessResume leaves it set, so this
  // reset is what lets the next resume start its timer.
  core::Process().suspend_memo = core::SuspendMemo{};
  clients::CameraBackend* cameras = services_.cameras;
  if (!cameras) return;
  // The open cameras' entries count as gone until the arrival re-scan after resume finds them.
  for (std::int32_t i = 0; i < core::Process().video_device_list.Count(); ++i) {
    runtime::VideoDevice* device = core::Process().video_device_list.Get(i);
    if (!device) continue;
    if (device::DeviceRecord* record = cameras->Record(*device)) {
      record->state = device::DeviceRecord::kStateSuspended;
      record->ordinal = device::DeviceRecord::kGoneOrdinal;
    }
    // With several devices the last one decides.
    std::int32_t kind = 0;
    const bool recording = cameras->IsRecording(*device, &kind);
    core::Process().suspend_memo.was_recording = recording;
    core::Process().suspend_memo.record_window =
        recording && services_.video_devices ? services_.video_devices->RecordingWindow(*device)
                                             : 0;
  }
  // Closing comes after the loop above, which has to read the records and the recording state
  // while the cameras are still open. Clients whose device has no record keep it.
  for (std::int32_t i = 0; i < core::Process().client_table.Count(); ++i) {
    CameraClient* client = core::Process().client_table.Get(i);
    if (client && client->device() && cameras->Record(*client->device())) client->CloseDevice();
  }
}

void PlugWindow::OnResume(core::WindowHandle window) {
  core::ServerLockGuard guard(core::Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return;
  // Both resume broadcasts of one resume start one timer.
  if (core::Process().suspend_memo.resume_pending) return;
  core::Process().power_delay.store(0);
  StartTimer(kResumeDelayMs, kResumeGuard, core::plug_message::kResumeProcessing, window);
  // Set under the same lock as the test above. When both resume broadcasts arrive, the second
  // finds the flag and returns, leaving the first one's timer as it is.
  core::Process().suspend_memo.resume_pending = true;
}

void PlugWindow::ProcessResume(core::WindowHandle window) {
  // The quiet time for buttons counts from this tick, which is taken before any wait for the lock.
  core::Process().resume_tick.store(platform::TickCount());
  core::ServerLockGuard guard(core::Process().server_lock);
  guard.Acquire();
  if (guard.owned() && core::Process().suspend_memo.was_recording) {
    if (services_.windows) {
      runtime::PostToClientWindow(*services_.windows, core::Process().suspend_memo.record_window,
                                  protocol::targeted::kRecordingFinished, 0,
                                  kRecordingEndedBySuspend);
    }
    // The recording window gets its own message above; this one tells the clients in general.
    Notify(protocol::notify::kRecordingEnded);
  }
  // Brings back the cameras that were open before the suspend.
  platform::PostMessage(window, core::plug_message::kArrivalRescan);
  // The re-scan above is only queued, and this thread handles it after returning to its loop. So
  // the resumed state goes out before any camera change that the re-scan finds, and ServerLock is
  // no longer held here when it runs.
  Notify(protocol::notify::kPowerState, 0, kResumed);
  core::Process().power_delay.store(0);
}

bool PlugWindow::OnDeviceButton(std::uintptr_t kind, std::intptr_t value) {
  const std::uint32_t since_resume =
      platform::TicksBetween(core::Process().resume_tick.load(), platform::TickCount());
  // With a resume tick of 20000, a press at 25999 is 5999 ms later and is dropped, while one at
  // 26000 passes.
  if (since_resume < kButtonQuietAfterResumeMs) return false;
  if (kind == 0) {
    {
      // The inner block releases ServerLock before the clients are notified. Only kind 0 is held
      // back by a recording; kind 1 is passed on regardless.
      core::ServerLockGuard guard(core::Process().server_lock);
      guard.Acquire();
      if (!guard.owned() || AnyDeviceRecording()) return false;
    }
    Notify(protocol::notify::kButtonPressed);
  } else if (kind == 1) {
    Notify(protocol::notify::kVideoButton, 0, value);
  }
  return true;
}

bool PlugWindow::AnyDeviceRecording() {
  clients::CameraBackend* cameras = services_.cameras;
  if (!cameras) return false;
  // Only ever goes from false to true, so an idle device later in the list does not hide one that
  // records.
  bool recording = false;
  core::Process().video_device_list.ForEach([&](runtime::VideoDevice* device) {
    std::int32_t kind = 0;
    if (device && cameras->IsRecording(*device, &kind)) recording = true;
  });
  return recording;
}

void PlugWindow::ArrivalRescan(core::WindowHandle window) {
  if (!services_.discovery) return;
  core::ServerLockGuard guard(core::Process().server_lock);
  // Clients busy with the lock only delay the re-scan: dropping it would lose the device change
  // until the next one.
  if (!guard.TryAcquire()) {
    arrival_waiting_ = true;
    StartTimer(kRescanRetryMs, kArrivalGuard, core::plug_message::kArrivalRescan, window);
    return;
  }
  // Cleared only with the lock held, which lets a removal re-scan that was put off go ahead on its
  // next try.
  arrival_waiting_ = false;
  if (device::ReconcileAfterArrival(*services_.discovery))
    Notify(protocol::notify::kCamerasChanged);
}

void PlugWindow::RemovalRescan(core::WindowHandle window) {
  if (!services_.discovery) return;
  core::ServerLockGuard guard(core::Process().server_lock);
  // The flag is tested first, so the lock is not even tried while an arrival re-scan waits. If
  // arrivals are put off at 1000 ms and still waiting at 1500 ms, removals try again at about 1600
  // ms.
  if (arrival_waiting_ || !guard.TryAcquire()) {
    StartTimer(kRescanRetryMs, kRemovalGuard, core::plug_message::kRemovalRescan, window);
    return;
  }
  bool new_cameras = false;
  device::DeviceRecord* gone = device::ReconcileAfterRemoval(*services_.discovery, &new_cameras);
  // A camera plugged in after the arrival re-scan of an earlier change is listed here, and its
  // own arrival re-scan finds nothing new: it is announced now, or never.
  if (new_cameras) Notify(protocol::notify::kCamerasChanged);
  if (!gone) return;
  // A client's open camera that went away is remembered as the last camera used.
  if (clients::CameraBackend* cameras = services_.cameras;
      cameras && gone->state == device::DeviceRecord::kStateRemoved) {
    for (std::int32_t i = 0; i < core::Process().client_table.Count(); ++i) {
      CameraClient* client = core::Process().client_table.Get(i);
      // Clients are matched by the address of the record. One match is enough, because it is this
      // same record that is saved.
      if (client && client->device() && cameras->Record(*client->device()) == gone) {
        clients::SaveLastCamera(services_.registry, *gone);
        break;
      }
    }
  }
  Notify(protocol::notify::kCameraGone);
}

void PlugWindow::HandleWindowLoss() {
  core::ServerLockGuard guard(core::Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return;
  // One live window keeps the server running. With clients A (live) and B (dead), B loses its
  // preview and window handle and nothing else happens. An empty table counts as no live window
  // and leads to the quit below.
  bool any_live = false;
  for (std::int32_t i = 0; i < core::Process().client_table.Count(); ++i) {
    CameraClient* client = core::Process().client_table.Get(i);
    if (!client) continue;
    const core::WindowHandle window = client->notify_window();
    if (services_.windows && runtime::IsLiveClientWindow(*services_.windows, window)) {
      any_live = true;
    } else {
      // The client's preview goes with its window, and so does its notification window, so
      // that query 11 never reports a dead handle.
      client->DetachPreview();
      client->forget_notify_window();
    }
  }
  if (any_live) return;
  CloseCamerasOfAllClients();
  platform::PostQuit(core::Process().main_thread_id.load());
}

void PlugWindow::CloseCamerasOfAllClients() {
  core::PointerList<CameraClient*>& table = core::Process().client_table;
  // The table is searched afresh in each round, as closing a camera may change it. The round limit
  // ends the loop even if a client still has its device after CloseDevice. Testing Empty first
  // keeps Count() - 1 from becoming -1.
  for (int round = 0; round < kCloseRounds && !table.Empty(); ++round) {
    CameraClient* with_camera = nullptr;
    for (int position = 0; position < kCloseSearchPositions && !with_camera; ++position) {
      // Positions past the end fall back to the last client: with 3 clients the search looks at 0,
      // 1, 2 and then 2 again.
      CameraClient* client = table.Get(std::min(position, table.Count() - 1));
      if (client && client->device()) with_camera = client;
    }
    if (!with_camera) return;
    with_camera->CloseDevice();
  }
}

bool PostExternalPlugMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  if (message != core::plug_message::kExternalVideoButton) return false;
  // Loaded once, so the test for 0 and the post use the same handle even if the PlugThread clears
  // it in between.
  const core::WindowHandle window = core::Process().plug_window.load();
  return window != 0 && platform::PostMessage(window, message, wparam, lparam);
}

}  // namespace vidane::plug
