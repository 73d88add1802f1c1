#include "clients/last_camera.h"

#include <cstring>

#include "clients/registry_key.h"

namespace vidane::clients {

std::optional<device::DeviceRecord> ReadLastCamera(platform::RegistryStore* store) {
  RegistryKey key(store);
  if (!key.Open(kLastCameraKeyPath)) return std::nullopt;
  device::DeviceRecord record;
  std::memset(&record, 0, sizeof record);
  if (!key.ReadBinary(kLastCameraValue, &record, sizeof record)) return std::nullopt;
  return record;
}

void SaveLastCamera(platform::RegistryStore* store, const device::DeviceRecord& record) {
  RegistryKey key(store);
  if (key.Open(kLastCameraKeyPath)) key.WriteBinary(kLastCameraValue, &record, sizeof record);
}

}  // namespace vidane::clients
