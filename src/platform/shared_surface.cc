/*
 * Shares a picture surface between a drawing and a showing process through a sealed memfd block: a
 * header, then rows of 4-byte pixels. SharedSurface::Create reserves, maps and seals the block and
 * fills in the header, and TakeDescriptor gives up the descriptor for the other side.
 * SharedSurfaceMapping::Open verifies seals, size and header before it hands out a read-only
 * mapping. After that the two sides meet only in the block, where the publish methods store
 * sequence numbers with release order and PictureSequence loads one with acquire order.
 */
#include "platform/shared_surface.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace vidane::platform {

namespace {

// Byte offsets in the header, after the magic at 0 and the version at 4. Both processes must agree
// on them, so a change of layout needs a new kSurfaceVersion.
constexpr std::size_t kWidthAt = 8, kHeightAt = 12, kStrideAt = 16, kHeaderSizeAt = 20;
// The erased area is four 32-bit edges, bytes 32 to 47. The sequences sit at multiples of 4 in a
// page-aligned mapping, as the atomic access needs.
constexpr std::size_t kPicturesAt = 24, kErasesAt = 28, kErasedAt = 32;

// The sequences are read by another process while they change.
void StoreSequence(std::uint8_t* at, std::uint32_t v) {
  // Release order: whoever loads this number with acquire also sees the writes made before it, the
  // pixels included.
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(at), v, __ATOMIC_RELEASE);
}

bool ValidSide(std::int32_t v) { return v >= 1 && v <= kMaxSurfaceSide; }

#ifndef MFD_NOEXEC_SEAL
// System headers may be older than the running kernel, so the kernel's own values are supplied
// here.
#define MFD_NOEXEC_SEAL 0x0008U
#endif
#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

// What the showing side may rely on: the size stays, and nobody writes but the drawing side.
constexpr int kSurfaceSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;

// Returns -1 with errno set when no block can be made; the caller turns that into an Error.
int NewBlockDescriptor() {
  int fd = ::memfd_create("vidane-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
  // Kernels before 6.3 do not know the no-exec flag.
  if (fd < 0 && errno == EINVAL)
    fd = ::memfd_create("vidane-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  return fd;
}

}  // namespace

std::size_t SurfaceBlockSize(std::int32_t width, std::int32_t height) {
  // Widened before multiplying, so the product is not formed in 32 bits. A 640x480 surface takes
  // 1,228,800 bytes after the header.
  return kSurfaceHeaderSize +
         static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * 4;
}

// Right and bottom are exclusive: left 10 with right 10 covers nothing.
bool IsEmpty(const SurfaceRect& r) { return r.left >= r.right || r.top >= r.bottom; }

SurfaceRect ClipSurfaceRect(const SurfaceRect& a, std::int32_t width, std::int32_t height) {
  // In 640x480, {-5, 10, 700, 50} becomes {0, 10, 640, 50}. {700, 0, 800, 10} would get left 700
  // and right 640, so it comes back as the default rectangle.
  SurfaceRect r{std::max(a.left, 0), std::max(a.top, 0), std::min(a.right, width),
                std::min(a.bottom, height)};
  return IsEmpty(r) ? SurfaceRect{} : r;
}

// Gives the bounding box, which may cover more than both: {0, 0, 10, 10} and {20, 5, 30, 15} give
// {0, 0, 30, 15}. An empty input is passed over, or its coordinates would stretch the box.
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
  const std::size_t size = SurfaceBlockSize(width, height);
  UniqueFd fd(NewBlockDescriptor());
  if (!fd.valid()) return Error::FromErrno("create a surface block");
  // Reserved now: a block that only looked big enough would kill the drawer on first touch.
  if (int err = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size)); err != 0) {
    // posix_fallocate returns its error number and does not set errno, so the number is passed on.
    return Error::FromErrno("reserve " + std::to_string(size) + " bytes for a surface block", err);
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return Error::FromErrno("map a surface block");
  // After our own writable mapping: from here on no other one can be made.
  if (::fcntl(fd.get(), F_ADD_SEALS, kSurfaceSeals) != 0) {
    // Built before munmap, which could change errno.
    Error e = Error::FromErrno("seal a surface block");
    ::munmap(p, size);
    return e;
  }
  auto* block = static_cast<std::uint8_t*>(p);
  // Plain writes are enough, as the descriptor has not left this object yet. The sequences keep
  // the zeros of a new block.
  PutU32(block, kSurfaceMagic);
  PutU32(block + 4, kSurfaceVersion);
  PutU32(block + kWidthAt, static_cast<std::uint32_t>(width));
  PutU32(block + kHeightAt, static_cast<std::uint32_t>(height));
  // Rows are packed: a width of 640 gives a stride of 2560 bytes.
  PutU32(block + kStrideAt, static_cast<std::uint32_t>(width * 4));
  PutU32(block + kHeaderSizeAt, kSurfaceHeaderSize);
  return std::unique_ptr<SharedSurface>(
      new SharedSurface(std::move(fd), block, size, width, height));
}

SharedSurface::~SharedSurface() { ::munmap(block_, size_); }

// The descriptor is moved out under the lock, so two callers cannot both take it. Drawing goes on
// without it, because the mapping does not depend on an open descriptor.
UniqueFd SharedSurface::TakeDescriptor() {
  LockHolder hold(mu_);
  return std::move(fd_);
}

std::uint32_t SharedSurface::PublishPicture() {
  // fetch_add gives the old count, so the first picture after a count of 0 is number 1. Call this
  // after the pixels are written, since the store below is what makes them visible.
  const std::uint32_t sequence = pictures_.fetch_add(1, std::memory_order_acq_rel) + 1;
  StoreSequence(block_ + kPicturesAt, sequence);
  return sequence;
}

void SharedSurface::PublishErase(const SurfaceRect& area) {
  const std::uint32_t sequence = erases_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // The edges go in before the sequence, so that a reader who sees the new number does not pair it
  // with the previous area.
  PutU32(block_ + kErasedAt, static_cast<std::uint32_t>(area.left));
  PutU32(block_ + kErasedAt + 4, static_cast<std::uint32_t>(area.top));
  PutU32(block_ + kErasedAt + 8, static_cast<std::uint32_t>(area.right));
  PutU32(block_ + kErasedAt + 12, static_cast<std::uint32_t>(area.bottom));
  StoreSequence(block_ + kErasesAt, sequence);
}

Result<std::unique_ptr<SharedSurfaceMapping>> SharedSurfaceMapping::Open(UniqueFd fd,
                                                                         std::int32_t width,
                                                                         std::int32_t height,
                                                                         std::int32_t stride) {
  if (!fd.valid()) return Error{EBADF, "surface block: no descriptor"};
  // The sides are checked first, so width * 4 is only computed for a width in range. A stride
  // above width * 4 is accepted as row padding, although Create makes none.
  if (!ValidSide(width) || !ValidSide(height) || stride < width * 4 ||
      stride > kMaxSurfaceSide * 8) {
    return Error{EINVAL, "surface block: bad size " + std::to_string(width) + "x" +
                             std::to_string(height) + " stride " + std::to_string(stride)};
  }
  // A block that could still shrink would fault when read.
  const int seals = ::fcntl(fd.get(), F_GET_SEALS);
  if (seals < 0) return Error::FromErrno("seals of a surface block");
  if ((seals & F_SEAL_SHRINK) == 0) return Error{EPROTO, "surface block: its size is not sealed"};
  // Uses the stride and not the width, as padding counts: 480 rows of 2560 bytes are 1,228,800
  // bytes plus the header.
  const std::size_t size =
      kSurfaceHeaderSize + static_cast<std::size_t>(height) * static_cast<std::size_t>(stride);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno("size of a surface block");
  // The size must match exactly; a smaller block would fault on its last rows. The sign is tested
  // before the cast, which would make a negative size huge.
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) != size) {
    return Error{EPROTO, "surface block: " + std::to_string(st.st_size) + " bytes, expected " +
                             std::to_string(size)};
  }
  // Read-only, because the future-write seal refuses a new writable shared mapping.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return Error::FromErrno("map a surface block");
  // The mapping keeps the memory alive, so the descriptor is not needed any more.
  fd.Reset();
  // Owned before the header is checked, so that a mismatch unmaps the block on return.
  auto mapping = std::unique_ptr<SharedSurfaceMapping>(
      new SharedSurfaceMapping(static_cast<const std::uint8_t*>(p), size, width, height, stride));
  const std::uint8_t* b = mapping->block_;
  // The header comes from the other process, so it must repeat the numbers this caller was given;
  // the mapping keeps the caller's.
  if (GetU32(b) != kSurfaceMagic || GetU32(b + 4) != kSurfaceVersion ||
      GetU32(b + kWidthAt) != static_cast<std::uint32_t>(width) ||
      GetU32(b + kHeightAt) != static_cast<std::uint32_t>(height) ||
      GetU32(b + kStrideAt) != static_cast<std::uint32_t>(stride) ||
      GetU32(b + kHeaderSizeAt) != kSurfaceHeaderSize) {
    return Error{EPROTO, "surface block: the header does not match"};
  }
  return mapping;
}

SharedSurfaceMapping::~SharedSurfaceMapping() {
  ::munmap(const_cast<std::uint8_t*>(block_), size_);
}

std::uint32_t SharedSurfaceMapping::PictureSequence() const {
  // Pairs with the release store in PublishPicture: once a new number is seen, the pixels written
  // before it are visible too.
  return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(block_ + kPicturesAt),
                         __ATOMIC_ACQUIRE);
}

}  // namespace vidane::platform
