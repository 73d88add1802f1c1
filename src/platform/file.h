// Files written for clients (still pictures) and the questions asked about them: size and the
// free space of their disk. File owns one open descriptor and closes it when destroyed. A File
// is used by one thread at a time; the free functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "platform/result.h"

namespace vidane::platform {

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Creates `path` for writing, replacing (truncating) an existing file; mode 0666 less the
  // umask. Writes are write-through: the file is opened with O_DSYNC, so each Write returns only
  // once its data (and the size needed to read it back) is on the disk.
  static Result<File> CreateAlways(const std::string& path);

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Writes all of `data` (partial writes and interruptions are resumed).
  Status Write(std::span<const std::uint8_t> data);
  // Closes the descriptor and reports a failing close; a closed File stays closed.
  Status Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Removes the file at `path`.
Status DeleteFile(const std::string& path);

// The size in bytes of the file at `path`.
Result<std::uint64_t> FileSize(const std::string& path);

// Bytes free to an unprivileged user on the file system that holds `path` (a file or directory).
Result<std::uint64_t> FreeDiskBytes(const std::string& path);

}  // namespace vidane::platform
