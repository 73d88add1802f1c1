// PlugWindow: the hidden top-level window where everything asynchronous arrives, and what it does
// with each message.
//
//   system broadcasts   device nodes changed -> re-scans after 1000 ms (arrivals) and 1500 ms
//                       (removals), then 1555 / 1629 to the clients (a re-scan that finds
//                       ServerLock busy runs again 100 ms later); suspend -> cameras closed,
//                       1566 (lparam 1); resume -> 4000 ms later 1566 (lparam 0), an arrival
//                       re-scan, and 1560 when a recording was cut short by the suspend
//   the camera layer    button 1114 -> 1561 (or 1567 for the video button); video signal 1115
//                       -> 1630; power 1116 -> 1631; graph restarted 1117 -> 1632
//   the VideoThread     1126: a client window is gone; when no live client window is left, the
//                       cameras are closed and the server ends (quit to the main thread)
//   other processes     1378 (1, value) -> a video-button event with that value; the only
//                       message accepted from outside (PostExternalPlugMessage)
//
// Delayed work runs on one-shot timers whose callbacks only post back to the window. A button
// press within 6000 ms of resume processing is dropped.
//
// Threads: HandleMessage runs only on the PlugThread (plug/plug_runtime.h). The timer
// callbacks run on the timer thread and only post. PostExternalPlugMessage: any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/plug_messages.h"
#include "core/process_state.h"
#include "platform/message.h"
#include "platform/one_shot_timer.h"
#include "platform/thread_annotations.h"

namespace vidane::platform {
class RegistryStore;
}
namespace vidane::clients {
class CameraBackend;
}
namespace vidane::device {
class DeviceDiscovery;
}

namespace vidane::runtime {
class ClientWindows;
class VideoDeviceHooks;
}  // namespace vidane::runtime

namespace vidane::plug {

inline constexpr std::uint32_t kArrivalRescanDelayMs = 1000;
inline constexpr std::uint32_t kRemovalRescanDelayMs = 1500;
inline constexpr std::uint32_t kResumeDelayMs = 4000;
// A re-scan that finds ServerLock busy runs again this much later, until it gets the lock.
inline constexpr std::uint32_t kRescanRetryMs = 100;
// Button events this soon after resume processing are dropped.
inline constexpr std::uint32_t kButtonQuietAfterResumeMs = 6000;
// PowerDelay while the system is about to suspend.
inline constexpr std::int32_t kSuspendPowerDelayMs = 400;
// Window-loss handling closes at most this many cameras, looking at the first ten clients.
inline constexpr int kCloseRounds = 21;
inline constexpr int kCloseSearchPositions = 10;

// What the window works with. Pointers may be null: without a discovery no camera is ever found,
// without `cameras` or `video_devices` no camera is ever open. All must outlive the window.
struct PlugServices {
  runtime::ClientWindows* windows = nullptr;
  const device::DeviceDiscovery* discovery = nullptr;
  clients::CameraBackend* cameras = nullptr;
  runtime::VideoDeviceHooks* video_devices = nullptr;
  platform::RegistryStore* registry = nullptr;  // where a removed open camera is remembered
};

class PlugWindow {
 public:
  // `timers` outlives the window; its callbacks post to the window whose message started them.
  PlugWindow(const PlugServices& services, platform::OneShotTimers& timers);
  PlugWindow(const PlugWindow&) = delete;
  PlugWindow& operator=(const PlugWindow&) = delete;

  // The window procedure. Messages not handled otherwise go on to the default procedure.
  std::intptr_t HandleMessage(const platform::Message& message);

 private:
  // One guard per timer callback, so that a callback never runs twice at the same time.
  enum Guard { kArrivalGuard, kRemovalGuard, kResumeGuard, kGuardCount };

  void StartTimer(std::uint32_t delay_ms, Guard guard, std::uint32_t message,
                  core::WindowHandle window);
  void OnPowerBroadcast(std::uintptr_t event, core::WindowHandle window);
  void OnSuspend();
  void OnResume(core::WindowHandle window);
  void ProcessResume(core::WindowHandle window);
  // False when the message is dropped (too soon after resume, or the button while recording).
  bool OnDeviceButton(std::uintptr_t kind, std::intptr_t value);
  // Each re-arms its own timer when ServerLock is busy, so that no device change is lost.
  void ArrivalRescan(core::WindowHandle window);
  void RemovalRescan(core::WindowHandle window);
  void HandleWindowLoss();
  // Helpers; the caller holds ServerLock.
  bool AnyDeviceRecording() REQUIRES(core::Process().server_lock);
  void CloseCamerasOfAllClients() REQUIRES(core::Process().server_lock);
  void Notify(std::uint32_t message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);

  const PlugServices services_;
  platform::OneShotTimers& timers_;
  struct Guards {
    std::atomic<bool> running[kGuardCount] = {};
  };
  // Shared with the timer callbacks, which may still run after the window object has gone.
  std::shared_ptr<Guards> guards_;
  // An arrival re-scan waits for ServerLock; a removal re-scan waits behind it, so that a camera
  // that came back is revived before removals are looked for. PlugThread only.
  bool arrival_waiting_ = false;
};

// Posts a message that came from another process to PlugWindow. Only kExternalVideoButton is
// accepted; false for every other message and when there is no PlugWindow.
bool PostExternalPlugMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

}  // namespace vidane::plug
