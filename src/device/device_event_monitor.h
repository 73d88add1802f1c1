// The device event monitor: a thread that waits for the camera driver's four events and tells the
// notification window (PlugWindow) about each, after reading its details from the camera's
// property set.
//
//   wait index  event name          event id  read                 posted
//   0           "TEST_PUSHB"        1         property 2           1114 (0, 0) when it reads 1
//   1           "TEST_PUSHB_VIDEO"  4         property 86          1114 (1, value)
//   2           "TEST_VIDEOSIGNAL"  6         property 92          1115 (value, 0)
//   3           "TEST_POWEREVENT"   5         properties 87, 91    1116 (first, second)
//
// The events are named, auto-reset and process-wide: they are the driver's way in, and a second
// monitor would compete for them, so the server keeps one camera (and one monitor) open. Each reads
// through the capture filter's IKsPropertySet with a 400-byte instance area; a read that fails
// gives 0. The thread resets the event after its reads, so a second signal of the same kind that
// arrives meanwhile is lost, and every message carries values read after the wake-up. A filter
// without IKsPropertySet posts nothing. Messages are posted without checking the window.
//
// Stop clears the run flag, wakes the thread through an unnamed event of this monitor's own (a
// named one could wake another monitor, or be taken by it), waits until it has ended and closes
// the events. The camera's enabled events are not disabled: they die with the handles.
//
// Threads: Start and Stop on the thread that opens and closes the camera (under ServerLock);
// EventHandles from that thread between them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "com/com_ptr.h"
#include "core/plug_messages.h"
#include "dshow/filter_interfaces.h"
#include "dshow/ks_event_handles.h"
#include "platform/event.h"
#include "platform/message.h"
#include "platform/result.h"
#include "platform/thread.h"

namespace vidane::device {

inline constexpr std::size_t kDeviceEventCount = 4;
inline constexpr std::array<std::string_view, kDeviceEventCount> kDeviceEventNames = {
    "TEST_PUSHB", "TEST_PUSHB_VIDEO", "TEST_VIDEOSIGNAL", "TEST_POWEREVENT"};
// The camera event set's id of each, in wait order; they are enabled in this order too.
inline constexpr std::array<std::uint32_t, kDeviceEventCount> kDeviceEventIds = {1, 4, 6, 5};

// Camera properties that describe the events.
inline constexpr std::uint32_t kPropertyButtonPressed = 2;
inline constexpr std::uint32_t kPropertyVideoButton = 86;
inline constexpr std::uint32_t kPropertyPowerFirst = 87;
inline constexpr std::uint32_t kPropertyPowerSecond = 91;
inline constexpr std::uint32_t kPropertyVideoSignal = 92;
// Instance data passed with the reads; the driver does not look at it.
inline constexpr std::uint32_t kEventReadInstanceBytes = 400;

// The messages posted to the notification window.
inline constexpr std::uint32_t kMessageDeviceButton = core::plug_message::kDeviceButton;
inline constexpr std::uint32_t kMessageVideoSignal = core::plug_message::kVideoSignal;
inline constexpr std::uint32_t kMessagePowerEvent = core::plug_message::kPowerEvent;

class DeviceEventMonitor {
 public:
  DeviceEventMonitor() = default;
  ~DeviceEventMonitor() { Stop(); }
  DeviceEventMonitor(const DeviceEventMonitor&) = delete;
  DeviceEventMonitor& operator=(const DeviceEventMonitor&) = delete;

  // Creates the four events and starts the thread, which reads `filter` and posts to `window`.
  // A running monitor is stopped first. Fails when an event or the thread cannot be made.
  Status Start(com::ComPtr<dshow::IBaseFilter> filter, platform::WindowHandle window);
  void Stop();
  bool Running() const { return thread_ != nullptr; }

  // The handles that an event enable request carries (dshow/ks_event_handles.h), in wait
  // order; all 0 while stopped.
  std::array<std::uint32_t, kDeviceEventCount> EventHandles() const;

 private:
  struct Shared;  // what the thread and this object share
  static void Body(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::array<std::unique_ptr<dshow::ScopedKsEventHandle>, kDeviceEventCount> handles_;
  std::unique_ptr<platform::Thread> thread_;
};

}  // namespace vidane::device
