/*
 * Holds the rules for registry names: which root a name means, how case is folded and how a path
 * is cut into key names. ParseRootedKeyPath takes the root off the front and hands the rest to
 * SplitRegistryKeyPath, so rooted and relative paths obey the same checks.
 */
#include "platform/registry_key_path.h"

#include <cerrno>

namespace vidane::platform {
namespace {

// Works on plain byte ranges rather than the C locale, so 'S' (83) becomes 83 - 65 + 97 = 115,
// 's', and bytes above 0x7F pass through unchanged.
char FoldByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Error Invalid(std::string message) { return Error{EINVAL, std::move(message)}; }

}  // namespace

std::string_view RegistryRootName(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::kClassesRoot:
      return "HKEY_CLASSES_ROOT";
    case RegistryRoot::kCurrentConfig:
      return "HKEY_CURRENT_CONFIG";
    case RegistryRoot::kCurrentUser:
      return "HKEY_CURRENT_USER";
    case RegistryRoot::kLocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case RegistryRoot::kUsers:
      return "HKEY_USERS";
  }
  // Reached only by a number outside the enum, for instance one cast from an integer.
  return "HKEY_?";
}

std::optional<RegistryRoot> RegistryRootFromName(std::string_view name) {
  for (RegistryRoot root : kAllRegistryRoots) {
    if (RegistryRootName(root) == name) return root;
  }
  return std::nullopt;
}

std::string FoldRegistryName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = FoldByte(c);
  return folded;
}

bool RegistryNamesEqual(std::string_view a, std::string_view b) {
  // Folding never changes the byte count, so names of different length cannot be equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldByte(a[i]) != FoldByte(b[i])) return false;
  }
  return true;
}

// The returned views point into the caller's bytes, which must outlive them.
Result<std::vector<std::string_view>> SplitRegistryKeyPath(std::string_view path) {
  std::vector<std::string_view> names;
  if (path.empty()) return names;
  if (path.find('\0') != std::string_view::npos) {
    return Invalid("registry key path contains a NUL byte");
  }
  if (path.front() == '\\') {
    return Invalid("registry key path \"" + std::string(path) + "\" starts with a backslash");
  }
  // Only one backslash goes: "a\" gives "a", while "a\\" leaves "a\" and is refused below for its
  // empty last name.
  if (path.back() == '\\') path.remove_suffix(1);
  while (true) {
    std::size_t end = path.find('\\');
    std::string_view name = path.substr(0, end);
    if (name.empty()) {
      return Invalid("registry key path has an empty key name (two backslashes in a row)");
    }
    if (name.size() > kMaxRegistryKeyNameBytes) {
      return Invalid("registry key name longer than " + std::to_string(kMaxRegistryKeyNameBytes) +
                     " bytes");
    }
    names.push_back(name);
    // For "a\b" the first pass takes "a" and leaves "b"; the second finds no backslash, takes "b"
    // and stops.
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return names;
}

Status CheckRegistryValueName(std::string_view name) {
  if (name.size() > kMaxRegistryValueNameBytes) {
    return Invalid("registry value name longer than " + std::to_string(kMaxRegistryValueNameBytes) +
                   " bytes");
  }
  if (name.find('\0') != std::string_view::npos) {
    return Invalid("registry value name contains a NUL byte");
  }
  return Status::Ok();
}

Result<RootedKeyPath> ParseRootedKeyPath(std::string_view path) {
  std::size_t end = path.find('\\');
  std::optional<RegistryRoot> root = RegistryRootFromName(path.substr(0, end));
  if (!root) {
    // The message quotes at most 64 bytes, which bounds its length for a very long input.
    return Invalid("registry key path \"" + std::string(path.substr(0, 64)) +
                   "\" does not start with a root key name");
  }
  std::string_view subkey =
      end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
  auto names = SplitRegistryKeyPath(subkey);
  // The split serves only as a check here; the subkey is returned as written, with its trailing
  // backslash if it had one.
  if (!names) return names.error();
  return RootedKeyPath{*root, std::string(subkey)};
}

}  // namespace vidane::platform
