// Names in the registry store: the five root keys, key paths below a root and the name rules.
//
// A key path is a list of key names joined by backslashes ("Software\Zentrava\Video Server"),
// relative to one of the roots; the empty path is the root key itself. Key and value names are
// byte strings compared without regard to ASCII letter case (bytes above 0x7F compare exactly)
// and stored with the case they were first created with. All functions here are pure and may be
// called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vidane::platform {

// The numbers are stored in the registry database: never renumber.
enum class RegistryRoot : std::uint8_t {
  kClassesRoot = 0,
  kCurrentConfig = 1,
  kCurrentUser = 2,
  kLocalMachine = 3,
  kUsers = 4,
};

inline constexpr std::array<RegistryRoot, 5> kAllRegistryRoots = {
    RegistryRoot::kClassesRoot, RegistryRoot::kCurrentConfig, RegistryRoot::kCurrentUser,
    RegistryRoot::kLocalMachine, RegistryRoot::kUsers};

// Longest key name (one path component) and value name, in bytes.
inline constexpr std::size_t kMaxRegistryKeyNameBytes = 255;
inline constexpr std::size_t kMaxRegistryValueNameBytes = 16383;

// "HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
// "HKEY_USERS".
std::string_view RegistryRootName(RegistryRoot root);

// The root whose full name is exactly `name` (letter case included); no abbreviations.
std::optional<RegistryRoot> RegistryRootFromName(std::string_view name);

// ASCII lower-case copy of `name`: the form names are compared and indexed in.
std::string FoldRegistryName(std::string_view name);

// True when the two names are equal without regard to ASCII letter case.
bool RegistryNamesEqual(std::string_view a, std::string_view b);

// Splits a key path into its key names. One trailing backslash is ignored; an empty path gives
// no names (the root). Refused (EINVAL): a leading backslash, an empty name ("a\\b"), a name
// longer than kMaxRegistryKeyNameBytes and a NUL byte anywhere.
Result<std::vector<std::string_view>> SplitRegistryKeyPath(std::string_view path);

// Checks a value name: at most kMaxRegistryValueNameBytes bytes, no NUL byte. The empty name is
// the key's default value.
Status CheckRegistryValueName(std::string_view name);

// A key path that starts with its root's full name: "HKEY_CURRENT_USER\Software\X".
struct RootedKeyPath {
  RegistryRoot root;
  std::string subkey;  // may be empty: the root itself
};

// Parses "ROOT" or "ROOT\subkey"; the root name must be followed by a backslash or the end, and
// the subkey must pass SplitRegistryKeyPath. Errors are EINVAL.
Result<RootedKeyPath> ParseRootedKeyPath(std::string_view path);

}  // namespace vidane::platform
