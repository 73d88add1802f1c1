/*
 * Finds the camera a request acts on, counts the clients sharing a device and looks up known
 * camera records, by scanning the process-wide lists from the first entry on. Null entries are
 * skipped in each scan. The released flag is a plain bool, so it depends on the server lock just
 * as the lists do.
 */
#include "clients/client_table.h"

#include "clients/camera_client.h"

namespace vidane::clients {

namespace {
bool devices_released GUARDED_BY(core::Process().server_lock) = false;
}  // namespace

bool DevicesReleased() { return devices_released; }
void SetDevicesReleased(bool released) { devices_released = released; }

runtime::VideoDevice* CurrentCamera(CameraClient& caller) {
  if (runtime::VideoDevice* own = caller.device()) return own;
  for (std::int32_t i = 0; i < core::Process().client_table.Count(); ++i) {
    CameraClient* client = core::Process().client_table.Get(i);
    if (client && client->device()) return client->device();
  }
  return nullptr;
}

// A null `device` counts the clients that have no camera.
std::int32_t CountUsers(runtime::VideoDevice* device) {
  std::int32_t users = 0;
  for (std::int32_t i = 0; i < core::Process().client_table.Count(); ++i) {
    CameraClient* client = core::Process().client_table.Get(i);
    if (client && client->device() == device) ++users;
  }
  return users;
}

device::DeviceRecord* FindKnownRecord(const device::DeviceRecord& record) {
  for (std::int32_t i = 0; i < core::Process().device_list.Count(); ++i) {
    device::DeviceRecord* known = core::Process().device_list.Get(i);
    if (known && device::SameIdentity(*known, record)) return known;
  }
  return nullptr;
}

}  // namespace vidane::clients
