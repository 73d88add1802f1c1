// Everything the V4L2 driver asks of the system, behind one interface: the video4linux nodes
// udev knows, opening a node, and on an open node the ioctls, memory mapping and poll. The
// system's own answers come from SystemDeviceAccess (libudev and the kernel); tests and the
// server's fake-camera option use FakeDeviceAccess, which replays recorded cameras.
//
// Errors are errno values: a failed Open or Ioctl returns the errno the kernel gave (EBUSY for a
// camera another program streams from, ENODEV once it is unplugged, EINVAL for an index past the
// end of an enumeration).
// Threads: any thread may call everything; one DeviceFile may be used by several threads at once
// (the streaming thread dequeues while a command sets a control), as the kernel's files allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vidane::drivers::v4l2 {

// A video4linux node as udev lists it.
struct VideoNode {
  std::string syspath;           // the sysfs path: what names the camera across re-scans
  std::string devnode;           // "/dev/video0"
  std::uint16_t vendor_id = 0;   // idVendor of the USB device above the node, 0 when not USB
  std::uint16_t product_id = 0;  // idProduct, likewise
  std::string usb_syspath;       // the sysfs path of that USB device, empty when not USB
};

// An input device (evdev) as udev lists it, for the camera's button.
struct InputNode {
  std::string devnode;      // "/dev/input/event7"
  std::string usb_syspath;  // the USB device it belongs to, empty when not USB
};

// One input event as the kernel reports it (type, code and value of struct input_event).
struct InputEvent {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
};

enum class PollResult { kReady, kTimeout, kError };

class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  // 0, or the errno of the failure. `arg` is the request's structure, as for ioctl(2).
  virtual int Ioctl(unsigned long request, void* arg) = 0;
  // Maps `length` bytes at the buffer offset QUERYBUF gave; null on failure.
  virtual void* Map(std::size_t length, std::uint32_t offset) = 0;
  virtual void Unmap(void* address, std::size_t length) = 0;
  // Waits at most `timeout_ms` for a filled buffer. kError when the node reports an error
  // (an unplugged camera).
  virtual PollResult Poll(int timeout_ms) = 0;
};

class InputFile {
 public:
  virtual ~InputFile() = default;
  // Waits at most `timeout_ms` for events and returns those that came; ENODEV when the device
  // has gone.
  virtual Result<std::vector<InputEvent>> Read(int timeout_ms) = 0;
};

class DeviceAccess {
 public:
  virtual ~DeviceAccess() = default;
  virtual std::vector<VideoNode> VideoNodes() = 0;
  virtual std::vector<InputNode> InputNodes() = 0;
  // Opens the node for reading and writing, without blocking; the error's code is the errno.
  virtual Result<std::unique_ptr<DeviceFile>> Open(const std::string& devnode) = 0;
  virtual Result<std::unique_ptr<InputFile>> OpenInput(const std::string& devnode) = 0;
};

// The system's devices.
std::shared_ptr<DeviceAccess> SystemDeviceAccess();

}  // namespace vidane::drivers::v4l2
