/*
 * Wraps a POSIX descriptor whose value of -1 means closed, and adds path-based size, delete and
 * free-space queries. CreateAlways yields the open File, Write loops until the data is out, and
 * Close or the destructor gives the descriptor back; failures carry the path in their text. Only
 * Close reports a failing close, so a caller who cares must call it before destruction.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <utility>

namespace vidane::platform {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1, so its destructor closes nothing.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<File> File::CreateAlways(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::FromErrno("create " + path);
  return File(fd, path);
}

Status File::Write(std::span<const std::uint8_t> data) {
  if (fd_ < 0) return Error{EBADF, "write to a closed file " + path_};
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + path_);
    }
    // A short write is resumed: if 4 of 10 bytes went out, the next pass writes the last 6.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

Status File::Close() {
  if (fd_ < 0) return Status::Ok();
  // The descriptor is gone whatever close reports, so it is never closed twice.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return Error::FromErrno("close " + path_);
  return Status::Ok();
}

Status DeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::FromErrno("delete " + path);
  return Status::Ok();
}

Result<std::uint64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("size of " + path);
  if (S_ISDIR(st.st_mode)) return Error{EISDIR, "size of " + path + ": is a directory"};
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::uint64_t> FreeDiskBytes(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return Error::FromErrno("free space at " + path);
  // f_bavail counts units of f_frsize bytes: 1000 units of 4096 give 4096000.
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

}  // namespace vidane::platform
