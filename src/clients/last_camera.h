// The last camera used: the DeviceRecord of the camera most recently opened, whose opening failed
// most recently, or that was found removed, kept as the binary value "device" under a fixed key
// of the current user. Any thread (the store is thread-safe).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "device/device_record.h"
#include "platform/registry_store.h"

namespace vidane::clients {

inline constexpr std::string_view kLastCameraKeyPath =
    "HKEY_CURRENT_USER\\Software\\Zentrava\\Video Server\\VodavUdazedIva5";
inline constexpr std::string_view kLastCameraValue = "device";

// The stored record (bytes the value does not hold stay zero). Nothing when the key cannot be
// opened or the value cannot be read or is longer than a record.
std::optional<device::DeviceRecord> ReadLastCamera(platform::RegistryStore* store);

// Stores the record; failures are ignored.
void SaveLastCamera(platform::RegistryStore* store, const device::DeviceRecord& record);

// SaveLastCamera on `store`, as the shared VideoDevice is given it; empty for a null store.
std::function<void(const device::DeviceRecord&)> LastCameraSaver(platform::RegistryStore* store);

}  // namespace vidane::clients
