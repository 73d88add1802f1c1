// The requests the server sends to a camera driver through the kernel object handle of the
// camera's capture pin, with their exact byte layouts (the wire format with the driver):
//
//   property request (IOCTL_KS_PROPERTY), 32 bytes: set GUID, property id, flags (1 get, 2 set),
//     8 zero bytes; the 32-bit value travels in the request's output buffer in both directions;
//   memory read (IOCTL_KS_PROPERTY on the register set, property 1, get), 32 bytes: as above with
//     the device address in the last 4 bytes; the caller's buffer receives the bytes;
//   event enable (IOCTL_KS_ENABLE_EVENT): a 24-byte KsEvent (event set, id, flags 1) in, and a
//     16-byte KsEventData (notification type 1 = event handle, the handle, 8 zero bytes) as the
//     output buffer.
//
// These are plain functions of a handle; each sends one request and keeps nothing.
// Threads: any thread that may use the handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "com/guid.h"
#include "com/hresult.h"
#include "device/camera_property_set.h"
#include "dshow/ks_interfaces.h"

namespace vidane::device {

// Device memory is read as property 1 of kRegisterPropertySet.
inline constexpr std::uint32_t kRegisterMemoryRead = 1;

#pragma pack(push, 1)
struct KsPropertyRequest {
  com::Guid set;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint32_t reserved = 0;
  std::uint32_t address = 0;  // the memory read's device address; 0 otherwise
};
#pragma pack(pop)
static_assert(sizeof(KsPropertyRequest) == 32);
static_assert(offsetof(KsPropertyRequest, id) == 16);
static_assert(offsetof(KsPropertyRequest, flags) == 20);
static_assert(offsetof(KsPropertyRequest, address) == 28);

// A get (KSPROPERTY_TYPE_GET) or set (KSPROPERTY_TYPE_SET) of camera property `id`.
KsPropertyRequest CameraPropertyRequest(std::uint32_t id, std::uint32_t flags);
KsPropertyRequest MemoryReadRequest(std::uint32_t address);
dshow::KsEvent EventEnableRequest(std::uint32_t event_id);
dshow::KsEventData EventHandleData(std::uint32_t handle);

// Reads camera property `id` into *value (4 bytes); the driver's answer.
com::HRESULT KsGetCameraProperty(dshow::IKsHandle& handle, std::uint32_t id, std::uint32_t* value);
com::HRESULT KsSetCameraProperty(dshow::IKsHandle& handle, std::uint32_t id, std::uint32_t value);
// Reads out.size() bytes of device memory at `address`.
com::HRESULT KsReadDeviceBytes(dshow::IKsHandle& handle, std::uint32_t address,
                               std::span<std::uint8_t> out);
// Enables event `event_id` of the camera event set, to be signalled on event handle `event`.
com::HRESULT KsEnableEvent(dshow::IKsHandle& handle, std::uint32_t event_id, std::uint32_t event);
// Sends a caller's raw property request: `in` as the request, `out` as the output buffer. Nothing
// beyond the two spans is read or written.
com::HRESULT KsPassProperty(dshow::IKsHandle& handle, std::span<const std::uint8_t> in,
                            std::span<std::uint8_t> out);

}  // namespace vidane::device
