// The system's sleep as logind announces it: the PrepareForSleep signal of
// org.freedesktop.login1.Manager on the system bus (sd-bus), true before a suspend, false after
// the resume. A thread of the monitor waits on the bus (at most 100 ms at a time, so that its
// end is prompt) and calls `changed` with the signal's value.
// (platform/power_broadcast.h turns the value into the windows' power broadcasts.)
// Threads: Start and the destructor on one thread; `changed` runs on the monitor's thread.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <memory>

#include "platform/result.h"
#include "platform/thread.h"


namespace vidane::platform {

class SleepMonitor {
 public:
  // Fails when there is no system bus or it refuses the subscription (containers, CI).
  static Result<std::unique_ptr<SleepMonitor>> Start(std::function<void(bool suspending)> changed);
  SleepMonitor(sd_bus* bus, std::function<void(bool)> changed);
  ~SleepMonitor();
  SleepMonitor(const SleepMonitor&) = delete;
  SleepMonitor& operator=(const SleepMonitor&) = delete;

 private:
  static int OnSignal(sd_bus_message* message, void* self, sd_bus_error* error);
  void Run();

  sd_bus* const bus_;  // the monitor's thread only, once started
  sd_bus_slot* slot_ = nullptr;
  const std::function<void(bool)> changed_;
  std::atomic<bool> running_{true};
  std::unique_ptr<Thread> thread_;
};

}  // namespace vidane::platform
