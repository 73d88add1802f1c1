// The simulated devices as the media framework sees them.
//
// SimDeviceTable holds the devices the driver has now: one SimCameraDevice per configured camera
// (kept across changes of the set, so a camera keeps its property values and enabled events while
// it is reconfigured, unplugged and plugged in again) and the audio devices.
//
// SimDeviceProvider feeds the system device enumerator from the table: the present cameras in the
// video input category, the present audio inputs and renderers in theirs, each a moniker with
// "FriendlyName" (a camera's label when it has one, else its name) and, for cameras,
// "DetailDevicePath" (derived from the name, so it is the same in every enumeration and every
// run, and differs between cameras that share a label). Binding a camera's moniker makes a
// SimCameraFilter for its device; binding a device that has gone since it was listed fails with
// VFW_E_NOT_FOUND.
//
// Threads: any thread may call everything; the table has one lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/object.h"
#include "drivers/sim_camera_device.h"
#include "drivers/sim_config.h"
#include "dshow/device_interfaces.h"
#include "platform/lock.h"

namespace vidane::drivers {

class SimDeviceTable {
 public:
  // Brings the table in line with `set`.
  void Apply(const SimDeviceSet& set) EXCLUDES(lock_);
  // Every configured camera, present or not, in order.
  std::vector<std::shared_ptr<SimCameraDevice>> Cameras() const EXCLUDES(lock_);
  std::vector<SimAudioConfig> Audio() const EXCLUDES(lock_);
  // The camera of that name (ASCII case ignored), or null.
  std::shared_ptr<SimCameraDevice> FindCamera(std::string_view name) const EXCLUDES(lock_);
  bool AudioPresent(std::string_view name, SimAudioKind kind) const EXCLUDES(lock_);

 private:
  mutable platform::Lock lock_;
  std::vector<std::shared_ptr<SimCameraDevice>> cameras_ GUARDED_BY(lock_);
  std::vector<SimAudioConfig> audio_ GUARDED_BY(lock_);
};

// "\\?\usb#vid_7e5a&pid_NNNN#sim-HHHHHHHH": the product id and a hash of the folded name.
std::string SimDevicePath(const SimCameraConfig& camera);

class SimDeviceProvider final : public dshow::IDeviceProvider, public com::ObjectBase {
 public:
  static com::ComPtr<dshow::IDeviceProvider> Create(std::shared_ptr<SimDeviceTable> table);
  explicit SimDeviceProvider(std::shared_ptr<SimDeviceTable> table) : table_(std::move(table)) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const com::IID& iid, void** out) override;
  com::HRESULT ListDevices(const com::CLSID& category,
                           std::vector<com::ComPtr<dshow::IMoniker>>* out) override;

 private:
  ~SimDeviceProvider() override = default;
  const std::shared_ptr<SimDeviceTable> table_;
};

}  // namespace vidane::drivers
