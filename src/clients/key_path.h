// Settings key paths as clients name them: a root key's full name, one separator character and
// the subkey ("HKEY_CURRENT_USER\Software\Zentrava\Video Server\VodavUdazedIva5"). Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry_key_path.h"

namespace vidane::clients {

struct SettingsKeyPath {
  platform::RegistryRoot root;
  std::string subkey;
};

inline constexpr std::size_t kMaxSubkeyChars = 259;

// The root names are matched at the start of the path, in the order HKEY_CLASSES_ROOT,
// HKEY_CURRENT_CONFIG, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS; no abbreviations. The
// character after the root name is the separator, whatever it is. Nothing when no root matches,
// when no subkey follows the separator, or when the subkey is longer than kMaxSubkeyChars.
std::optional<SettingsKeyPath> ParseSettingsKeyPath(std::string_view path);

}  // namespace vidane::clients
