// The device layer's CameraDevice as the camera of a VideoDevice: the factory the server gives
// its VideoDevices, opening cameras that the discovery resolves.
//
// Threads: the factory may be called from any thread; each camera it makes is used as
// CameraDeviceApi says.
#pragma once

#include "device/camera_device.h"
#include "device/discovery.h"
#include "runtime/camera_device_api.h"

namespace vidane::runtime {

// Cameras whose records `discovery` resolves to capture filters, their audio monitors finding
// their devices there too; `discovery` outlives them.
CameraDeviceFactory MakeDeviceLayerCameraFactory(const device::DeviceDiscovery& discovery);
// Cameras whose records `resolver` turns into capture filters; audio devices from
// `audio_devices` when given (it outlives them).
CameraDeviceFactory MakeDeviceLayerCameraFactory(
    device::CameraResolver resolver, const device::DeviceDiscovery* audio_devices = nullptr);

}  // namespace vidane::runtime
