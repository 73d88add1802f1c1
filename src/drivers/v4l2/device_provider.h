// The V4L2 cameras as the system device enumerator lists them: each video4linux node that
// captures video (metadata nodes and nodes without a format the server decodes are passed over)
// is a device of the video input category, with "FriendlyName" the driver's card name and
// "DetailDevicePath" the node's sysfs path, which names the camera across re-scans. Binding the
// device opens its node and makes a V4l2CameraFilter; a node that has gone since it was listed
// fails with VFW_E_NOT_FOUND.
//
// Threads: any thread.
#pragma once

#include <memory>

#include "com/object.h"
#include "drivers/v4l2/device_access.h"
#include "dshow/device_interfaces.h"

namespace vidane::drivers::v4l2 {

class V4l2DeviceProvider final : public dshow::IDeviceProvider, public com::ObjectBase {
 public:
  static com::ComPtr<dshow::IDeviceProvider> Create(std::shared_ptr<DeviceAccess> access);
  explicit V4l2DeviceProvider(std::shared_ptr<DeviceAccess> access) : access_(std::move(access)) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const com::IID& iid, void** out) override;
  com::HRESULT ListDevices(const com::CLSID& category,
                           std::vector<com::ComPtr<dshow::IMoniker>>* out) override;

 private:
  ~V4l2DeviceProvider() override = default;
  const std::shared_ptr<DeviceAccess> access_;
};

}  // namespace vidane::drivers::v4l2
