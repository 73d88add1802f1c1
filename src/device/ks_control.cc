/*
 * Builds fixed-layout kernel streaming requests and sends each through the handle with a single
 * KsRequest call. The small builders fill a struct by value, and the Ks functions pair it with an
 * output buffer and return the driver's HRESULT unchanged. Nothing is kept between calls, so the
 * requests need no order among themselves.
 */
#include "device/ks_control.h"

namespace vidane::device {
namespace {

// Clamps instead of truncating: a size of 2^32 + 16 would wrap to 16 in a plain cast, but gives
// 4294967295 here. The length told to the driver is therefore never larger than the span.
std::uint32_t Size32(std::size_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

}  // namespace

KsPropertyRequest CameraPropertyRequest(std::uint32_t id, std::uint32_t flags) {
  KsPropertyRequest r;
  r.set = kCameraPropertySet;
  r.id = id;
  r.flags = flags;
  return r;
}

// The reserved field keeps its zero initializer, so only the last four bytes differ in kind from a
// camera property request.
KsPropertyRequest MemoryReadRequest(std::uint32_t address) {
  KsPropertyRequest r;
  r.set = kRegisterPropertySet;
  r.id = kRegisterMemoryRead;
  r.flags = dshow::KSPROPERTY_TYPE_GET;
  r.address = address;
  return r;
}

dshow::KsEvent EventEnableRequest(std::uint32_t event_id) {
  dshow::KsEvent e;
  e.Set = kCameraEventSet;
  e.Id = event_id;
  e.Flags = dshow::KSEVENT_TYPE_ENABLE;
  return e;
}

dshow::KsEventData EventHandleData(std::uint32_t handle) {
  dshow::KsEventData d;
  d.NotificationType = dshow::KSEVENTF_EVENT_HANDLE;
  d.EventHandle = handle;
  return d;
}

com::HRESULT KsGetCameraProperty(dshow::IKsHandle& handle, std::uint32_t id, std::uint32_t* value) {
  const KsPropertyRequest request = CameraPropertyRequest(id, dshow::KSPROPERTY_TYPE_GET);
  // The byte count the driver reports stays local; the caller gets only the HRESULT.
  std::uint32_t returned = 0;
  return handle.KsRequest(dshow::IOCTL_KS_PROPERTY, &request, sizeof request, value, sizeof *value,
                          &returned);
}

com::HRESULT KsSetCameraProperty(dshow::IKsHandle& handle, std::uint32_t id, std::uint32_t value) {
  const KsPropertyRequest request = CameraPropertyRequest(id, dshow::KSPROPERTY_TYPE_SET);
  std::uint32_t returned = 0;
  // The output buffer is this function's own copy of the value, so anything the driver writes into
  // it does not reach the caller.
  return handle.KsRequest(dshow::IOCTL_KS_PROPERTY, &request, sizeof request, &value, sizeof value,
                          &returned);
}

com::HRESULT KsReadDeviceBytes(dshow::IKsHandle& handle, std::uint32_t address,
                               std::span<std::uint8_t> out) {
  const KsPropertyRequest request = MemoryReadRequest(address);
  std::uint32_t returned = 0;
  return handle.KsRequest(dshow::IOCTL_KS_PROPERTY, &request, sizeof request, out.data(),
                          Size32(out.size()), &returned);
}

com::HRESULT KsEnableEvent(dshow::IKsHandle& handle, std::uint32_t event_id, std::uint32_t event) {
  const dshow::KsEvent request = EventEnableRequest(event_id);
  // Not const, unlike the request, because it is passed as the output buffer.
  dshow::KsEventData data = EventHandleData(event);
  std::uint32_t returned = 0;
  return handle.KsRequest(dshow::IOCTL_KS_ENABLE_EVENT, &request, sizeof request, &data,
                          sizeof data, &returned);
}

com::HRESULT KsPassProperty(dshow::IKsHandle& handle, std::span<const std::uint8_t> in,
                            std::span<std::uint8_t> out) {
  std::uint32_t returned = 0;
  return handle.KsRequest(dshow::IOCTL_KS_PROPERTY, in.data(), Size32(in.size()), out.data(),
                          Size32(out.size()), &returned);
}

}  // namespace vidane::device
