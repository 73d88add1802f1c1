// A DeviceAccess that replays recorded cameras instead of asking the kernel, for the tests and
// for a server started with the fake-camera option.
//
// Each camera is one text file ("NAME.camera") of lines "keyword values...", '#' starting a
// comment:
//   devnode /dev/video0                 syspath /sys/devices/.../video4linux/video0
//   usb VVVV PPPP /sys/devices/.../1-5  (idVendor, idProduct in hex, the USB device's path)
//   card TEXT                           driver TEXT            bus TEXT
//   caps HEX                            the node's device_caps
//   format FOURCC [compressed] DESCRIPTION...
//   size WxH N/D [N/D...]               a discrete frame size of the last format, its intervals
//   control HEXID int|bool|menu MIN MAX STEP DEFAULT NAME...
//   menu INDEX NAME...                  an item of the last (menu) control
//   metadata DEVNODE SYSPATH            a second node of the camera that only carries metadata
//   button DEVNODE                      an input device with the camera's button
// The camera answers QUERYCAP, the format, size and interval enumerations, G/S/TRY_FMT and
// G/S_PARM as a UVC camera does (an unknown pixel format takes the first, a size the nearest
// listed one, an interval the nearest listed one), the control queries and G/S_CTRL (values
// clamped to the range and step), memory-mapped streaming with frames of a moving picture at
// the chosen interval in real time, stamped with the monotonic clock.
//
// A camera can be unplugged (every request on its open files then fails with ENODEV and poll
// reports an error), busy (another program streams: S_FMT, REQBUFS and STREAMON give EBUSY),
// stalled (it stops delivering), made to mark its next frames as erroneous, and its button
// pressed (KEY_CAMERA down and up on its input device).
//
// Threads: any thread may call everything; one lock guards the cameras.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/v4l2/device_access.h"
#include "platform/lock.h"

namespace vidane::drivers::v4l2 {

struct FakeCamera;  // a camera's recorded answers and state

class FakeDeviceAccess final : public DeviceAccess,
                               public std::enable_shared_from_this<FakeDeviceAccess> {
 public:
  // Loads every "*.camera" file of `folder`, in name order; fails on a file it cannot read.
  static Result<std::shared_ptr<FakeDeviceAccess>> Load(const std::filesystem::path& folder);
  // Loads one camera file as camera `name`.
  Status AddCamera(const std::string& name, const std::filesystem::path& file) EXCLUDES(lock_);
  FakeDeviceAccess();
  ~FakeDeviceAccess() override;

  std::vector<VideoNode> VideoNodes() override;
  std::vector<InputNode> InputNodes() override;
  Result<std::unique_ptr<DeviceFile>> Open(const std::string& devnode) override;
  Result<std::unique_ptr<InputFile>> OpenInput(const std::string& devnode) override;

  // The cameras by name (the file's stem).
  std::vector<std::string> Cameras();
  // Each returns false for an unknown camera.
  bool Plug(const std::string& camera, bool present);
  bool SetBusy(const std::string& camera, bool busy);
  bool Stall(const std::string& camera, bool stalled);
  bool MarkErroneous(const std::string& camera, int frames);
  bool PressButton(const std::string& camera);
  // A control's value on the camera (what the driver set), or nothing.
  std::optional<std::int32_t> Control(const std::string& camera, std::uint32_t id);
  // Frames the camera filled and handed out, since it was loaded.
  std::int64_t FramesDelivered(const std::string& camera);
  // Open files of the camera's video node.
  int OpenFiles(const std::string& camera);

 private:
  friend class FakeFile;
  friend class FakeInput;
  FakeCamera* FindLocked(const std::string& name) REQUIRES(lock_);
  FakeCamera* FindByNodeLocked(const std::string& devnode) REQUIRES(lock_);

  // Wakes the waits in Poll and Read; every change counts up generation_.
  void NotifyLocked() REQUIRES(lock_) {
    ++generation_;
    changed_.notify_all();
  }

  platform::Lock lock_;
  std::condition_variable changed_;
  std::uint64_t generation_ GUARDED_BY(lock_) = 0;
  // A FakeCamera's fields are read and written only with lock_ held.
  std::map<std::string, std::unique_ptr<FakeCamera>> cameras_ GUARDED_BY(lock_);
};

}  // namespace vidane::drivers::v4l2
