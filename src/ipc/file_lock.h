// An exclusive advisory lock (flock) on a file, shared between processes. Each FileLock opens
// its own description of the file, so two FileLocks exclude each other within one process too.
// A FileLock belongs to the thread that took it.
#pragma once

#include <chrono>
#include <string>

#include "ipc/socket_io.h"
#include "platform/result.h"

namespace vidane::ipc {

class FileLock {
 public:
  // Creates `path` (mode 0600) when missing and locks it, trying until `deadline`; an error
  // with code ETIMEDOUT when another holder kept it until then.
  static Result<FileLock> Acquire(const std::string& path,
                                  std::chrono::steady_clock::time_point deadline);

  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;
  ~FileLock() = default;  // closing the descriptor drops the lock

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace vidane::ipc
