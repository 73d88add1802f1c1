// Whether the file system that holds a path has room for more recording: the free bytes of that
// file system (statvfs), and the least a recording goes on with.
//
// Plain functions: any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vidane::media {

// Below this many free bytes a recording stops.
inline constexpr std::uint64_t kMinFreeDiskBytes = 8'000'000;

// Free bytes of the file system that holds `path` (the file, or its folder when the file does not
// exist yet); nothing when the system cannot tell.
std::optional<std::uint64_t> FreeDiskBytes(const std::string& path);

// Room unless the free bytes are known and below kMinFreeDiskBytes.
bool EnoughDiskSpace(std::optional<std::uint64_t> free_bytes);

// EnoughDiskSpace(FreeDiskBytes(path)).
bool HasDiskSpace(const std::string& path);

}  // namespace vidane::media
