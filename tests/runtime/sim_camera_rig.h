// What tests and benchmarks need to run a VideoDevice on a simulated camera: the camera factory
// that builds the device layer's camera over a given simulated device, and client windows that
// take nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "device/discovery.h"
#include "drivers/sim_camera_device.h"
#include "drivers/sim_camera_filter.h"
#include "runtime/notify_clients.h"
#include "runtime/video_device_camera.h"

namespace vidane::runtime::testing {

// Every open gets the device layer's camera over `sim`, for whichever record was asked for.
inline CameraDeviceFactory SimulatedCameraFactory(std::shared_ptr<drivers::SimCameraDevice> sim) {
  return MakeDeviceLayerCameraFactory([sim = std::move(sim)](const device::DeviceRecord& requested)
                                          -> std::optional<device::ResolvedCamera> {
    device::ResolvedCamera camera{requested, drivers::SimCameraFilter::Create(sim)};
    camera.record.filter_reference = device::kFilterKept;
    return camera;
  });
}

// No client windows: notifications go nowhere.
class NoClientWindows final : public ClientWindows {
 public:
  bool IsWindow(WindowHandle) const override { return false; }
  std::intptr_t UserData(WindowHandle) const override { return 0; }
  bool IsVisible(WindowHandle) const override { return false; }
  bool Post(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) override { return false; }
};

}  // namespace vidane::runtime::testing
