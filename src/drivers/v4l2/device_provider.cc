/*
 * Turns the video nodes of a DeviceAccess into monikers for the device enumerator. ListDevices
 * opens each node once, to see whether it works as a camera and to read its card name, and gives
 * the moniker a callback that opens the node afresh when it is bound. The provider holds no list
 * of its own, so each call reflects the nodes present at that moment.
 */
#include "drivers/v4l2/device_provider.h"

#include <cerrno>

#include "drivers/v4l2/camera.h"
#include "drivers/v4l2/camera_filter.h"
#include "dshow/device_enum.h"
#include "dshow/media_guids.h"
#include "platform/log.h"

namespace vidane::drivers::v4l2 {

using com::HRESULT;

com::ComPtr<dshow::IDeviceProvider> V4l2DeviceProvider::Create(
    std::shared_ptr<DeviceAccess> access) {
  return com::ComPtr<dshow::IDeviceProvider>::Adopt(
      com::MakeObject<V4l2DeviceProvider>(std::move(access)));
}

HRESULT V4l2DeviceProvider::NonDelegatingQueryInterface(const com::IID& iid, void** out) {
  if (iid == dshow::IDeviceProvider::kIid) {
    return GetInterface(static_cast<dshow::IDeviceProvider*>(this), out);
  }
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

HRESULT V4l2DeviceProvider::ListDevices(const com::CLSID& category,
                                        std::vector<com::ComPtr<dshow::IMoniker>>* out) {
  if (!out) return com::E_POINTER;
  // Another category is not an error: it succeeds and leaves the list as it was.
  if (!(category == dshow::CLSID_VideoInputDeviceCategory)) return com::S_OK;
  for (const VideoNode& node : access_->VideoNodes()) {
    auto camera = V4l2Camera::Open(access_, node);
    if (!camera.ok()) {
      if (camera.error().code == EACCES) {
        // The user is not in the node's group: the one case a user can mend.
        VIDANE_LOG_RATE_LIMITED(log::Level::kWarning, "driver",
                                "%s passed over: %s (is the user in the video group?)",
                                node.devnode.c_str(), camera.error().message.c_str());
      } else {
        VIDANE_LOG_DEBUG("driver", "%s passed over: %s", node.devnode.c_str(),
                         camera.error().message.c_str());
      }
      // One unusable node must not hide the cameras after it.
      continue;
    }
    dshow::MemoryPropertyBag::Values properties{{"FriendlyName", camera.value()->Card()},
                                                {"DetailDevicePath", node.syspath}};
    // A local copy for the callback to capture. Capturing this instead would tie the moniker to
    // the provider, which may go first, as it does in V4l2Driver::HasCameras.
    std::shared_ptr<DeviceAccess> access = access_;
    out->push_back(dshow::DeviceMoniker::Create(
        std::move(properties), [access, node](const com::IID& iid, void** object) -> HRESULT {
          if (!object) return com::E_POINTER;
          *object = nullptr;
          auto opened = V4l2Camera::Open(access, node);
          if (!opened.ok()) return com::VFW_E_NOT_FOUND;
          // An iid the filter lacks comes back as QueryInterface's own failure, with *object
          // already null.
          return V4l2CameraFilter::Create(std::move(opened.value()))->QueryInterface(iid, object);
        }));
  }
  return com::S_OK;
}

}  // namespace vidane::drivers::v4l2
