#include "platform/sleep_monitor.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace vidane::platform {

namespace {
constexpr std::uint64_t kWaitMicroseconds = 100'000;
}  // namespace

Result<std::unique_ptr<SleepMonitor>> SleepMonitor::Start(std::function<void(bool)> changed) {
  sd_bus* bus = nullptr;
  if (int e = sd_bus_open_system(&bus); e < 0) {
    return Error{-e, std::string("system bus: ") + std::strerror(-e)};
  }
  auto monitor = std::make_unique<SleepMonitor>(bus, std::move(changed));
  // The match is installed synchronously: a bus that is not there fails here.
  if (int e = sd_bus_match_signal(bus, &monitor->slot_, "org.freedesktop.login1",
                                  "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", &SleepMonitor::OnSignal, monitor.get());
      e < 0) {
    monitor->running_.store(false);
    return Error{-e, std::string("system bus: PrepareForSleep: ") + std::strerror(-e)};
  }
  auto thread = Thread::Create([raw = monitor.get()] { raw->Run(); }, "sleep-monitor");
  if (!thread.ok()) return thread.error();
  monitor->thread_ = std::move(thread.value());
  monitor->thread_->Resume();
  return monitor;
}

SleepMonitor::SleepMonitor(sd_bus* bus, std::function<void(bool)> changed)
    : bus_(bus), changed_(std::move(changed)) {}

SleepMonitor::~SleepMonitor() {
  running_.store(false);
  if (thread_) (void)thread_->Join();
  sd_bus_slot_unref(slot_);
  sd_bus_flush_close_unref(bus_);
}

int SleepMonitor::OnSignal(sd_bus_message* message, void* self, sd_bus_error*) {
  int suspending = 0;
  if (sd_bus_message_read(message, "b", &suspending) < 0) return 0;
  static_cast<SleepMonitor*>(self)->changed_(suspending != 0);
  return 0;
}

void SleepMonitor::Run() {
  while (running_.load()) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return;  // the bus went away
    if (r > 0) continue;
    sd_bus_wait(bus_, kWaitMicroseconds);
  }
}

}  // namespace vidane::platform
