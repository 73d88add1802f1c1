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
//   window post (server to client), 24 bytes:
//     u32 window | u32 message | u64 wparam | i64 lparam
//
// Pure functions; any thread may call. Decoders never read past the given bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vidane::ipc {

enum class WindowOp : std::uint32_t { kCreate = 1, kSet = 2, kClose = 3, kPlugPost = 4 };

inline constexpr std::size_t kWindowRequestSize = 44;
inline constexpr std::size_t kWindowPostSize = 24;
inline constexpr std::size_t kCreateWindowReplySize = 4;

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

std::array<std::uint8_t, kWindowRequestSize> EncodeWindowRequest(const WindowRequest& request);
// Nothing for a wrong size, an unknown op, unknown flag bits or non-zero padding.
std::optional<WindowRequest> DecodeWindowRequest(std::span<const std::uint8_t> record);

std::array<std::uint8_t, kWindowPostSize> EncodeWindowPost(const WindowPost& post);
std::optional<WindowPost> DecodeWindowPost(std::span<const std::uint8_t> record);

std::array<std::uint8_t, kCreateWindowReplySize> EncodeCreateWindowReply(std::uint32_t window);
std::optional<std::uint32_t> DecodeCreateWindowReply(std::span<const std::uint8_t> record);

}  // namespace vidane::ipc
