/*
 * Splits a settings path into its root key and subkey by matching the full root names at its
 * start.
 */
#include "clients/key_path.h"

#include <array>

namespace vidane::clients {

std::optional<SettingsKeyPath> ParseSettingsKeyPath(std::string_view path) {
  using platform::RegistryRoot;
  static constexpr std::array<RegistryRoot, 5> kOrder = {
      RegistryRoot::kClassesRoot, RegistryRoot::kCurrentConfig, RegistryRoot::kCurrentUser,
      RegistryRoot::kLocalMachine, RegistryRoot::kUsers};
  for (RegistryRoot root : kOrder) {
    const std::string_view name = platform::RegistryRootName(root);
    if (!path.starts_with(name)) continue;
    // For HKEY_USERS, 10 characters, a path of 11 ends at the separator and is refused; one of 12
    // gives a one-character subkey.
    if (path.size() <= name.size() + 1) return std::nullopt;
    std::string_view subkey = path.substr(name.size() + 1);
    if (subkey.size() > kMaxSubkeyChars) return std::nullopt;
    return SettingsKeyPath{root, std::string(subkey)};
  }
  return std::nullopt;
}

}  // namespace vidane::clients
