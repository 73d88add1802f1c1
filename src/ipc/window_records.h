// The records that client windows exchange inside the transport's window frames (kRegisterWindow,
// its reply, kWindowPost). All integers are little-endian; every record has one fixed size.
//
//   window request (client to server), 44 bytes:
//     u32 op | u32 window | u8 flags | u8[3] 0 | i64 user data | u32 message | u32 0 |
//     u64 wparam | i64 lparam
//     flags: bit 0 user data given, bit 1 visibility given, bit 2 visible
//     ops:   kCreate   a new window with the given user data and visibility (unset: 0, hidden);
//                      the reply record is the u32 handle
//            kSet      changes the given fields of `window`
//            kClose    removes `window`
//            kPlugPost posts `message` (wparam, lparam) to the server's plug window
//            kSetSurface gives `window` a surface of wparam x lparam pixels (0 x 0: none); the
//                      reply record is a surface reply and the reply frame carries the block's
//                      descriptor, or the record is empty when the surface was removed
//   window post (server to client), 24 bytes:
//     u32 window | u32 message | u64 wparam | i64 lparam
//   surface reply (server to client), 24 bytes:
//     u32 width | u32 height | u32 stride | u32 serial | u64 block size
//     the block itself (platform/shared_surface.h) is the descriptor that comes with the reply
//   surface posts (server to client, as window posts): kSurfacePaintPost (a new picture) and
//     kSurfaceErasePost (an area erased to the background), wparam the area (PackSurfaceArea),
//     lparam the surface's serial. They are outside the range of the server's notifications,
//     never queued among them, and at most one of each kind waits per window.
//
// Pure functions; any thread may call. Decoders never read past the given bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vidane::ipc {

enum class WindowOp : std::uint32_t {
  kCreate = 1,
  kSet = 2,
  kClose = 3,
  kPlugPost = 4,
  kSetSurface = 5,
};

inline constexpr std::size_t kWindowRequestSize = 44;
inline constexpr std::size_t kWindowPostSize = 24;
inline constexpr std::size_t kCreateWindowReplySize = 4;
inline constexpr std::size_t kSurfaceReplySize = 24;

struct WindowRequest {
  WindowOp op = WindowOp::kCreate;
  std::uint32_t window = 0;
  std::optional<std::int64_t> user_data;
  std::optional<bool> visible;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
};

struct WindowPost {
  std::uint32_t window = 0;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
};

inline constexpr std::uint32_t kSurfacePaintPost = 0x000F;
inline constexpr std::uint32_t kSurfaceErasePost = 0x0014;

// left, top, right, bottom; each clamped to 0..65535, 16 bits each from the low end.
std::uint64_t PackSurfaceArea(const std::array<std::int32_t, 4>& area);
std::array<std::int32_t, 4> UnpackSurfaceArea(std::uint64_t packed);

// Where a window's surface lies. `serial` tells this surface's posts from those of one it
// replaced.
struct SurfaceReply {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint32_t serial = 0;
  std::uint64_t block_size = 0;
};

std::array<std::uint8_t, kWindowRequestSize> EncodeWindowRequest(const WindowRequest& request);
// Nothing for a wrong size, an unknown op, unknown flag bits or non-zero padding.
std::optional<WindowRequest> DecodeWindowRequest(std::span<const std::uint8_t> record);

std::array<std::uint8_t, kWindowPostSize> EncodeWindowPost(const WindowPost& post);
std::optional<WindowPost> DecodeWindowPost(std::span<const std::uint8_t> record);

std::array<std::uint8_t, kCreateWindowReplySize> EncodeCreateWindowReply(std::uint32_t window);
std::optional<std::uint32_t> DecodeCreateWindowReply(std::span<const std::uint8_t> record);

std::array<std::uint8_t, kSurfaceReplySize> EncodeSurfaceReply(const SurfaceReply& reply);
// Nothing for a wrong size.
std::optional<SurfaceReply> DecodeSurfaceReply(std::span<const std::uint8_t> record);

}  // namespace vidane::ipc
