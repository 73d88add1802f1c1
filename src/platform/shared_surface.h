// A window surface's pixels in shared memory, so that the process that draws (the server) and the
// process that shows them (the window's client) see the same bytes.
//
// The drawing side makes the block (SharedSurface::Create): anonymous memory with no name anybody
// could open, reached only through its descriptor, which the drawing side hands to the showing
// side (over the client's socket). Nothing of it outlives the last process that maps it or holds
// the descriptor, whichever way either process ends. All its pages are reserved at once (so that
// drawing can never fault on full memory), and the block is sealed before it is handed out: its
// size can never change again, and nobody can map it writable or write to it any more, except
// through the drawing side's own mapping. The showing side maps it read-only
// (SharedSurfaceMapping::Open), refuses a block whose size is not sealed, and checks it against
// the sizes it was told.
//
// Block layout (little-endian, 64-byte header, then height x stride pixel bytes):
//   u32 magic "VSRF" | u32 version 1 | u32 width | u32 height | u32 stride | u32 header size |
//   u32 picture sequence | u32 erase sequence | i32 erased left, top, right, bottom | u8[16] 0
// The drawing side writes the header and never reads it back. The sequences count the pictures presented and the erases done;
// the erased rectangle is the last one (read it only after its sequence, which is stored last).
//
// Threads: a SharedSurface may be drawn into and published from any thread, and its descriptor
// taken from any thread. A SharedSurfaceMapping is read-only and any thread may
// read it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/lock.h"
#include "platform/result.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"
#include "platform/window_surface.h"

namespace vidane::platform {

inline constexpr std::uint32_t kSurfaceMagic = 0x46525356;  // "VSRF"
inline constexpr std::uint32_t kSurfaceVersion = 1;
inline constexpr std::size_t kSurfaceHeaderSize = 64;
inline constexpr std::int32_t kMaxSurfaceSide = 4096;

// Bytes of the block of a width x height surface (no range check).
std::size_t SurfaceBlockSize(std::int32_t width, std::int32_t height);
// `area` cut to a width x height client area; empty rectangles come back as {0, 0, 0, 0}.
SurfaceRect ClipSurfaceRect(const SurfaceRect& area, std::int32_t width, std::int32_t height);
bool IsEmpty(const SurfaceRect& r);
// The smallest rectangle holding both; an empty one adds nothing.
SurfaceRect Union(const SurfaceRect& a, const SurfaceRect& b);

class SharedSurface {
 public:
  // A new zero-filled block for a width x height surface (each 1..kMaxSurfaceSide, else EINVAL).
  static Result<std::unique_ptr<SharedSurface>> Create(std::int32_t width, std::int32_t height);
  ~SharedSurface();  // unmaps; the memory goes once no other process maps it either
  SharedSurface(const SharedSurface&) = delete;
  SharedSurface& operator=(const SharedSurface&) = delete;

  // The block's descriptor, for the showing side; the first call takes it, later ones get an
  // invalid one.
  UniqueFd TakeDescriptor() EXCLUDES(mu_);
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::int32_t stride() const { return width_ * 4; }
  std::size_t block_size() const { return size_; }
  std::uint8_t* pixels() const { return block_ + kSurfaceHeaderSize; }

  // Records one more picture in the header; returns its sequence number.
  std::uint32_t PublishPicture();
  // Records `area` as the last erased rectangle.
  void PublishErase(const SurfaceRect& area);


 private:
  SharedSurface(UniqueFd fd, std::uint8_t* block, std::size_t size, std::int32_t width,
                std::int32_t height)
      : block_(block), size_(size), width_(width), height_(height), fd_(std::move(fd)) {}

  std::uint8_t* const block_;
  const std::size_t size_;
  const std::int32_t width_, height_;
  std::atomic<std::uint32_t> pictures_{0};
  std::atomic<std::uint32_t> erases_{0};
  Lock mu_;
  UniqueFd fd_ GUARDED_BY(mu_);
};

class SharedSurfaceMapping {
 public:
  // Maps the block behind `fd` read-only (the descriptor is closed) and checks that its size is
  // sealed and that its size and header match width x height with `stride`.
  static Result<std::unique_ptr<SharedSurfaceMapping>> Open(UniqueFd fd, std::int32_t width,
                                                            std::int32_t height,
                                                            std::int32_t stride);
  ~SharedSurfaceMapping();
  SharedSurfaceMapping(const SharedSurfaceMapping&) = delete;
  SharedSurfaceMapping& operator=(const SharedSurfaceMapping&) = delete;

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::int32_t stride() const { return stride_; }
  const std::uint8_t* pixels() const { return block_ + kSurfaceHeaderSize; }
  // The header's picture sequence as the drawing side last stored it.
  std::uint32_t PictureSequence() const;

 private:
  SharedSurfaceMapping(const std::uint8_t* block, std::size_t size, std::int32_t width,
                       std::int32_t height, std::int32_t stride)
      : block_(block), size_(size), width_(width), height_(height), stride_(stride) {}

  const std::uint8_t* const block_;
  const std::size_t size_;
  const std::int32_t width_, height_, stride_;
};

}  // namespace vidane::platform
