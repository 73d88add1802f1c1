/*
 * Subscribes to logind's sleep signal on a bus connection and keeps a delay lock between suspends.
 * Either Start opens a connection and hands it to StartOn, which installs the match, takes the
 * first lock and only then lets the thread run. From there Run pumps the connection, and OnSignal
 * is called from inside sd_bus_process on the same thread, so the connection and the lock's fields
 * need no mutex. The destructor has to end that thread before it releases what the thread uses.
 */
#include "platform/sleep_monitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

#include "platform/bus_address.h"
#include "platform/log.h"

namespace vidane::platform {

namespace {
// Bounds one wait in Run. Nothing wakes that wait when running_ turns false, so this is also about
// how long the destructor waits for an idle thread.
constexpr std::uint64_t kWaitMicroseconds = 100'000;
// logind answers at once; a bus that does not should not hold up the start or a resume.
constexpr std::uint64_t kInhibitCallMicroseconds = 2'000'000;

constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";

// sd-bus reports failures as negative errno values, while Error carries the positive code: e = -13
// becomes code 13 with the text of EACCES.
Error BusError(const char* what, int e) {
  return Error{-e, std::string(what) + ": " + std::strerror(-e)};
}
}  // namespace

Result<std::unique_ptr<SleepMonitor>> SleepMonitor::Start(std::function<void(bool)> changed) {
  sd_bus* bus = nullptr;
  if (int e = sd_bus_open_system(&bus); e < 0) return BusError("system bus", e);
  return StartOn(bus, "system bus", std::move(changed));
}

Result<std::unique_ptr<SleepMonitor>> SleepMonitor::Start(const std::string& bus_address,
                                                          std::function<void(bool)> changed) {
  Result<sd_bus*> bus = OpenBusAt(bus_address);
  if (!bus.ok()) return bus.error();
  return StartOn(bus.value(), "bus " + bus_address, std::move(changed));
}

Result<std::unique_ptr<SleepMonitor>> SleepMonitor::StartOn(sd_bus* bus, const std::string& which,
                                                            std::function<void(bool)> changed) {
  // The monitor owns the connection from here on, so each early return below closes it through the
  // destructor. Its heap address stays the same when the unique_ptr is moved, which the match and
  // the thread's lambda rely on.
  auto monitor = std::make_unique<SleepMonitor>(bus, std::move(changed));
  // The match is installed synchronously: a bus that is not there fails here.
  if (int e = sd_bus_match_signal(bus, &monitor->slot_, kLogindName, kLogindPath, kLogindManager,
                                  "PrepareForSleep", &SleepMonitor::OnSignal, monitor.get());
      e < 0) {
    monitor->running_.store(false);
    return BusError((which + ": PrepareForSleep").c_str(), e);
  }
  // After the match, so that a suspend announced meanwhile is not missed.
  monitor->TakeLock();
  auto thread = Thread::Create([raw = monitor.get()] { raw->Run(); }, "sleep-monitor");
  if (!thread.ok()) return thread.error();
  // The thread is still suspended here, so thread_ is set before Run can make its first call.
  monitor->thread_ = std::move(thread.value());
  monitor->thread_->Resume();
  return monitor;
}

SleepMonitor::SleepMonitor(sd_bus* bus, std::function<void(bool)> changed)
    : bus_(bus), changed_(std::move(changed)) {}

SleepMonitor::~SleepMonitor() {
  // The order matters: the thread uses the slot and the connection until it is joined. thread_ is
  // null when StartOn failed before it had a thread.
  running_.store(false);
  if (thread_) (void)thread_->Join();
  sd_bus_slot_unref(slot_);
  sd_bus_flush_close_unref(bus_);
}

// Each step runs only while `e` is not negative, so a failure anywhere falls through to the one
// cleanup at the end, where null messages are allowed. The call blocks, but a signal that arrives
// meanwhile is queued by sd-bus for a later sd_bus_process.
void SleepMonitor::TakeLock() {
  if (lock_.valid()) return;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int e = sd_bus_message_new_method_call(bus_, &call, kLogindName, kLogindPath, kLogindManager,
                                         "Inhibit");
  if (e >= 0) {
    e = sd_bus_message_append(call, "ssss", "sleep", "Vidane",
                              "The cameras are closed before the machine sleeps", "delay");
  }
  if (e >= 0) e = sd_bus_call(bus_, call, kInhibitCallMicroseconds, &error, &reply);
  int fd = -1;
  if (e >= 0) e = sd_bus_message_read(reply, "h", &fd);
  // The reply owns its descriptor and closes it with the message.
  if (e >= 0) {
    // The duplicate is numbered 3 or higher, clear of the standard streams, and closes on exec: a
    // copy inherited by a child program would keep the sleep delayed after lock_ is reset.
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) e = -errno;
  }
  if (e >= 0) {
    lock_ = UniqueFd(fd);
    lock_warned_ = false;
  } else if (!lock_warned_) {
    lock_warned_ = true;
    VIDANE_LOG_WARNING("power",
                       "logind gives no delay lock (%s); the cameras will close as the machine "
                       "sleeps rather than before",
                       error.message ? error.message : std::strerror(-e));
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
}

int SleepMonitor::OnSignal(sd_bus_message* message, void* self, sd_bus_error*) {
  // sd-bus writes a D-Bus boolean as an int, so a C++ bool would be too small here.
  int suspending = 0;
  if (sd_bus_message_read(message, "b", &suspending) < 0) return 0;
  auto* monitor = static_cast<SleepMonitor*>(self);
  if (suspending) {
    monitor->changed_(true);
    monitor->lock_.Reset();  // logind may put the machine to sleep from here on
  } else {
    // Taking the lock first means that a suspend announced while changed(false) still runs is
    // delayed too.
    monitor->TakeLock();
    monitor->changed_(false);
  }
  return 0;
}

void SleepMonitor::Run() {
  while (running_.load()) {
    // A positive result means that more may be queued, so the loop waits only after a zero. The
    // wait's own result can be ignored: a timeout just leads back to the running_ check, and a
    // lost connection shows up in the next sd_bus_process.
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return;  // the bus went away
    if (r > 0) continue;
    sd_bus_wait(bus_, kWaitMicroseconds);
  }
}

}  // namespace vidane::platform
