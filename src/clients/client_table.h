// ClientTable helpers and the process-wide DevicesReleased flag. The table itself is
// ProcessState::client_table; every function here expects the caller to hold ServerLock.
#pragma once

#include <cstdint>

#include "core/process_state.h"
#include "device/device_record.h"

namespace vidane::clients {

class CameraClient;

// Set by the release of all cameras on request (command 24), cleared by command 25; while set,
// no camera can be opened.
bool DevicesReleased() REQUIRES(core::Process().server_lock);
void SetDevicesReleased(bool released) REQUIRES(core::Process().server_lock);

// The camera that requests naming none act on: the caller's, else the device of the first
// ClientTable entry that has one; null when no client has a camera.
runtime::VideoDevice* CurrentCamera(CameraClient& caller) REQUIRES(core::Process().server_lock);

// The number of ClientTable entries that use `device`.
std::int32_t CountUsers(runtime::VideoDevice* device) REQUIRES(core::Process().server_lock);

// The first DeviceList entry with the same identity as `record`, or null.
device::DeviceRecord* FindKnownRecord(const device::DeviceRecord& record)
    REQUIRES(core::Process().server_lock);

}  // namespace vidane::clients
