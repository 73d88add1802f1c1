/*
 * Keeps one camera record in the registry as raw bytes, so the stored layout is that of
 * DeviceRecord itself and changes with it.
 */
#include "clients/last_camera.h"

#include <cstdint>
#include <cstring>

#include "clients/registry_key.h"

namespace vidane::clients {

std::optional<device::DeviceRecord> ReadLastCamera(platform::RegistryStore* store) {
  RegistryKey key(store);
  if (!key.Open(kLastCameraKeyPath)) return std::nullopt;
  // Zeroed first because ReadBinary accepts a shorter value and fills just the bytes it found.
  std::uint8_t bytes[sizeof(device::DeviceRecord)] = {};
  if (!key.ReadBinary(kLastCameraValue, bytes, sizeof bytes)) return std::nullopt;
  device::DeviceRecord record;
  std::memcpy(&record, bytes, sizeof record);
  return record;
}

void SaveLastCamera(platform::RegistryStore* store, const device::DeviceRecord& record) {
  RegistryKey key(store);
  if (key.Open(kLastCameraKeyPath)) key.WriteBinary(kLastCameraValue, &record, sizeof record);
}

std::function<void(const device::DeviceRecord&)> LastCameraSaver(platform::RegistryStore* store) {
  if (!store) return {};
  // The callback holds the bare store pointer, so the store must outlive every copy of it.
  return [store](const device::DeviceRecord& record) { SaveLastCamera(store, record); };
}

}  // namespace vidane::clients
