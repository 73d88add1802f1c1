/*
 * Wraps one file descriptor for reads and writes at explicit offsets, so no call depends on a
 * shared file position. Open hands out the descriptor, moves pass it on, and Close or the
 * destructor gives it up; -1 marks an object that owns none. Short transfers and interrupted calls
 * are continued here, so a read or write either completes or returns an error, possibly after part
 * of the data was transferred.
 */
#include "avi/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <span>
#include <utility>
#include <vector>

#include "platform/io_vectors.h"

namespace vidane::avi {

// An error from close is lost here; call Close first where it matters.
FileIo::~FileIo() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor cannot close the descriptor a second time.
FileIo::FileIo(FileIo&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileIo& FileIo::operator=(FileIo&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<FileIo> FileIo::Open(const std::string& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead: flags |= O_RDONLY; break;
    case Mode::kReadWrite: flags |= O_RDWR; break;
    case Mode::kCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return Error::FromErrno("open " + path);
  struct stat st {};
  // O_RDONLY also opens directories and devices, so the type is checked on the descriptor already
  // open, not on the path.
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{EINVAL, "open " + path + ": not a regular file"};
  }
  return FileIo(fd, path);
}

Status FileIo::ReadAt(std::uint64_t offset, std::span<std::uint8_t> data) const {
  while (!data.empty()) {
    ssize_t n = ::pread(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + path_);
    }
    if (n == 0) return Error{EIO, "read " + path_ + ": unexpected end of file"};
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return Status::Ok();
}

Status FileIo::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data) {
  return WriteGatherAt(offset, {data});
}

Status FileIo::WriteGatherAt(std::uint64_t offset,
                             std::initializer_list<std::span<const std::uint8_t>> pieces) {
  // At most eight non-empty pieces fit; a ninth is refused before anything is written. Empty
  // pieces take no slot.
  iovec vecs[8];
  std::size_t count = 0;
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    if (count == std::size(vecs)) return Error{EINVAL, "write " + path_ + ": too many pieces"};
    vecs[count++] = iovec{const_cast<std::uint8_t*>(piece.data()), piece.size()};
  }
  std::span<iovec> left(vecs, count);
  while (!left.empty()) {
    ssize_t n =
        ::pwritev(fd_, left.data(), static_cast<int>(left.size()), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + path_);
    }
    if (n == 0) return Error{EIO, "write " + path_ + ": nothing written"};
    offset += static_cast<std::uint64_t>(n);
    // After a short write the rest goes out next: with pieces of 8 and 100 bytes and n = 50, the
    // last 58 bytes of the second remain.
    left = platform::AdvanceIoVectors(left, static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

Status FileIo::Truncate(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Error::FromErrno("truncate " + path_);
  return Status::Ok();
}

Result<std::uint64_t> FileIo::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Error::FromErrno("size of " + path_);
  return static_cast<std::uint64_t>(st.st_size);
}

Status FileIo::Close() {
  if (fd_ < 0) return Status::Ok();
  // The member becomes -1 before the result is known, so a failed close is not repeated on a
  // number the system may have reused.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return Error::FromErrno("close " + path_);
  return Status::Ok();
}

}  // namespace vidane::avi
