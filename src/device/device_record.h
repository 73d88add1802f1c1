// DeviceRecord: the 544-byte description of one camera. The same bytes go to clients (the device
// queries), come back from them (open, list position) and are stored as the last-used camera in
// the registry, so the layout is a wire format: little-endian, packed, offsets fixed.
// Plain data; whoever holds a record decides which lock guards it (DeviceList entries: ServerLock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vidane::device {

#pragma pack(push, 1)
struct DeviceRecord {
  std::uint32_t size = 544;
  // 0-based number among the cameras accepted by the enumeration that made the record; 901 marks
  // a camera that has gone or is suspended.
  std::uint16_t ordinal = 0;
  std::uint16_t reserved1 = 0;
  char friendly_name[256] = {};  // NUL-terminated, at most 255 characters
  std::int32_t family = 0;       // family code from the product id; 0 = unknown
  std::int32_t state = 0;        // kStateAvailable, kStateRemoved or kStateSuspended
  std::uint16_t list_position = 0;
  std::uint16_t reserved2 = 0;
  std::uint32_t product_id = 0;
  // Opaque token of the camera's capture filter in records made for opening a camera; 0 in every
  // DeviceList record.
  std::uint32_t filter_reference = 0;
  std::uint32_t has_device_path = 0;
  char device_path[256] = {};

  static constexpr std::int32_t kStateAvailable = 0;
  static constexpr std::int32_t kStateRemoved = 1;
  static constexpr std::int32_t kStateSuspended = 4;
  static constexpr std::uint16_t kGoneOrdinal = 901;
};
#pragma pack(pop)

inline constexpr std::size_t kDeviceRecordSize = 544;

static_assert(sizeof(DeviceRecord) == kDeviceRecordSize);
static_assert(offsetof(DeviceRecord, size) == 0);
static_assert(offsetof(DeviceRecord, ordinal) == 4);
static_assert(offsetof(DeviceRecord, reserved1) == 6);
static_assert(offsetof(DeviceRecord, friendly_name) == 8);
static_assert(offsetof(DeviceRecord, family) == 264);
static_assert(offsetof(DeviceRecord, state) == 268);
static_assert(offsetof(DeviceRecord, list_position) == 272);
static_assert(offsetof(DeviceRecord, reserved2) == 274);
static_assert(offsetof(DeviceRecord, product_id) == 276);
static_assert(offsetof(DeviceRecord, filter_reference) == 280);
static_assert(offsetof(DeviceRecord, has_device_path) == 284);
static_assert(offsetof(DeviceRecord, device_path) == 288);

// Two records name the same camera when their ordinals, first reserved words and family codes are
// equal.
inline bool SameIdentity(const DeviceRecord& a, const DeviceRecord& b) {
  return a.ordinal == b.ordinal && a.reserved1 == b.reserved1 && a.family == b.family;
}

// The camera as log lines name it: "friendly name" (device path), each field read no further
// than its end even when a client's copy lacks the NUL.
inline std::string DescribeRecord(const DeviceRecord& r) {
  std::string text = "\"";
  text.append(r.friendly_name, strnlen(r.friendly_name, sizeof r.friendly_name));
  text += "\" (";
  text.append(r.device_path, strnlen(r.device_path, sizeof r.device_path));
  text += ")";
  return text;
}

}  // namespace vidane::device
