// The system's answers: udev for the lists, the kernel for everything on an open node.
#include <fcntl.h>
#include <libudev.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "drivers/v4l2/device_access.h"

namespace vidane::drivers::v4l2 {
namespace {

// Owns the descriptor of an open video node and closes it on destruction. Kernel failures come
// back as errno values, with 0 for success.
class SystemFile final : public DeviceFile {
 public:
  explicit SystemFile(int fd) : fd_(fd) {}
  ~SystemFile() override { ::close(fd_); }

  int Ioctl(unsigned long request, void* arg) override {
    int r;
    // A signal can interrupt the call before it does its work. Without the retry, callers such as
    // EnumerateFormats would take EINTR for the end of a list.
    do {
      r = ::ioctl(fd_, request, arg);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
  }
  void* Map(std::size_t length, std::uint32_t offset) override {
    // The mapping is shared because the driver writes the frames into the same memory. mmap
    // reports failure as MAP_FAILED, which is not null, hence the translation.
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset);
    return p == MAP_FAILED ? nullptr : p;
  }
  void Unmap(void* address, std::size_t length) override { ::munmap(address, length); }
  PollResult Poll(int timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    // An interrupted wait counts as a timeout; the caller simply polls again.
    if (r == 0 || (r < 0 && errno == EINTR)) return PollResult::kTimeout;
    // The error bits are tested before readiness, since a device that has gone away may set POLLIN
    // together with them.
    if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return PollResult::kError;
    return PollResult::kReady;
  }

 private:
  const int fd_;
};

class SystemInput final : public InputFile {
 public:
  explicit SystemInput(int fd) : fd_(fd) {}
  ~SystemInput() override { ::close(fd_); }

  Result<std::vector<InputEvent>> Read(int timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    std::vector<InputEvent> events;
    // A timeout and a failed poll both give an empty list, not an error.
    if (r <= 0) return events;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
      return Error{ENODEV, "input device gone"};
    input_event raw[16];
    // Takes at most 16 events; further ones stay queued in the kernel for the next call.
    const ssize_t n = ::read(fd_, raw, sizeof raw);
    if (n < 0) {
      // The descriptor is non-blocking, so a read may find nothing even after poll.
      if (errno == EAGAIN || errno == EINTR) return events;
      return Error::FromErrno("read input events");
    }
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof raw[0]); ++i) {
      events.push_back({raw[i].type, raw[i].code, raw[i].value});
    }
    return events;
  }

 private:
  const int fd_;
};

std::uint16_t Hex16(const char* text) {
  // Sysfs writes the ids as hex text without a prefix: "00ff" gives 255. A missing attribute gives
  // 0.
  return text ? static_cast<std::uint16_t>(std::strtoul(text, nullptr, 16)) : 0;
}

// Calls `visit` for each device of `subsystem`, with its USB device (or null).
template <class Visit>
void ForEach(const char* subsystem, Visit visit) {
  udev* u = udev_new();
  // Without a udev context nothing is visited, so the caller's list stays empty.
  if (!u) return;
  udev_enumerate* e = udev_enumerate_new(u);
  udev_enumerate_add_match_subsystem(e, subsystem);
  udev_enumerate_scan_devices(e);
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
    udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
    // A device can vanish between the scan and this lookup; it is skipped.
    if (!d) continue;
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
    // Visitors can count on a non-null devnode, which they turn into a string. The usb pointer may
    // be null and is valid only during the visit, because it belongs to d.
    if (udev_device_get_devnode(d)) visit(d, usb);
    udev_device_unref(d);  // also frees the parent, which belongs to it
  }
  udev_enumerate_unref(e);
  udev_unref(u);
}

// Holds no state: each list call scans udev afresh, so devices plugged in since the last call
// appear.
class SystemAccess final : public DeviceAccess {
 public:
  std::vector<VideoNode> VideoNodes() override {
    std::vector<VideoNode> nodes;
    ForEach("video4linux", [&](udev_device* d, udev_device* usb) {
      VideoNode n;
      n.syspath = udev_device_get_syspath(d);
      n.devnode = udev_device_get_devnode(d);
      if (usb) {
        n.vendor_id = Hex16(udev_device_get_sysattr_value(usb, "idVendor"));
        n.product_id = Hex16(udev_device_get_sysattr_value(usb, "idProduct"));
        n.usb_syspath = udev_device_get_syspath(usb);
      }
      nodes.push_back(std::move(n));
    });
    return nodes;
  }

  std::vector<InputNode> InputNodes() override {
    std::vector<InputNode> nodes;
    ForEach("input", [&](udev_device* d, udev_device* usb) {
      const char* sysname = udev_device_get_sysname(d);
      // The input subsystem also lists other kinds of nodes; only the event ones deliver the
      // input_event records that SystemInput reads.
      if (!sysname || std::string_view(sysname).substr(0, 5) != "event") return;
      nodes.push_back({udev_device_get_devnode(d), usb ? udev_device_get_syspath(usb) : ""});
    });
    return nodes;
  }

  Result<std::unique_ptr<DeviceFile>> Open(const std::string& devnode) override {
    // O_NONBLOCK makes DQBUF answer EAGAIN instead of blocking when no frame is ready, and
    // O_CLOEXEC keeps the descriptor out of programs started by this process.
    const int fd = ::open(devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno("open " + devnode);
    return std::unique_ptr<DeviceFile>(std::make_unique<SystemFile>(fd));
  }

  Result<std::unique_ptr<InputFile>> OpenInput(const std::string& devnode) override {
    const int fd = ::open(devnode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno("open " + devnode);
    return std::unique_ptr<InputFile>(std::make_unique<SystemInput>(fd));
  }
};

}  // namespace

std::shared_ptr<DeviceAccess> SystemDeviceAccess() { return std::make_shared<SystemAccess>(); }

}  // namespace vidane::drivers::v4l2
