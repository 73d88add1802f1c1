// Where the simulated device set lives: the text of SerializeDeviceSet as one string value,
// HKEY_CURRENT_USER\Software\Vidane\Simulator "Devices". One value keeps every change a single
// write, so a reader in another process sees the old set or the new one, never half of each.
// A store without the value has the default set (DefaultDeviceSet).
// Threads: any thread (the store serialises its calls).
#pragma once

#include <string_view>

#include "drivers/sim_config.h"
#include "platform/registry_store.h"
#include "platform/result.h"

namespace vidane::drivers {

inline constexpr std::string_view kSimulatorKeyPath = "Software\\Vidane\\Simulator";
inline constexpr std::string_view kDevicesValueName = "Devices";

Result<SimDeviceSet> LoadDeviceSet(platform::RegistryStore& store);
Status SaveDeviceSet(platform::RegistryStore& store, const SimDeviceSet& set);

}  // namespace vidane::drivers
