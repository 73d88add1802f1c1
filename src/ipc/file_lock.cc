/*
 * Takes a file lock by retrying a non-blocking flock, since a blocking flock has no timeout of its
 * own.
 */
#include "ipc/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <thread>

namespace vidane::ipc {

Result<FileLock> FileLock::Acquire(const std::string& path,
                                   std::chrono::steady_clock::time_point deadline) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Error::FromErrno("open lock file " + path);
  auto pause = std::chrono::milliseconds(1);
  // The lock is tried before the deadline is checked, so a deadline already past still gets one
  // attempt. The pauses run 1, 2, 4, 8, 16, then 20 ms.
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) return Error::FromErrno("lock " + path);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error{ETIMEDOUT, "lock " + path + ": still held by another process"};
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace vidane::ipc
