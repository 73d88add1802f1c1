/*
 * Opens a log for appending, first moving an overgrown one aside.
 */
#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace vidane::platform {

Result<int> OpenLogFile(const std::string& path, std::uint64_t rotate_bytes) {
  struct stat st {};
  // Only a regular file is moved, so a device or pipe given as the path stays put. A file of
  // exactly rotate_bytes is still appended to.
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > rotate_bytes) {
    const std::string older = path + ".1";
    if (std::rename(path.c_str(), older.c_str()) != 0) {
      return Error::FromErrno("move log file " + path + " to " + older);
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open log file " + path);
  return fd;
}

}  // namespace vidane::platform
