/*
 * Brings the PlugThread and its window up and takes them down again in a fixed order. Start ends
 * leftover devices, makes the timers and PlugWindow, registers both window classes and then blocks
 * until RunPlugThread signals. RunPlugThread fills the device list, publishes the window handle in
 * the process state and pumps messages until a quit arrives. Start may give up half way, so Stop
 * undoes just the parts that the pointers and flags show were made.
 */
#include "plug/plug_runtime.h"

#include <utility>

#include "com/apartment.h"
#include "device/device_list.h"
#include "platform/event.h"
#include "platform/message_queue.h"
#include "platform/waitable.h"
#include "platform/window.h"
#include "runtime/video_device_hooks.h"

namespace vidane::plug {

namespace {

// Takes every VideoDevice out of VideoDeviceList, stops its thread and deletes it.
void EndVideoDevices(runtime::VideoDeviceHooks* hooks) {
  // The guard is scoped to this function, so ServerLock is free again before Stop joins the
  // PlugThread, whose message handlers take the same lock.
  core::ServerLockGuard guard(core::Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return;
  while (!core::Process().video_device_list.Empty()) {
    runtime::VideoDevice* device = core::Process().video_device_list.RemoveFirst();
    // Without the video device layer nothing can have made a device to delete.
    if (device && hooks) hooks->StopAndDelete(device);
  }
}

}  // namespace

PlugRuntime::PlugRuntime(Key, const PlugServices& services) : services_(services) {}

PlugRuntime::~PlugRuntime() { Stop(); }

std::size_t PlugRuntime::PendingTimerCount() const { return timers_ ? timers_->PendingCount() : 0; }

void PlugRuntime::Start() {
  EndVideoDevices(services_.video_devices);

  auto timers = platform::OneShotTimers::Create();
  if (!timers.ok()) return;
  timers_ = std::move(timers.value());
  window_ = std::make_unique<PlugWindow>(services_, *timers_);

  video_class_registered_ =
      platform::RegisterWindowClass(core::kVideoWindowClass, platform::DefaultWindowProc).ok();
  // The class procedure keeps this raw pointer, so Stop joins the thread and unregisters the class
  // before it destroys window_.
  PlugWindow* window = window_.get();
  plug_class_registered_ =
      platform::RegisterWindowClass(core::kPlugWindowClass, [window](
                                                                const platform::Message& message) {
        return window->HandleMessage(message);
      }).ok();
  // A class left by someone else would send PlugWindow's messages elsewhere.
  if (!plug_class_registered_) return;

  std::shared_ptr<platform::Event> ready =
      platform::Event::Create(platform::EventReset::kAuto, false);
  auto thread = platform::Thread::Create([this, ready] { RunPlugThread(*ready); }, "vidane-plug");
  if (!thread.ok()) {
    core::Process().plug_thread_id.store(0);
    return;
  }
  thread_ = std::move(thread.value());
  // Stored before Resume: when window creation fails, RunPlugThread sets the id to 0, and a later
  // store here would put the ended thread's id back.
  core::Process().plug_thread_id.store(thread_->Id());
  thread_->Resume();
  (void)platform::WaitOne(*ready, platform::kInfinite);
}

void PlugRuntime::RunPlugThread(platform::Event& ready) {
  const com::HRESULT apartment = com::InitializeApartment();
  // The list is filled before the window exists, so Start's wait covers the first discovery as
  // well.
  if (services_.discovery) {
    core::ServerLockGuard guard(core::Process().server_lock);
    guard.Acquire();
    if (guard.owned()) device::FillDeviceList(*services_.discovery);
  }

  auto created = platform::CreateWindow(core::kPlugWindowClass, core::kPlugWindowName);
  if (!created.ok()) {
    core::Process().plug_window.store(0);
    core::Process().plug_thread_id.store(0);
    // Needed on the failure path too, since Start waits without a time limit.
    ready.Set();
    if (com::Succeeded(apartment)) com::UninitializeApartment();
    return;
  }
  const core::WindowHandle window = *created;
  // Stored before ready is set, so the handle is in place when Start returns.
  core::Process().plug_window.store(window);
  ready.Set();

  platform::Message message;
  while (platform::GetMessage(&message)) platform::DispatchMessage(message);

  if (platform::IsWindow(window)) (void)platform::DestroyWindow(window);
  core::Process().plug_window.store(0);
  if (com::Succeeded(apartment)) com::UninitializeApartment();
  // The last step: whoever stops the runtime waits for it.
  core::Process().plug_thread_id.store(0);
}

void PlugRuntime::Stop() {
  if (stopped_) return;
  stopped_ = true;
  EndVideoDevices(services_.video_devices);
  if (thread_) {
    // An id of 0 means the message loop is over or never began; joining is then enough.
    if (const core::ThreadIdValue id = core::Process().plug_thread_id.load(); id != 0)
      platform::PostQuit(id);
    (void)thread_->Join();
    thread_.reset();
  }
  // Pending timers never fire; a callback that is running finishes first.
  timers_.reset();
  if (plug_class_registered_) (void)platform::UnregisterWindowClass(core::kPlugWindowClass);
  if (video_class_registered_) (void)platform::UnregisterWindowClass(core::kVideoWindowClass);
  plug_class_registered_ = video_class_registered_ = false;
  window_.reset();
}

std::unique_ptr<PlugRuntime> StartRuntime(const PlugServices& services) {
  auto runtime = std::make_unique<PlugRuntime>(PlugRuntime::Key(), services);
  runtime->Start();
  return runtime;
}

// Takes ownership, so the runtime is destroyed on return; the destructor's second Stop leaves at
// stopped_.
void StopRuntime(std::unique_ptr<PlugRuntime> runtime) {
  if (runtime) runtime->Stop();
}

}  // namespace vidane::plug
