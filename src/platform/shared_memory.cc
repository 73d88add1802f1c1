/*
 * Creates, opens and maps named POSIX shared memory blocks. Each client name passes through
 * SharedMemoryPosixName before it reaches the system. Create and OpenForWrite give a SharedMemory
 * holding the descriptor, and MapAll turns that into a SharedMemoryView with a lifetime of its
 * own. Moves empty the source, so one object at a time closes the descriptor, removes the name or
 * unmaps the block.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vidane::platform {
namespace {

// Error texts show at most 64 bytes of a name, since a refused name can be of any length.
std::string Quoted(std::string_view name) {
  return "shared memory \"" + std::string(name.substr(0, 64)) + (name.size() > 64 ? "...\"" : "\"");
}

}  // namespace

Result<std::string> SharedMemoryPosixName(std::string_view name) {
  if (name.empty()) return Error{EINVAL, "shared memory name is empty"};
  if (name.find('/') != std::string_view::npos) {
    return Error{EINVAL, Quoted(name) + ": the name holds a '/'"};
  }
  // The name is later passed as a C string, which would end at the NUL and so address a different
  // block.
  if (name.find('\0') != std::string_view::npos) {
    return Error{EINVAL, Quoted(name) + ": the name holds a NUL byte"};
  }
  // The prefix is 8 bytes, of which the leading slash is not counted: 255 - 7 leaves 248 bytes for
  // the client's name.
  if (name.size() > kMaxSharedMemoryNameBytes) {
    return Error{EINVAL, Quoted(name) + ": the name is longer than " +
                             std::to_string(kMaxSharedMemoryNameBytes) + " bytes"};
  }
  return std::string(kSharedMemoryPrefix) + std::string(name);
}

SharedMemoryView::SharedMemoryView(SharedMemoryView&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedMemoryView& SharedMemoryView::operator=(SharedMemoryView&& other) noexcept {
  if (this != &other) {
    // The old mapping goes first, as its address would be lost once data_ is overwritten.
    Unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SharedMemoryView::Unmap() {
  // Makes a second call, or the destructor after a move, do nothing.
  if (!data_) return;
  munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      owns_name_(std::exchange(other.owns_name_, false)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    // Closing the old block also removes its name if this object created it.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    owns_name_ = std::exchange(other.owns_name_, false);
  }
  return *this;
}

Result<SharedMemory> SharedMemory::Create(std::string_view name, std::size_t size) {
  auto posix = SharedMemoryPosixName(name);
  if (!posix) return posix.error();
  if (size == 0) return Error{EINVAL, Quoted(name) + ": size 0"};
  // off_t is signed, so a larger size would turn negative in the cast below.
  if (size > static_cast<std::size_t>(INT64_MAX))
    return Error{EINVAL, Quoted(name) + ": too large"};
  // O_EXCL makes a taken name fail with EEXIST; without it two creators could share, and later
  // remove, one block.
  int fd = shm_open(posix->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("create " + Quoted(name));
  SharedMemory shm(fd, std::string(name), true);  // removes the name on the failure paths too
  // A new block has length 0; growing it fills it with zeros.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return Error::FromErrno("size " + Quoted(name));
  }
  return shm;
}

Result<SharedMemory> SharedMemory::OpenForWrite(std::string_view name) {
  auto posix = SharedMemoryPosixName(name);
  if (!posix) return posix.error();
  // Without O_CREAT a missing name is ENOENT and no empty block is left behind.
  int fd = shm_open(posix->c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("open " + Quoted(name));
  return SharedMemory(fd, std::string(name), false);
}

Status SharedMemory::Remove(std::string_view name) {
  auto posix = SharedMemoryPosixName(name);
  if (!posix) return posix.error();
  // Only the name goes: descriptors and mappings that are already open keep the memory alive.
  if (shm_unlink(posix->c_str()) != 0) return Error::FromErrno("remove " + Quoted(name));
  return Status::Ok();
}

Result<SharedMemoryView> SharedMemory::MapAll() const {
  if (fd_ < 0) return Error{EBADF, "map a closed shared memory block"};
  struct stat st {};
  // The size is asked of the system, because an object from OpenForWrite was never told it. A
  // block whose creator has not sized it yet is still 0 bytes long and is refused below.
  if (fstat(fd_, &st) != 0) return Error::FromErrno("size of " + Quoted(name_));
  if (st.st_size <= 0) return Error{EINVAL, "map " + Quoted(name_) + ": the block is empty"};
  const auto size = static_cast<std::size_t>(st.st_size);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return Error::FromErrno("map " + Quoted(name_));
  return SharedMemoryView(static_cast<std::uint8_t*>(p), size);
}

void SharedMemory::Close() {
  // The descriptor doubles as the open flag, so a moved-from or closed object removes no name.
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  if (owns_name_) {
    owns_name_ = false;
    // name_ holds the client's name without the prefix, so it is mapped again for the unlink.
    if (auto posix = SharedMemoryPosixName(name_)) shm_unlink(posix->c_str());
  }
}

}  // namespace vidane::platform
