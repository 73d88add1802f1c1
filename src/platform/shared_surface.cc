#include "platform/shared_surface.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/shared_memory.h"

namespace vidane::platform {

namespace {

constexpr std::size_t kWidthAt = 8, kHeightAt = 12, kStrideAt = 16, kHeaderSizeAt = 20;
constexpr std::size_t kPicturesAt = 24, kErasesAt = 28, kErasedAt = 32;

void Store32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, 4); }
std::uint32_t Load32(const std::uint8_t* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// The sequences are read by another process while they change.
void StoreSequence(std::uint8_t* at, std::uint32_t v) {
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(at), v, __ATOMIC_RELEASE);
}

Result<std::string> RandomName() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("random surface name");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name(kSurfaceNamePrefix);
  for (std::uint8_t b : bytes) {
    name += kDigits[b >> 4];
    name += kDigits[b & 15];
  }
  return name;
}

bool ValidSide(std::int32_t v) { return v >= 1 && v <= kMaxSurfaceSide; }

}  // namespace

std::size_t SurfaceBlockSize(std::int32_t width, std::int32_t height) {
  return kSurfaceHeaderSize +
         static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * 4;
}

bool IsEmpty(const SurfaceRect& r) { return r.left >= r.right || r.top >= r.bottom; }

SurfaceRect ClipSurfaceRect(const SurfaceRect& a, std::int32_t width, std::int32_t height) {
  SurfaceRect r{std::max(a.left, 0), std::max(a.top, 0), std::min(a.right, width),
                std::min(a.bottom, height)};
  return IsEmpty(r) ? SurfaceRect{} : r;
}

SurfaceRect Union(const SurfaceRect& a, const SurfaceRect& b) {
  if (IsEmpty(a)) return b;
  if (IsEmpty(b)) return a;
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

Result<std::unique_ptr<SharedSurface>> SharedSurface::Create(std::int32_t width,
                                                             std::int32_t height) {
  if (!ValidSide(width) || !ValidSide(height)) {
    return Error{EINVAL, "surface of " + std::to_string(width) + "x" + std::to_string(height) +
                             ": each side must be 1.." + std::to_string(kMaxSurfaceSide)};
  }
  auto name = RandomName();
  if (!name) return name.error();
  auto posix = SharedMemoryPosixName(*name);
  if (!posix) return posix.error();
  const std::size_t size = SurfaceBlockSize(width, height);
  int fd = ::shm_open(posix->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("create surface block " + *name);
  auto fail = [&](Error e) {
    ::close(fd);
    ::shm_unlink(posix->c_str());
    return e;
  };
  // Reserved now: a block that only looked big enough would kill the drawer on first touch.
  if (int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); err != 0) {
    return fail(Error::FromErrno("reserve " + std::to_string(size) + " bytes for " + *name, err));
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail(Error::FromErrno("map surface block " + *name));
  ::close(fd);
  auto* block = static_cast<std::uint8_t*>(p);
  Store32(block, kSurfaceMagic);
  Store32(block + 4, kSurfaceVersion);
  Store32(block + kWidthAt, static_cast<std::uint32_t>(width));
  Store32(block + kHeightAt, static_cast<std::uint32_t>(height));
  Store32(block + kStrideAt, static_cast<std::uint32_t>(width * 4));
  Store32(block + kHeaderSizeAt, kSurfaceHeaderSize);
  return std::unique_ptr<SharedSurface>(
      new SharedSurface(std::move(*name), block, size, width, height));
}

SharedSurface::~SharedSurface() {
  Unlink();
  ::munmap(block_, size_);
}

std::uint32_t SharedSurface::PublishPicture() {
  const std::uint32_t sequence = pictures_.fetch_add(1, std::memory_order_acq_rel) + 1;
  StoreSequence(block_ + kPicturesAt, sequence);
  return sequence;
}

void SharedSurface::PublishErase(const SurfaceRect& area) {
  const std::uint32_t sequence = erases_.fetch_add(1, std::memory_order_acq_rel) + 1;
  Store32(block_ + kErasedAt, static_cast<std::uint32_t>(area.left));
  Store32(block_ + kErasedAt + 4, static_cast<std::uint32_t>(area.top));
  Store32(block_ + kErasedAt + 8, static_cast<std::uint32_t>(area.right));
  Store32(block_ + kErasedAt + 12, static_cast<std::uint32_t>(area.bottom));
  StoreSequence(block_ + kErasesAt, sequence);
}

void SharedSurface::Unlink() {
  if (!linked_.exchange(false)) return;
  if (auto posix = SharedMemoryPosixName(name_)) ::shm_unlink(posix->c_str());
}

Result<std::unique_ptr<SharedSurfaceMapping>> SharedSurfaceMapping::Open(std::string_view name,
                                                                         std::int32_t width,
                                                                         std::int32_t height,
                                                                         std::int32_t stride) {
  const std::string quoted = "surface block \"" + std::string(name.substr(0, 64)) + "\"";
  if (name.substr(0, kSurfaceNamePrefix.size()) != kSurfaceNamePrefix) {
    return Error{EINVAL, quoted + ": not a surface name"};
  }
  if (!ValidSide(width) || !ValidSide(height) || stride < width * 4 ||
      stride > kMaxSurfaceSide * 8) {
    return Error{EINVAL, quoted + ": bad size " + std::to_string(width) + "x" +
                             std::to_string(height) + " stride " + std::to_string(stride)};
  }
  auto posix = SharedMemoryPosixName(name);
  if (!posix) return posix.error();
  int fd = ::shm_open(posix->c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("open " + quoted);
  const std::size_t size =
      kSurfaceHeaderSize + static_cast<std::size_t>(height) * static_cast<std::size_t>(stride);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = Error::FromErrno("size of " + quoted);
    ::close(fd);
    return e;
  }
  // Exactly the size told: a shorter block would fault when read.
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) != size) {
    ::close(fd);
    return Error{EPROTO, quoted + ": " + std::to_string(st.st_size) + " bytes, expected " +
                             std::to_string(size)};
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return Error::FromErrno("map " + quoted);
  auto mapping = std::unique_ptr<SharedSurfaceMapping>(
      new SharedSurfaceMapping(static_cast<const std::uint8_t*>(p), size, width, height, stride));
  const std::uint8_t* b = mapping->block_;
  if (Load32(b) != kSurfaceMagic || Load32(b + 4) != kSurfaceVersion ||
      Load32(b + kWidthAt) != static_cast<std::uint32_t>(width) ||
      Load32(b + kHeightAt) != static_cast<std::uint32_t>(height) ||
      Load32(b + kStrideAt) != static_cast<std::uint32_t>(stride) ||
      Load32(b + kHeaderSizeAt) != kSurfaceHeaderSize) {
    return Error{EPROTO, quoted + ": the header does not match"};
  }
  return mapping;
}

SharedSurfaceMapping::~SharedSurfaceMapping() {
  ::munmap(const_cast<std::uint8_t*>(block_), size_);
}

std::uint32_t SharedSurfaceMapping::PictureSequence() const {
  return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(block_ + kPicturesAt),
                         __ATOMIC_ACQUIRE);
}

}  // namespace vidane::platform
