/*
 * Keeps the current simulated cameras and audio devices in a lock-guarded table and lists the
 * present ones to the device enumerator as monikers. Applying a new set reuses the device object
 * of a camera whose name is already known, so whoever shares that object sees the change. Listing
 * works on copies taken from the table, so its lock is not held while monikers are made. Each
 * moniker carries a callback that checks presence again when it is bound and only then creates the
 * filter.
 */
#include "drivers/sim_device_provider.h"

#include <algorithm>
#include <cstdio>

#include "drivers/sim_audio_renderer.h"
#include "drivers/sim_audio_source.h"
#include "drivers/sim_camera_filter.h"
#include "dshow/device_enum.h"
#include "dshow/media_guids.h"

namespace vidane::drivers {

using com::HRESULT;

namespace {

// Hands out `filter`'s interface `iid`.
HRESULT Bound(const com::ComPtr<dshow::IBaseFilter>& filter, const com::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  // The caller's temporary pointer keeps the filter alive during this call. Afterwards only the
  // reference given out through `out` does, so a filter that lacks the interface goes away again.
  return filter ? filter->QueryInterface(iid, out) : com::E_FAIL;
}

}  // namespace

void SimDeviceTable::Apply(const SimDeviceSet& set) {
  platform::LockHolder h(lock_);
  std::vector<std::shared_ptr<SimCameraDevice>> cameras;
  for (const SimCameraConfig& config : set.cameras) {
    std::shared_ptr<SimCameraDevice> device;
    for (const auto& existing : cameras_) {
      if (SameDeviceName(existing->Config().name, config.name)) device = existing;
    }
    if (device) {
      // The object stays and only its settings change, so filters already bound to this camera
      // follow the new configuration without being bound again.
      device->SetConfig(config);
    } else {
      device = std::make_shared<SimCameraDevice>(config);
    }
    cameras.push_back(std::move(device));
  }
  // A camera dropped from the set is unplugged for any filter that still has it.
  for (const auto& existing : cameras_) {
    // Compared by pointer, since a kept camera is the very same object in both lists.
    if (std::find(cameras.begin(), cameras.end(), existing) == cameras.end()) {
      SimCameraConfig gone = existing->Config();
      gone.present = false;
      existing->SetConfig(gone);
    }
  }
  cameras_ = std::move(cameras);
  audio_ = set.audio;
}

std::vector<std::shared_ptr<SimCameraDevice>> SimDeviceTable::Cameras() const {
  platform::LockHolder h(lock_);
  return cameras_;
}

std::vector<SimAudioConfig> SimDeviceTable::Audio() const {
  platform::LockHolder h(lock_);
  return audio_;
}

std::shared_ptr<SimCameraDevice> SimDeviceTable::FindCamera(std::string_view name) const {
  platform::LockHolder h(lock_);
  for (const auto& camera : cameras_) {
    if (SameDeviceName(camera->Config().name, name)) return camera;
  }
  return nullptr;
}

bool SimDeviceTable::AudioPresent(std::string_view name, SimAudioKind kind) const {
  platform::LockHolder h(lock_);
  for (const SimAudioConfig& a : audio_) {
    if (a.kind == kind && a.present && SameDeviceName(a.name, name)) return true;
  }
  return false;
}

std::string SimDevicePath(const SimCameraConfig& camera) {
  std::uint32_t hash = 2166136261u;  // FNV-1a over the folded name
  for (char c : camera.name) {
    // Folding ASCII case gives names that SameDeviceName treats as equal the same path: "A" and
    // "a" both hash to e40c292c.
    const char folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    hash = (hash ^ static_cast<std::uint8_t>(folded)) * 16777619u;
  }
  char path[64];
  std::snprintf(path, sizeof path, "\\\\?\\usb#vid_7e5a&pid_%04x#sim-%08x", camera.product_id,
                hash);
  return path;
}

com::ComPtr<dshow::IDeviceProvider> SimDeviceProvider::Create(
    std::shared_ptr<SimDeviceTable> table) {
  return com::ComPtr<dshow::IDeviceProvider>::Adopt(
      com::MakeObject<SimDeviceProvider>(std::move(table)));
}

HRESULT SimDeviceProvider::NonDelegatingQueryInterface(const com::IID& iid, void** out) {
  if (iid == dshow::IDeviceProvider::kIid) {
    return GetInterface(static_cast<dshow::IDeviceProvider*>(this), out);
  }
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

HRESULT SimDeviceProvider::ListDevices(const com::CLSID& category,
                                       std::vector<com::ComPtr<dshow::IMoniker>>* out) {
  if (!out) return com::E_POINTER;
  if (category == dshow::CLSID_VideoInputDeviceCategory) {
    for (const std::shared_ptr<SimCameraDevice>& device : table_->Cameras()) {
      // One copy serves the presence test, the name and the path, so they agree even if the device
      // is reconfigured meanwhile.
      const SimCameraConfig config = device->Config();
      if (!config.present) continue;
      dshow::MemoryPropertyBag::Values properties{{"FriendlyName", config.FriendlyName()},
                                                  {"DetailDevicePath", SimDevicePath(config)}};
      // The callback shares ownership of the device, so the moniker stays usable after the table
      // drops the camera; Apply has then marked it absent and binding fails.
      out->push_back(dshow::DeviceMoniker::Create(
          std::move(properties), [device](const com::IID& iid, void** object) {
            if (!device->Present()) return com::VFW_E_NOT_FOUND;
            return Bound(SimCameraFilter::Create(device), iid, object);
          }));
    }
    return com::S_OK;
  }
  const bool inputs = category == dshow::CLSID_AudioInputDeviceCategory;
  // A category this driver has nothing for is a success that adds nothing, not an error.
  if (!inputs && !(category == dshow::CLSID_AudioRendererCategory)) return com::S_OK;
  const SimAudioKind kind = inputs ? SimAudioKind::kInput : SimAudioKind::kRenderer;
  for (const SimAudioConfig& audio : table_->Audio()) {
    if (audio.kind != kind || !audio.present) continue;
    // Copied so that the callback holds the table itself and does not depend on this provider
    // staying alive.
    std::shared_ptr<SimDeviceTable> table = table_;
    out->push_back(dshow::DeviceMoniker::Create(
        {{"FriendlyName", audio.name}},
        [table, name = audio.name, kind](const com::IID& iid, void** object) {
          // Audio devices have no shared object to ask, so the table is searched again by name and
          // kind.
          if (!table->AudioPresent(name, kind)) return com::VFW_E_NOT_FOUND;
          return Bound(
              kind == SimAudioKind::kInput ? SimAudioSource::Create() : SimAudioRenderer::Create(),
              iid, object);
        }));
  }
  return com::S_OK;
}

}  // namespace vidane::drivers
