// The VideoThread: opens the VideoDevice's camera, then keeps the capture size fitted to the
// preview windows and watches the clients' notification windows until it is stopped.
#include "com/apartment.h"
#include "core/plug_messages.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/log.h"
#include "platform/message_queue.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "runtime/notify_clients.h"
#include "runtime/video_device.h"

namespace vidane::runtime {

using com::ApartmentMembership;

bool VideoDevice::Start(device::DeviceRecord* record, std::int32_t width, std::int32_t height) {
  requested_width_ = width;
  requested_height_ = height;
  thread_id_.store(0);
  running_.store(true);
  std::shared_ptr<platform::Event> ready =
      platform::Event::Create(platform::EventReset::kAuto, false);
  auto thread = platform::Thread::Create([this, ready] { RunVideoThread(ready); }, "VideoThread");
  if (!thread.ok()) {
    VIDANE_LOG_ERROR("video", "open camera %s: %s",
                     record ? device::DescribeRecord(*record).c_str() : "(none)",
                     thread.error().message.c_str());
    running_.store(false);
    return false;
  }
  thread_ = std::move(thread.value());
  thread_id_.store(thread_->Id());
  record_ = record;
  thread_->Resume();
  // The thread opens the camera while this one holds ServerLock for it.
  platform::WaitOne(*ready, platform::kInfinite);
  if (is_open_.load()) {
    record->state = device::DeviceRecord::kStateAvailable;
    NotifyClients(*services_.windows, notify::kCameraOpened);
    return true;
  }
  NotifyClients(*services_.windows, notify::kCameraOpenFailed);
  SaveLastDevice(*record);
  return false;
}

void VideoDevice::StopThread() {
  running_.store(false);
  const std::uint32_t start = Now();
  while (thread_id_.load() != 0 && platform::TicksBetween(start, Now()) < kStopWaitMs) {
    // Not PauseFor: on the thread that owns PauseMutex (the main thread at shut-down) that pause
    // returns at once, and this loop would spin until the thread ends.
    if (services_.clock) {
      services_.clock->Pause(kStopPollMs);
    } else {
      platform::Pause(kStopPollMs);
    }
  }
}

void VideoDevice::RunVideoThread(std::shared_ptr<platform::Event> ready) {
  ApartmentMembership apartment;
  auto window = platform::CreateWindow(core::kVideoWindowClass, kVideoThreadWindowName);
  if (!window.ok()) {
    VIDANE_LOG_ERROR("video", "VideoThread window: %s", window.error().message.c_str());
    thread_id_.store(0);
    ready->Set();
    return;
  }
  thread_window_ = window.value();
  Pump(false);
  Process().power_delay.store(0);

  if (!OpenForStart()) {
    Pump(false);
    (void)platform::DestroyWindow(thread_window_);
    thread_window_ = 0;
    thread_id_.store(0);
    ready->Set();
    Pump(false);
    return;
  }
  ready->Set();

  int cycle3 = 0;  // 0, 1, 2: the size is checked at 0
  int cycle7 = 1;  // 0 to 6: the client windows are checked at 0
  while (running_.load()) {
    Pump(true);
    if (!is_open_.load() || Process().power_delay.load() != 0) {
      PauseFor(kIdlePauseMs);
      continue;
    }
    Pump(true);
    bool again_at_once = false;
    {
      ServerLockGuard guard(Process().server_lock);
      if (guard.TryAcquire()) again_at_once = !RunCycle(cycle3 == 0, cycle7 == 0);
    }
    if (again_at_once) continue;
    cycle7 = cycle7 > 5 ? 0 : cycle7 + 1;
    cycle3 = cycle3 > 1 ? 0 : cycle3 + 1;
    PauseFor(kCyclePauseMs + static_cast<std::uint32_t>(Process().power_delay.load()));
  }

  (void)platform::DestroyWindow(thread_window_);
  // Closes a settings dialog that is still up.
  settings_dialog_.Close();
  thread_window_ = 0;
  thread_id_.store(0);  // last: StopThread waits for it
}

// Start's caller holds ServerLock and waits for this thread (see the header).
bool VideoDevice::OpenForStart() NO_THREAD_SAFETY_ANALYSIS {
  if (!Open(record_)) return false;
  SaveLastDevice(*record_);
  return true;
}

bool VideoDevice::RunCycle(bool check_size, bool check_windows) {
  ProcessState& p = Process();
  if (!p.format_pinned.load() && (p.preview_layout_changed.load() || check_size)) {
    p.preview_layout_changed.store(false);
    if (NegotiateSize(true)) {
      NegotiateSize(false);
      return false;
    }
  }
  if (check_windows) CheckClientWindows();
  return true;
}

void VideoDevice::CheckClientWindows() {
  for (std::int32_t i = 0; i < Process().client_window_list.Count(); ++i) {
    if (!IsLiveClientWindow(*services_.windows, Process().client_window_list.Get(i))) {
      services_.windows->Post(Process().plug_window.load(), core::plug_message::kClientWindowGone,
                              0, 0);
    }
  }
}

void VideoDevice::Pump(bool power_pause) {
  platform::Message message;
  while (platform::PeekMessage(&message, platform::PeekMode::kRemove)) {
    platform::DispatchMessage(message);
    if (power_pause && message.id == platform::kMsgPowerBroadcast) {
      PauseFor(kPowerBroadcastPauseMs);
    }
  }
}

bool VideoDevice::ShowPropertiesAsync() {
  if (!camera_) return false;
  return settings_dialog_.Start([this](WindowHandle owner) { ShowSettingsDialog(owner); });
}

// The dialog runs without ServerLock. The camera it shows stays while the thread runs: the
// device's end waits for this thread before it closes the camera.
void VideoDevice::ShowSettingsDialog(WindowHandle owner) NO_THREAD_SAFETY_ANALYSIS {
  if (camera_) camera_->ShowPropertyPages(owner);
}

}  // namespace vidane::runtime
