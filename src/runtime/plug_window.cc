/*
 * Turns the messages of one server window into camera housekeeping and client notifications.
 * Power, device-change, button and window-loss messages all enter through HandleMessage; work that
 * must wait is started as a one-shot timer, which posts a message back to the same window. A
 * suspend marks the open cameras' records and closes the clients' devices, and the resume path
 * later posts an arrival re-scan. The handlers share the process state, which they change under
 * ServerLock apart from a few atomic values such as the power delay and the resume tick.
 */
#include "runtime/plug_window.h"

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

namespace vidane::runtime {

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

void PlugWindow::StartTimer(std::uint32_t delay_ms, Guard guard, std::uint32_t message,
                            WindowHandle window) {
  // The callback holds its own reference to the guards and captures no `this`, so it can still run
  // after the PlugWindow is gone. The flag is raised only while a callback runs, not during the
  // delay: it drops a callback that overlaps another of the same guard, but does not stop a second
  // timer from being started. The window is checked when the timer fires, because it may have
  // closed during the wait.
  timers_.Start(delay_ms, [guards = guards_, guard, message, window] {
    std::atomic<bool>& running = guards->running[guard];
    if (running.exchange(true)) return;
    if (platform::IsWindow(window)) platform::PostMessage(window, message);
    running.store(false);
  });
}

void PlugWindow::Notify(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  if (services_.windows) NotifyClients(*services_.windows, message, wparam, lparam);
}

std::intptr_t PlugWindow::HandleMessage(const platform::Message& message) {
  switch (message.id) {
    case platform::kMsgPowerBroadcast:
      OnPowerBroadcast(message.wparam, message.window);
      break;
    case platform::kMsgDeviceChange:
      // The event does not say whether a device came or went, so both re-scans are scheduled, each
      // under its own guard.
      if (message.wparam == platform::kDeviceNodesChanged) {
        StartTimer(kArrivalRescanDelayMs, kArrivalGuard, plug_message::kArrivalRescan,
                   message.window);
        StartTimer(kRemovalRescanDelayMs, kRemovalGuard, plug_message::kRemovalRescan,
                   message.window);
      }
      break;
    case plug_message::kDeviceButton:
      // A refused button message ends here with 0; the other messages, handled or not, go on to
      // the default window procedure.
      if (!OnDeviceButton(message.wparam, message.lparam)) return 0;
      break;
    case plug_message::kVideoSignal:
      Notify(notify::kVideoSignal, message.wparam, message.lparam);
      break;
    case plug_message::kPowerEvent:
      Notify(notify::kPowerEvent, message.wparam, message.lparam);
      break;
    case plug_message::kGraphRestarted:
      Notify(notify::kGraphRestarted, message.wparam, message.lparam);
      break;
    case plug_message::kClientWindowGone:
      HandleWindowLoss();
      break;
    case plug_message::kRemovalRescan:
      RemovalRescan(message.window);
      break;
    case plug_message::kArrivalRescan:
      ArrivalRescan(message.window);
      break;
    case plug_message::kResumeProcessing:
      ProcessResume(message.window);
      break;
    case plug_message::kExternalVideoButton:
      // Posted again as a button of kind 1, so an external press passes the same quiet period
      // after a resume as one from the device.
      if (message.wparam == 1 && platform::IsWindow(message.window)) {
        platform::PostMessage(message.window, plug_message::kDeviceButton, 1, message.lparam);
      }
      break;
    default:
      break;
  }
  return platform::DefaultWindowProc(message);
}

// The delay is raised at the query, before the suspend itself, and dropped again if the suspend is
// refused. OnSuspend stores it once more, which covers a suspend that no query preceded.
void PlugWindow::OnPowerBroadcast(std::uintptr_t event, WindowHandle window) {
  switch (event) {
    case platform::kPowerQuerySuspend:
      Process().power_delay.store(kSuspendPowerDelayMs);
      break;
    case platform::kPowerQuerySuspendFailed:
      Process().power_delay.store(0);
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

// Clients are told first, before any camera closes and even if ServerLock cannot be obtained.
// Under the lock the records are marked and the recording state is noted before the second loop
// closes the devices, since both are read from devices that are still open.
void PlugWindow::OnSuspend() {
  Notify(notify::kPowerState, 0, kSuspending);
  Process().power_delay.store(kSuspendPowerDelayMs);
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return;
  // Besides the recording details this resets resume_pending, which ProcessResume leaves set;
  // otherwise the next OnResume would return early and start no timer.
  Process().suspend_memo = SuspendMemo{};
  clients::CameraBackend* cameras = services_.cameras;
  if (!cameras) return;
  // The open cameras' entries count as gone until the arrival re-scan after resume finds them.
  for (std::int32_t i = 0; i < Process().video_device_list.Count(); ++i) {
    VideoDevice* device = Process().video_device_list.Get(i);
    if (!device) continue;
    if (device::DeviceRecord* record = cameras->Record(*device)) {
      record->state = device::DeviceRecord::kStateSuspended;
      record->ordinal = device::DeviceRecord::kGoneOrdinal;
    }
    // With several devices the last one decides.
    std::int32_t kind = 0;
    const bool recording = cameras->IsRecording(*device, &kind);
    Process().suspend_memo.was_recording = recording;
    Process().suspend_memo.record_window = recording && services_.video_devices
                                               ? services_.video_devices->RecordingWindow(*device)
                                               : 0;
  }
  for (std::int32_t i = 0; i < Process().client_table.Count(); ++i) {
    CameraClient* client = Process().client_table.Get(i);
    if (client && client->device() && cameras->Record(*client->device())) client->CloseDevice();
  }
}

void PlugWindow::OnResume(WindowHandle window) {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return;
  // Both resume broadcasts of one resume start one timer.
  if (Process().suspend_memo.resume_pending) return;
  Process().power_delay.store(0);
  StartTimer(kResumeDelayMs, kResumeGuard, plug_message::kResumeProcessing, window);
  Process().suspend_memo.resume_pending = true;
}

void PlugWindow::ProcessResume(WindowHandle window) {
  // Stamped before the lock is requested, so the quiet period for buttons starts even when the
  // lock is not obtained. In that case only the recording messages are skipped: the re-scan and
  // the resumed notification still go out.
  Process().resume_tick.store(platform::TickCount());
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (guard.owned() && Process().suspend_memo.was_recording) {
    if (services_.windows) {
      PostToClientWindow(*services_.windows, Process().suspend_memo.record_window,
                         targeted::kRecordingFinished, 0, kRecordingEndedBySuspend);
    }
    Notify(notify::kRecordingEnded);
  }
  // Brings back the cameras that were open before the suspend.
  platform::PostMessage(window, plug_message::kArrivalRescan);
  Notify(notify::kPowerState, 0, kResumed);
  Process().power_delay.store(0);
}

// False means the press was dropped: too soon after a resume, or, for kind 0, while a device
// records or when ServerLock cannot be obtained. Kind 1 is passed on during a recording too. Other
// kinds notify nobody but still return true.
bool PlugWindow::OnDeviceButton(std::uintptr_t kind, std::intptr_t value) {
  const std::uint32_t since_resume =
      platform::TicksBetween(Process().resume_tick.load(), platform::TickCount());
  if (since_resume < kButtonQuietAfterResumeMs) return false;
  if (kind == 0) {
    {
      // The inner scope gives the lock back before the broadcast, which takes it for itself.
      ServerLockGuard guard(Process().server_lock);
      guard.Acquire();
      if (!guard.owned() || AnyDeviceRecording()) return false;
    }
    Notify(notify::kButtonPressed);
  } else if (kind == 1) {
    Notify(notify::kVideoButton, 0, value);
  }
  return true;
}

// Walks the shared device list, so the caller must hold ServerLock. Without a camera backend the
// answer is false.
bool PlugWindow::AnyDeviceRecording() {
  clients::CameraBackend* cameras = services_.cameras;
  if (!cameras) return false;
  bool recording = false;
  Process().video_device_list.ForEach([&](VideoDevice* device) {
    std::int32_t kind = 0;
    if (device && cameras->IsRecording(*device, &kind)) recording = true;
  });
  return recording;
}

void PlugWindow::ArrivalRescan(WindowHandle window) {
  if (!services_.discovery) return;
  ServerLockGuard guard(Process().server_lock);
  // Clients busy with the lock only delay the re-scan: dropping it would lose the device change
  // until the next one.
  if (!guard.TryAcquire()) {
    // Makes RemovalRescan put itself off, so a delayed arrival pass still runs before the removal
    // pass. The flag falls once an arrival pass gets the lock.
    arrival_waiting_ = true;
    StartTimer(kRescanRetryMs, kArrivalGuard, plug_message::kArrivalRescan, window);
    return;
  }
  arrival_waiting_ = false;
  if (device::ReconcileAfterArrival(*services_.discovery)) Notify(notify::kCamerasChanged);
}

void PlugWindow::RemovalRescan(WindowHandle window) {
  if (!services_.discovery) return;
  ServerLockGuard guard(Process().server_lock);
  // While an arrival pass is waiting the lock is not even tried; the removal pass just starts its
  // timer again.
  if (arrival_waiting_ || !guard.TryAcquire()) {
    StartTimer(kRescanRetryMs, kRemovalGuard, plug_message::kRemovalRescan, window);
    return;
  }
  device::DeviceRecord* gone = device::ReconcileAfterRemoval(*services_.discovery);
  if (!gone) return;
  // A client's open camera that went away is remembered as the last camera used.
  if (clients::CameraBackend* cameras = services_.cameras;
      cameras && gone->state == device::DeviceRecord::kStateRemoved) {
    for (std::int32_t i = 0; i < Process().client_table.Count(); ++i) {
      CameraClient* client = Process().client_table.Get(i);
      // The comparison is by record address, so it finds a client whose device uses the very
      // record that was marked gone. One match is enough, as the same camera would only be saved
      // again. The kCameraGone broadcast below does not depend on a match.
      if (client && client->device() && cameras->Record(*client->device()) == gone) {
        clients::SaveLastCamera(services_.registry, *gone);
        break;
      }
    }
  }
  Notify(notify::kCameraGone);
}

// Checks the whole client table instead of relying on the message to name the lost window. One
// live window keeps the server running; with none, which includes an empty table, the cameras are
// closed and the main thread is asked to quit. If the lock is not obtained, nothing changes.
void PlugWindow::HandleWindowLoss() {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return;
  bool any_live = false;
  for (std::int32_t i = 0; i < Process().client_table.Count(); ++i) {
    CameraClient* client = Process().client_table.Get(i);
    if (!client) continue;
    const WindowHandle window = client->notify_window();
    if (services_.windows && IsLiveClientWindow(*services_.windows, window)) {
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
  platform::PostQuit(Process().main_thread_id.load());
}

// Closes one camera per round and then searches again from the start, so the table may change
// during a close. The caller must hold ServerLock. The round limit ends the loop even if a client
// still reports a device after its close.
void PlugWindow::CloseCamerasOfAllClients() {
  PointerList<CameraClient*>& table = Process().client_table;
  for (int round = 0; round < kCloseRounds && !table.Empty(); ++round) {
    CameraClient* with_camera = nullptr;
    for (int position = 0; position < kCloseSearchPositions && !with_camera; ++position) {
      // Positions past the end fall back to the last entry: with two clients, positions 0, 1, 2, 3
      // read entries 0, 1, 1, 1. The Empty test in the outer loop keeps Count() - 1 from becoming
      // -1.
      CameraClient* client = table.Get(std::min(position, table.Count() - 1));
      if (client && client->device()) with_camera = client;
    }
    if (!with_camera) return;
    with_camera->CloseDevice();
  }
}

bool PostExternalPlugMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  // Only this one message is let in from outside; the window's internal messages, such as the
  // re-scans, cannot be triggered through here. False also when no plug window is registered or
  // the post fails.
  if (message != plug_message::kExternalVideoButton) return false;
  const WindowHandle window = Process().plug_window.load();
  return window != 0 && platform::PostMessage(window, message, wparam, lparam);
}

}  // namespace vidane::runtime
