// Fields of the parameter blocks that both dispatchers read: the registry value block of
// settings::kReadValue (a query) and settings::kWriteValue (a command), and the size fields of a
// video format record.
//
// Threads: pure functions on the caller's block; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "server/param_block.h"
#include "vidane/protocol.h"

namespace vidane::server {

inline constexpr std::size_t kRegistryValueAt = offsetof(protocol::RegistryValueBlock, value);

// The width and height of the bitmap header inside a VideoFormatRecord.
inline constexpr std::size_t kFormatWidthAt =
    offsetof(protocol::VideoFormatRecord, header) + offsetof(protocol::BitmapHeader, biWidth);
inline constexpr std::size_t kFormatHeightAt =
    offsetof(protocol::VideoFormatRecord, header) + offsetof(protocol::BitmapHeader, biHeight);

// Where a registry value block names its value: the key path and the value name, each cut at its
// first NUL and at its field's end.
struct RegistryValueName {
  std::string key_path;
  std::string value_name;
};

// Nothing when the block does not hold both fields.
inline std::optional<RegistryValueName> ReadRegistryValueName(const InBlock& block) {
  constexpr std::size_t kPathAt = offsetof(protocol::RegistryValueBlock, key_path);
  constexpr std::size_t kPathField = sizeof(protocol::RegistryValueBlock::key_path);
  constexpr std::size_t kNameAt = offsetof(protocol::RegistryValueBlock, value_name);
  constexpr std::size_t kNameField = sizeof(protocol::RegistryValueBlock::value_name);
  std::optional<std::string> path = block.String(kPathAt, kPathField, kPathField);
  std::optional<std::string> name = block.String(kNameAt, kNameField, kNameField);
  if (!path || !name) return std::nullopt;
  return RegistryValueName{std::move(*path), std::move(*name)};
}

}  // namespace vidane::server
