// The V4L2 driver inside a running server: its cameras registered with the system device
// enumerator for as long as the driver lives, on the system's devices or, for tests and
// demonstrations, on recorded cameras (FakeDeviceAccess).
//
// Which drivers a server runs is a choice (DriverChoice): "v4l2", "sim", "both" (or "v4l2,sim"),
// or "auto", the default: the V4L2 driver, and the simulated camera as well when no real camera
// is present when the server starts.
//
// Fake-camera control, the running server's end of `vidanectl fake ...`: the words of the
// request, each ended by a newline, after the word "fake":
//   list                       the recorded cameras, one "NAME present|absent" line each
//   plug NAME | unplug NAME    (broadcast as a device change, as udev's would be)
//   busy NAME on|off           another program streams from the camera
//   stall NAME on|off          the camera stops delivering
//   error NAME COUNT           its next COUNT frames are marked erroneous
//   button NAME                its button is pressed
//   suspend | resume           the system's sleep, broadcast as logind's would be
// Reply: "ok\n" and the lines, or "error\n", a message and "\n".
//
// Threads: Start and the destructor on one thread; the rest from any thread.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/v4l2/device_access.h"
#include "drivers/v4l2/fake_device_access.h"
#include "dshow/device_enum.h"
#include "platform/result.h"

namespace vidane::drivers::v4l2 {

struct DriverChoice {
  bool v4l2 = true;
  enum class Sim { kNever, kAlways, kWithoutRealCameras } sim = Sim::kWithoutRealCameras;
};
// "auto", "v4l2", "sim", "both", "v4l2,sim" / "sim,v4l2" (ASCII case ignored); an empty text is
// "auto". Anything else is refused.
Result<DriverChoice> ParseDriverChoice(std::string_view text);

// The request prefix of fake-camera control.
inline constexpr std::string_view kFakeControlPrefix = "fake\n";

class V4l2Driver {
 public:
  // Registers the cameras of `access`; `fake` is the same access when it is the fake.
  V4l2Driver(std::shared_ptr<DeviceAccess> access, std::shared_ptr<FakeDeviceAccess> fake,
             dshow::DeviceProviderRegistry* providers = &dshow::DeviceProviderRegistry::Global());
  ~V4l2Driver();
  V4l2Driver(const V4l2Driver&) = delete;
  V4l2Driver& operator=(const V4l2Driver&) = delete;

  // A driver on the system's devices, or, when `fake_folder` is given, on the recorded cameras
  // of that folder.
  static Result<std::unique_ptr<V4l2Driver>> Start(std::optional<std::string> fake_folder);

  // True when a video capture camera is present now.
  bool HasCameras();
  // The fake, when the driver runs on it.
  FakeDeviceAccess* Fake() const { return fake_.get(); }
  DeviceAccess& Access() const { return *access_; }

  // Runs a fake-camera request (with its "fake\n" prefix). E_NOTIMPL's counterpart: false when
  // the driver has no fake, with nothing written.
  bool HandleFakeControl(std::span<const std::uint8_t> request, std::vector<std::uint8_t>* reply);

 private:
  const std::shared_ptr<DeviceAccess> access_;
  const std::shared_ptr<FakeDeviceAccess> fake_;
  dshow::DeviceProviderRegistry* const providers_;
  int registration_ = 0;
};

}  // namespace vidane::drivers::v4l2
