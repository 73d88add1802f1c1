// Device arrivals and removals as udev announces them: a thread of the monitor waits on udev's
// netlink socket (and on a pipe that its end closes) and calls `changed` for each device added
// to or removed from one of the subsystems it watches.
// Threads: Start and the destructor on one thread; `changed` runs on the monitor's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"

struct udev;
struct udev_monitor;

namespace vidane::platform {

class UdevMonitor {
 public:
  // Fails when udev's monitor cannot be had (no netlink socket, for one).
  static Result<std::unique_ptr<UdevMonitor>> Start(std::vector<std::string> subsystems,
                                                    std::function<void()> changed);
  UdevMonitor(udev* u, udev_monitor* monitor, UniqueFd wake_read, UniqueFd wake_write,
              std::function<void()> changed);
  ~UdevMonitor();
  UdevMonitor(const UdevMonitor&) = delete;
  UdevMonitor& operator=(const UdevMonitor&) = delete;

 private:
  void Run();

  udev* const udev_;
  udev_monitor* const monitor_;  // the monitor's thread only, once started
  UniqueFd wake_read_, wake_write_;
  const std::function<void()> changed_;
  std::unique_ptr<Thread> thread_;
};

}  // namespace vidane::platform
