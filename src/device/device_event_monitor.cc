/*
 * Turns the camera driver's named events into window messages. Start builds one shared block with
 * the events, the filter and the window, hands it to a new thread, and wraps each event in a
 * handle for EventHandles to give out. The thread sleeps until an event or its stop event is set,
 * reads the matching property through the filter and posts what it read. Stop joins the thread
 * before it lets go of the handles and the block.
 */
#include "device/device_event_monitor.h"

#include <utility>

#include "device/camera_property_set.h"
#include "dshow/ks_interfaces.h"
#include "platform/waitable.h"
#include "platform/window.h"

namespace vidane::device {

// Each Start makes a new block, so the flag and the manual-reset stop event need no re-arming
// between runs. The thread's function holds its own reference, which keeps the events alive for
// the raw pointers in Body.
struct DeviceEventMonitor::Shared {
  std::atomic<bool> run{false};
  std::array<std::shared_ptr<platform::Event>, kDeviceEventCount> events;
  // Wakes this monitor alone for its stop.
  std::shared_ptr<platform::Event> stop =
      platform::Event::Create(platform::EventReset::kManual, false);
  com::ComPtr<dshow::IBaseFilter> filter;
  platform::WindowHandle window = platform::kNoWindow;
};

namespace {

// A failed read and a property that holds 0 look the same to the caller. In Body a failed button
// read therefore posts nothing, while the other cases post the 0.
std::uint32_t ReadProperty(dshow::IKsPropertySet& properties, std::uint32_t id) {
  std::uint8_t instance[kEventReadInstanceBytes] = {};
  std::uint32_t value = 0;
  std::uint32_t returned = 0;
  if (com::Failed(properties.Get(kCameraPropertySet, id, instance, sizeof instance, &value,
                                 sizeof value, &returned))) {
    return 0;
  }
  return value;
}

}  // namespace

Status DeviceEventMonitor::Start(com::ComPtr<dshow::IBaseFilter> filter,
                                 platform::WindowHandle window) {
  Stop();
  auto shared = std::make_shared<Shared>();
  shared->run = true;
  shared->filter = std::move(filter);
  shared->window = window;
  // A failure in this loop or at the thread returns before any member is assigned, so the monitor
  // stays stopped and the local block releases the events made so far.
  for (std::size_t i = 0; i < kDeviceEventCount; ++i) {
    auto event =
        platform::Event::CreateNamed(kDeviceEventNames[i], platform::EventReset::kAuto, false);
    if (!event) return Error{0, "device event monitor: " + event.error().message};
    shared->events[i] = event->event;
  }
  auto thread = platform::Thread::Create([shared] { Body(shared); }, "device-events");
  if (!thread) return Error{0, "device event monitor: " + thread.error().message};
  shared_ = shared;
  for (std::size_t i = 0; i < kDeviceEventCount; ++i) {
    handles_[i] = std::make_unique<dshow::ScopedKsEventHandle>(shared->events[i]);
  }
  thread_ = std::move(thread.value());
  thread_->Resume();
  return Status::Ok();
}

void DeviceEventMonitor::Stop() {
  // Covers a monitor that was never started, a failed Start and a second Stop, so the destructor
  // can call this in any state.
  if (!thread_) return;
  // The flag is cleared before the wake-up, so the thread sees it when the wait returns.
  shared_->run = false;
  shared_->stop->Set();
  (void)thread_->Join();
  thread_.reset();
  for (auto& handle : handles_) handle.reset();
  shared_.reset();
}

std::array<std::uint32_t, kDeviceEventCount> DeviceEventMonitor::EventHandles() const {
  std::array<std::uint32_t, kDeviceEventCount> out{};
  for (std::size_t i = 0; i < kDeviceEventCount; ++i) {
    out[i] = handles_[i] ? handles_[i]->handle() : 0;
  }
  return out;
}

void DeviceEventMonitor::Body(std::shared_ptr<Shared> shared) {
  std::array<platform::Waitable*, kDeviceEventCount + 1> waits;
  for (std::size_t i = 0; i < kDeviceEventCount; ++i) waits[i] = shared->events[i].get();
  // The stop event takes the index after the last device event, 4, so it can never select a case
  // below.
  waits[kDeviceEventCount] = shared->stop.get();
  while (shared->run) {
    const platform::WaitResult woke = platform::WaitAny(waits, platform::kInfinite);
    if (!shared->run) break;
    // A failed wait or the stop index goes back to the flag test without touching an event.
    if (!woke.signalled() || woke.index >= kDeviceEventCount) continue;
    com::ComPtr<dshow::IKsPropertySet> properties = shared->filter.As<dshow::IKsPropertySet>();
    if (!properties) continue;
    switch (woke.index) {
      case 0:
        if (ReadProperty(*properties, kPropertyButtonPressed) == 1) {
          platform::PostMessage(shared->window, kMessageDeviceButton, 0, 0);
        }
        break;
      case 1:
        platform::PostMessage(
            shared->window, kMessageDeviceButton, 1,
            static_cast<std::int32_t>(ReadProperty(*properties, kPropertyVideoButton)));
        break;
      case 2:
        platform::PostMessage(shared->window, kMessageVideoSignal,
                              ReadProperty(*properties, kPropertyVideoSignal), 0);
        break;
      case 3: {
        // Two statements fix the order of the reads; as arguments of one call their order would be
        // unspecified.
        const std::uint32_t first = ReadProperty(*properties, kPropertyPowerFirst);
        const std::uint32_t second = ReadProperty(*properties, kPropertyPowerSecond);
        platform::PostMessage(shared->window, kMessagePowerEvent, first,
                              static_cast<std::int32_t>(second));
        break;
      }
      default:
        break;
    }
    // A signal that came while the values were read is dropped with this reset.
    shared->events[woke.index]->Reset();
  }
}

}  // namespace vidane::device
