/*
 * Reads and writes the simulated device set as text in the registry store. A missing key or value
 * counts as the default set, while other store errors and text that does not parse go back to the
 * caller.
 */
#include "drivers/sim_store.h"

namespace vidane::drivers {

Result<SimDeviceSet> LoadDeviceSet(platform::RegistryStore& store) {
  auto key = store.OpenKey(platform::RegistryRoot::kCurrentUser, kSimulatorKeyPath);
  if (!key.ok()) {
    if (key.error().code == platform::kRegistryKeyNotFound) return DefaultDeviceSet();
    return key.error();
  }
  auto value = store.GetValue(key.value(), kDevicesValueName);
  if (!value.ok()) {
    if (value.error().code == platform::kRegistryValueNotFound) return DefaultDeviceSet();
    return value.error();
  }
  // The view points into `value`, which has to live until the text is parsed.
  std::string_view text(reinterpret_cast<const char*>(value->data.data()), value->data.size());
  // Strings are stored with their terminator.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  auto set = ParseDeviceSet(text);
  if (!set.ok()) {
    // Keeps the parser's error code and only adds where the bad text came from.
    return Error{set.error().code,
                 "simulated device set in the registry store: " + set.error().message};
  }
  return set;
}

Status SaveDeviceSet(platform::RegistryStore& store, const SimDeviceSet& set) {
  auto key = store.CreateKey(platform::RegistryRoot::kCurrentUser, kSimulatorKeyPath);
  if (!key.ok()) return key.error();
  return store.SetString(key->key, kDevicesValueName, SerializeDeviceSet(set));
}

}  // namespace vidane::drivers
