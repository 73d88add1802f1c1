// The system's sleep as logind announces it: the PrepareForSleep signal of
// org.freedesktop.login1.Manager on the system bus (sd-bus), true before a suspend, false after
// the resume. A thread of the monitor waits on the bus (at most 100 ms at a time, so that its
// end is prompt) and calls `changed` with the signal's value.
//
// So that the machine does not sleep before `changed` has done its work, the monitor holds a
// logind delay lock (Inhibit "sleep", mode "delay") while the machine is awake: at a suspend it
// releases the lock once `changed(true)` has returned, at the resume it takes a new one before
// calling `changed(false)`. logind waits for the lock at most its InhibitDelayMaxSec (5 s by
// default), so `changed(true)` should return well within that. Without a lock (logind refuses
// it, or is not there) the signal is still followed, and a warning says so.
// (platform/power_broadcast.h turns the value into the windows' power broadcasts.)
// Threads: Start and the destructor on one thread; `changed` runs on the monitor's thread.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"

namespace vidane::platform {

class SleepMonitor {
 public:
  // On the system bus. Fails when there is none or it refuses the subscription (containers, CI).
  static Result<std::unique_ptr<SleepMonitor>> Start(std::function<void(bool suspending)> changed);
  // On the bus at `bus_address` (a D-Bus address such as "unix:path=/run/bus"), as a client of
  // that bus's daemon.
  static Result<std::unique_ptr<SleepMonitor>> Start(const std::string& bus_address,
                                                     std::function<void(bool suspending)> changed);
  SleepMonitor(sd_bus* bus, std::function<void(bool)> changed);
  ~SleepMonitor();
  SleepMonitor(const SleepMonitor&) = delete;
  SleepMonitor& operator=(const SleepMonitor&) = delete;

 private:
  // `which` names the bus in errors.
  static Result<std::unique_ptr<SleepMonitor>> StartOn(sd_bus* bus, const std::string& which,
                                                       std::function<void(bool)> changed);
  static int OnSignal(sd_bus_message* message, void* self, sd_bus_error* error);
  void Run();
  // Asks logind for a delay lock unless one is held; warns when it is refused.
  void TakeLock();

  // The monitor's thread only, once started (Start uses them before the thread runs).
  sd_bus* const bus_;
  sd_bus_slot* slot_ = nullptr;
  UniqueFd lock_;             // our duplicate of the delay lock's descriptor, while one is held
  bool lock_warned_ = false;  // a refused lock was logged, and none was taken since

  const std::function<void(bool)> changed_;
  std::atomic<bool> running_{true};
  std::unique_ptr<Thread> thread_;
};

}  // namespace vidane::platform
