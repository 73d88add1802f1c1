/*
 * Calls `changed` whenever udev reports a device of the chosen subsystems added or removed,
 * without saying which. Start builds the monitor, its filter and a wake pipe, and releases them by
 * hand on failure until a UdevMonitor owns them. Run then polls the udev socket and the pipe on
 * its own thread, and the destructor ends it by closing the pipe's write end.
 */
#include "platform/udev_monitor.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace vidane::platform {

Result<std::unique_ptr<UdevMonitor>> UdevMonitor::Start(std::vector<std::string> subsystems,
                                                        std::function<void()> changed) {
  udev* u = udev_new();
  if (!u) return Error::FromErrno("udev_new");
  // The "udev" source delivers events after udev has processed its rules, unlike the raw "kernel"
  // one.
  udev_monitor* monitor = udev_monitor_new_from_netlink(u, "udev");
  if (!monitor) {
    udev_unref(u);
    return Error{ENODEV, "udev monitor: no netlink socket for udev's events"};
  }
  // The filters are alternatives, and an empty list lets every subsystem through. They are added
  // before receiving starts, so no unfiltered event gets queued.
  for (const std::string& s : subsystems) {
    udev_monitor_filter_add_match_subsystem_devtype(monitor, s.c_str(), nullptr);
  }
  if (int e = udev_monitor_enable_receiving(monitor); e < 0) {
    udev_monitor_unref(monitor);
    udev_unref(u);
    return Error{-e, std::string("udev monitor: ") + std::strerror(-e)};
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const Error error = Error::FromErrno("udev monitor: pipe");
    udev_monitor_unref(monitor);
    udev_unref(u);
    return error;
  }
  auto m = std::make_unique<UdevMonitor>(u, monitor, UniqueFd(wake[0]), UniqueFd(wake[1]),
                                         std::move(changed));
  auto thread = Thread::Create([raw = m.get()] { raw->Run(); }, "udev-monitor");
  if (!thread.ok()) return thread.error();
  m->thread_ = std::move(thread.value());
  m->thread_->Resume();
  return m;
}

UdevMonitor::UdevMonitor(udev* u, udev_monitor* monitor, UniqueFd wake_read, UniqueFd wake_write,
                         std::function<void()> changed)
    : udev_(u),
      monitor_(monitor),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      changed_(std::move(changed)) {}

UdevMonitor::~UdevMonitor() {
  // Nothing is ever written to the pipe: closing its write end makes poll report a hang-up on the
  // read end, which wakes the endless wait. This has to come before the join.
  wake_write_ = UniqueFd();  // the thread sees the pipe's end
  if (thread_) (void)thread_->Join();
  udev_monitor_unref(monitor_);
  udev_unref(udev_);
}

void UdevMonitor::Run() {
  pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so when both are ready the stop wins and the device event is
    // dropped.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (!device) continue;
    const char* action = udev_device_get_action(device);
    // Other actions, such as "change" or "bind", are ignored. The comparison is done before the
    // unref because the device owns the action string.
    const bool counts =
        action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0);
    udev_device_unref(device);
    if (counts) changed_();
  }
}

}  // namespace vidane::platform
