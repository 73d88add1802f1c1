/*
 * Models a camera's state behind one lock and answers kernel-streaming requests against it.
 * KsRequest checks the buffers and passes property requests to PropertyRequest and event enables
 * to EnableEvent, which remembers the host's event. In the other direction the button, video and
 * power methods store the values that describe an event and then call Signal, which looks that
 * event up again. What the pins report about formats and pictures is kept apart from the
 * properties and comes out in StreamReport.
 */
#include "drivers/sim_camera_device.h"

#include <cstring>

#include "drivers/camera_property_value.h"
#include "drivers/ks_sets.h"

namespace vidane::drivers {

namespace {

// Controls start half-way on the camera's 1..10000 scale.
constexpr std::uint32_t kMidScale = 5000;
// Ids not listed here read 0 until they are set, except the product id, which comes from the
// configuration.
constexpr std::uint32_t kScaledControls[] = {8, 10, 11, 14, 28, 29};

bool IsCameraEvent(std::uint32_t id) {
  return id == kEventButton || id == kEventVideoButton || id == kEventPower ||
         id == kEventVideoSignal;
}

}  // namespace

SimCameraDevice::SimCameraDevice(SimCameraConfig config, dshow::KsEventHandles& handles)
    : handles_(handles), config_(std::move(config)) {
  for (std::uint32_t a = 0; a < kDeviceMemoryBytes; ++a) {
    // The address alone fixes each byte, modulo 256: address 0 holds 7, address 1 holds 36 and
    // address 9 holds 12 (268 - 256).
    memory_[a] = static_cast<std::uint8_t>(a * 29 + 7);
  }
  for (std::uint32_t id : kScaledControls) properties_[id] = kMidScale;
}

SimCameraConfig SimCameraDevice::Config() const {
  platform::LockHolder h(lock_);
  return config_;
}

void SimCameraDevice::SetConfig(SimCameraConfig config) {
  platform::LockHolder h(lock_);
  config_ = std::move(config);
}

bool SimCameraDevice::Present() const {
  platform::LockHolder h(lock_);
  return config_.present;
}

std::uint32_t SimCameraDevice::Property(std::uint32_t id) const {
  platform::LockHolder h(lock_);
  if (id == kPropProductId) return config_.product_id;
  auto it = properties_.find(id);
  return it == properties_.end() ? 0 : it->second;
}

std::uint32_t SimCameraDevice::ReadProperty(std::uint32_t id) {
  const std::uint32_t value = Property(id);
  if (id == kPropButtonPressed) {
    platform::LockHolder h(lock_);
    properties_[id] = 0;
  }
  return value;
}

com::HRESULT SimCameraDevice::SetProperty(std::uint32_t id, std::uint32_t value) {
  // Property answers this id from the configuration, so a value stored here would never be read.
  if (id == kPropProductId) return com::E_ACCESSDENIED;
  platform::LockHolder h(lock_);
  properties_[id] = value;
  return com::S_OK;
}

com::HRESULT SimCameraDevice::ReadMemory(std::uint32_t address, std::span<std::uint8_t> out) const {
  // Summed in 64 bits: address 0xFFFFFFFF with 2 bytes gives 0x100000001 and is refused, where a
  // 32-bit sum would wrap to 1 and pass.
  if (std::uint64_t{address} + out.size() > kDeviceMemoryBytes) return com::E_INVALIDARG;
  // The array does not change after construction, so this copy needs no lock. The mode byte does,
  // since SetConfig can replace it; a read of 4 bytes from 0xF0 gets it in out[1].
  std::memcpy(out.data(), memory_.data() + address, out.size());
  if (address <= kModeByteAddress && kModeByteAddress < std::uint64_t{address} + out.size()) {
    platform::LockHolder h(lock_);
    out[kModeByteAddress - address] = config_.mode_byte;
  }
  return com::S_OK;
}

com::HRESULT SimCameraDevice::KsRequest(std::uint32_t code, const void* in, std::uint32_t in_size,
                                        void* out, std::uint32_t out_size,
                                        std::uint32_t* returned) {
  // Cleared first, so that the early returns below report no bytes.
  if (returned) *returned = 0;
  if (in_size > 0 && !in) return com::E_POINTER;
  if (out_size > 0 && !out) return com::E_POINTER;
  switch (code) {
    case dshow::IOCTL_KS_PROPERTY: {
      dshow::KsProperty request;
      // A longer input is accepted, because a register read carries its address behind this
      // header; PropertyRequest gets the whole input for that reason.
      if (in_size < sizeof request) return com::E_INVALIDARG;
      std::memcpy(&request, in, sizeof request);
      return PropertyRequest(request, in, in_size, out, out_size, returned);
    }
    case dshow::IOCTL_KS_ENABLE_EVENT: {
      dshow::KsEvent request;
      if (in_size < sizeof request) return com::E_INVALIDARG;
      std::memcpy(&request, in, sizeof request);
      return EnableEvent(request, out, out_size);
    }
    case dshow::IOCTL_KS_DISABLE_EVENT: {
      platform::LockHolder h(lock_);
      if (in_size == 0) {
        events_.clear();
        return com::S_OK;
      }
      dshow::KsEventData data;
      if (in_size < sizeof data) return com::E_INVALIDARG;
      std::memcpy(&data, in, sizeof data);
      // One handle may serve several events, so every entry with it goes; a handle that matches
      // none is still answered with S_OK.
      std::erase_if(events_, [&](const auto& e) { return e.second.handle == data.EventHandle; });
      return com::S_OK;
    }
    default:
      return com::E_NOTIMPL;
  }
}

com::HRESULT SimCameraDevice::PropertyRequest(const dshow::KsProperty& request, const void* in,
                                              std::uint32_t in_size, void* out,
                                              std::uint32_t out_size, std::uint32_t* returned) {
  if (request.Set == kCameraPropertySet) {
    // Called without the lock, because ReadProperty and SetProperty take it themselves.
    return ServeCameraProperty(
        request.Flags, request.Id, out, out_size, returned,
        [this](std::uint32_t id, std::uint32_t* v) {
          *v = ReadProperty(id);
          return com::S_OK;
        },
        [this](std::uint32_t id, std::uint32_t v) { return SetProperty(id, v); });
  }
  if (request.Set == kRegisterPropertySet) {
    if (request.Id != kRegisterMemoryRead) return com::E_PROP_ID_UNSUPPORTED;
    if (request.Flags != dshow::KSPROPERTY_TYPE_GET) return com::E_INVALIDARG;
    std::uint32_t address = 0;
    if (in_size < kPropertyRequestBytes) return com::E_INVALIDARG;
    std::memcpy(&address, static_cast<const std::uint8_t*>(in) + kMemoryAddressOffset,
                sizeof address);
    // The size of the output buffer is the length of the read, so a range that leaves the memory
    // fails as a whole instead of being cut short.
    com::HRESULT hr = ReadMemory(address, {static_cast<std::uint8_t*>(out), out_size});
    if (com::Succeeded(hr) && returned) *returned = out_size;
    return hr;
  }
  return com::E_PROP_SET_UNSUPPORTED;
}

com::HRESULT SimCameraDevice::EnableEvent(const dshow::KsEvent& request, void* out,
                                          std::uint32_t out_size) {
  if (!(request.Set == kCameraEventSet)) return com::E_PROP_SET_UNSUPPORTED;
  if (!IsCameraEvent(request.Id)) return com::E_PROP_ID_UNSUPPORTED;
  if (request.Flags != dshow::KSEVENT_TYPE_ENABLE) return com::E_INVALIDARG;
  dshow::KsEventData data;
  if (out_size < sizeof data) return com::E_INVALIDARG;
  // The event data arrives in the output buffer, which is read here and not written.
  std::memcpy(&data, out, sizeof data);
  if (data.NotificationType != dshow::KSEVENTF_EVENT_HANDLE) return com::E_INVALIDARG;
  std::shared_ptr<platform::Event> event = handles_.Find(data.EventHandle);
  if (!event) return com::E_INVALIDARG;
  platform::LockHolder h(lock_);
  // Enabled holds the event weakly, so the device does not keep it alive. Once the event is gone,
  // EventEnabled and Signal treat it as not enabled, though the entry stays in the map.
  events_[request.Id] = Enabled{data.EventHandle, event};
  return com::S_OK;
}

bool SimCameraDevice::EventEnabled(std::uint32_t event) const {
  platform::LockHolder h(lock_);
  auto it = events_.find(event);
  return it != events_.end() && !it->second.event.expired();
}

bool SimCameraDevice::Signal(std::uint32_t event) {
  std::shared_ptr<platform::Event> target;
  {
    platform::LockHolder h(lock_);
    auto it = events_.find(event);
    if (it != events_.end()) target = it->second.event.lock();
  }
  if (!target) return false;
  // Set after the lock is released, so a thread it wakes can query the device at once; target
  // keeps the event alive meanwhile.
  target->Set();
  return true;
}

bool SimCameraDevice::PressButton(std::uint32_t value) {
  // Stored before the signal, so that a host woken by it finds the new value. The result can be
  // ignored, as SetProperty refuses only the product id.
  SetProperty(kPropButtonPressed, value);
  return Signal(kEventButton);
}

bool SimCameraDevice::VideoButton(std::uint32_t value) {
  SetProperty(kPropVideoButton, value);
  return Signal(kEventVideoButton);
}

bool SimCameraDevice::VideoSignal(std::uint32_t value) {
  SetProperty(kPropVideoSignal, value);
  return Signal(kEventVideoSignal);
}

bool SimCameraDevice::PowerEvent(std::uint32_t first, std::uint32_t second) {
  {
    // Both values are stored under one hold of the lock, so two concurrent power events cannot
    // leave a mix of their pairs.
    platform::LockHolder h(lock_);
    properties_[kPropPowerFirst] = first;
    properties_[kPropPowerSecond] = second;
  }
  return Signal(kEventPower);
}

void SimCameraDevice::NoteStreamFormat(SimPinRole role, const SimFormat& format) {
  platform::LockHolder h(lock_);
  Stream& stream = streams_[role];
  stream.format = format;
  // Counts each call, even when the format equals the one before.
  ++stream.changes;
}

void SimCameraDevice::NoteStillPicture() {
  platform::LockHolder h(lock_);
  ++streams_[SimPinRole::kStill].pictures;
}

std::string SimCameraDevice::StreamReport() const {
  platform::LockHolder h(lock_);
  std::string text;
  // The map is ordered by role, so the lines come as capture, preview, still, whatever order the
  // pins connected in.
  for (const auto& [role, stream] : streams_) {
    text += role == SimPinRole::kCapture   ? "capture"
            : role == SimPinRole::kPreview ? "preview"
                                           : "still";
    text += " " + std::to_string(stream.format.width) + "x" + std::to_string(stream.format.height) +
            ":" + FormatName(stream.format) + " changes=" + std::to_string(stream.changes);
    if (role == SimPinRole::kStill) text += " pictures=" + std::to_string(stream.pictures);
    text += "\n";
  }
  return text;
}

com::ComPtr<dshow::IKsHandle> SimKsHandle::Create(std::shared_ptr<SimCameraDevice> device) {
  // The handle shares ownership of the device, so the camera's state lives at least as long as the
  // handle.
  return com::ComPtr<dshow::IKsHandle>::Adopt(com::MakeObject<SimKsHandle>(std::move(device)));
}

com::HRESULT SimKsHandle::NonDelegatingQueryInterface(const com::IID& iid, void** out) {
  if (iid == dshow::IKsHandle::kIid) return GetInterface(static_cast<dshow::IKsHandle*>(this), out);
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

}  // namespace vidane::drivers
