/*
 * Converts the window records between structs and fixed-size byte arrays, field by field at fixed
 * offsets, so neither struct padding nor the host's byte order reaches the wire. The encoders and
 * decoders are built on one pair of integer helpers, and the two sides of a record must use the
 * same offsets. Decoders test the length before they touch a byte, which keeps the constant
 * offsets in range. The window request is also checked for its op, flags and padding.
 */
#include "ipc/window_records.h"

#include <algorithm>

namespace vidane::ipc {

namespace {

constexpr std::uint8_t kHasUserData = 1;
constexpr std::uint8_t kHasVisible = 2;
constexpr std::uint8_t kVisible = 4;

// Writes the lowest byte first: 0x0102 in 4 bytes becomes 02 01 00 00. Higher bytes that do not
// fit in `bytes` are dropped.
void Put(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t Get(const std::uint8_t* at, int bytes) {
  std::uint64_t v = 0;
  // Widened before the shift, since a byte would otherwise be promoted to int, which cannot be
  // shifted by the 32 to 56 bits that an 8-byte field needs.
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return v;
}

}  // namespace

std::array<std::uint8_t, kWindowRequestSize> EncodeWindowRequest(const WindowRequest& r) {
  // The zero fill matters: bytes 9 to 11 and 24 to 27 are not written below, and the decoder
  // refuses a request where they are not zero.
  std::array<std::uint8_t, kWindowRequestSize> out{};
  std::uint8_t flags = 0;
  if (r.user_data) flags |= kHasUserData;
  // Visible gives 2 | 4 = 6, hidden gives 2 and unset gives 0, so hiding a window stays distinct
  // from leaving its visibility alone.
  if (r.visible) flags |= kHasVisible | (*r.visible ? kVisible : 0);
  Put(&out[0], static_cast<std::uint32_t>(r.op), 4);
  Put(&out[4], r.window, 4);
  out[8] = flags;
  Put(&out[12], static_cast<std::uint64_t>(r.user_data.value_or(0)), 8);
  Put(&out[20], r.message, 4);
  Put(&out[28], r.wparam, 8);
  Put(&out[36], static_cast<std::uint64_t>(r.lparam), 8);
  return out;
}

std::optional<WindowRequest> DecodeWindowRequest(std::span<const std::uint8_t> b) {
  if (b.size() != kWindowRequestSize) return std::nullopt;
  const auto op = static_cast<std::uint32_t>(Get(&b[0], 4));
  // Relies on the ops being numbered without gaps from kCreate to kSetSurface; an op added after
  // the last one needs this bound moved too.
  if (op < static_cast<std::uint32_t>(WindowOp::kCreate) ||
      op > static_cast<std::uint32_t>(WindowOp::kSetSurface)) {
    return std::nullopt;
  }
  const std::uint8_t flags = b[8];
  // Refuses bits above 4, and also 4 without 2: a value for the visibility that is not marked as
  // given.
  if ((flags & ~(kHasUserData | kHasVisible | kVisible)) != 0 ||
      ((flags & kVisible) && !(flags & kHasVisible))) {
    return std::nullopt;
  }
  if (b[9] || b[10] || b[11] || Get(&b[24], 4) != 0) return std::nullopt;
  WindowRequest r;
  r.op = static_cast<WindowOp>(op);
  r.window = static_cast<std::uint32_t>(Get(&b[4], 4));
  const auto user_data = static_cast<std::int64_t>(Get(&b[12], 8));
  if (flags & kHasUserData) {
    // A given 0 is kept as a value, while a non-zero number without its flag is refused, matching
    // the 0 the encoder writes for unset data.
    r.user_data = user_data;
  } else if (user_data != 0) {
    return std::nullopt;
  }
  if (flags & kHasVisible) r.visible = (flags & kVisible) != 0;
  r.message = static_cast<std::uint32_t>(Get(&b[20], 4));
  r.wparam = Get(&b[28], 8);
  r.lparam = static_cast<std::int64_t>(Get(&b[36], 8));
  return r;
}

std::array<std::uint8_t, kWindowPostSize> EncodeWindowPost(const WindowPost& p) {
  std::array<std::uint8_t, kWindowPostSize> out{};
  Put(&out[0], p.window, 4);
  Put(&out[4], p.message, 4);
  Put(&out[8], p.wparam, 8);
  Put(&out[16], static_cast<std::uint64_t>(p.lparam), 8);
  return out;
}

std::optional<WindowPost> DecodeWindowPost(std::span<const std::uint8_t> b) {
  // The fields fill all 24 bytes with no flags or padding, so the length is the only thing to
  // check.
  if (b.size() != kWindowPostSize) return std::nullopt;
  WindowPost p;
  p.window = static_cast<std::uint32_t>(Get(&b[0], 4));
  p.message = static_cast<std::uint32_t>(Get(&b[4], 4));
  p.wparam = Get(&b[8], 8);
  p.lparam = static_cast<std::int64_t>(Get(&b[16], 8));
  return p;
}

std::array<std::uint8_t, kCreateWindowReplySize> EncodeCreateWindowReply(std::uint32_t window) {
  std::array<std::uint8_t, kCreateWindowReplySize> out{};
  Put(&out[0], window, 4);
  return out;
}

std::optional<std::uint32_t> DecodeCreateWindowReply(std::span<const std::uint8_t> b) {
  if (b.size() != kCreateWindowReplySize) return std::nullopt;
  return static_cast<std::uint32_t>(Get(&b[0], 4));
}

std::uint64_t PackSurfaceArea(const std::array<std::int32_t, 4>& area) {
  std::uint64_t packed = 0;
  for (int i = 0; i < 4; ++i) {
    // Clamped before the cast, since the sign bits of a negative edge would spill into the edges
    // above it. -5 becomes 0 and 70000 becomes 65535.
    const auto v = static_cast<std::uint64_t>(std::clamp(area[i], 0, 0xFFFF));
    // The area {1, 2, 3, 4} packs to 0x0004000300020001.
    packed |= v << (16 * i);
  }
  return packed;
}

// Gives back exactly what was packed only for edges that were within 0..65535; clamped ones come
// back as the limit.
std::array<std::int32_t, 4> UnpackSurfaceArea(std::uint64_t packed) {
  std::array<std::int32_t, 4> area{};
  for (int i = 0; i < 4; ++i) area[i] = static_cast<std::int32_t>((packed >> (16 * i)) & 0xFFFF);
  return area;
}

std::array<std::uint8_t, kSurfaceReplySize> EncodeSurfaceReply(const SurfaceReply& r) {
  std::array<std::uint8_t, kSurfaceReplySize> out{};
  Put(&out[0], r.width, 4);
  Put(&out[4], r.height, 4);
  Put(&out[8], r.stride, 4);
  Put(&out[12], r.serial, 4);
  // The four u32 fields end at byte 16, and this u64 fills the record to its 24 bytes.
  Put(&out[16], r.block_size, 8);
  return out;
}

std::optional<SurfaceReply> DecodeSurfaceReply(std::span<const std::uint8_t> b) {
  if (b.size() != kSurfaceReplySize) return std::nullopt;
  SurfaceReply r;
  r.width = static_cast<std::uint32_t>(Get(&b[0], 4));
  r.height = static_cast<std::uint32_t>(Get(&b[4], 4));
  r.stride = static_cast<std::uint32_t>(Get(&b[8], 4));
  r.serial = static_cast<std::uint32_t>(Get(&b[12], 4));
  r.block_size = Get(&b[16], 8);
  return r;
}

}  // namespace vidane::ipc
