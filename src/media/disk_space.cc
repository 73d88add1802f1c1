#include "media/disk_space.h"

#include <sys/statvfs.h>

#include <filesystem>

namespace vidane::media {

std::optional<std::uint64_t> FreeDiskBytes(const std::string& path) {
  struct statvfs s {};
  if (statvfs(path.c_str(), &s) != 0) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    if (statvfs(folder.c_str(), &s) != 0) return std::nullopt;
  }
  // Every free block, also those kept for the superuser: the file system's own count of free bytes.
  return static_cast<std::uint64_t>(s.f_bfree) * s.f_frsize;
}

bool EnoughDiskSpace(std::optional<std::uint64_t> free_bytes) {
  return !free_bytes || *free_bytes >= kMinFreeDiskBytes;
}

bool HasDiskSpace(const std::string& path) { return EnoughDiskSpace(FreeDiskBytes(path)); }

}  // namespace vidane::media
