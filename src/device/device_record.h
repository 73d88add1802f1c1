// DeviceRecord: the 544-byte description of one camera. The same bytes go to clients (the device
// queries), come back from them (open, list position) and are stored as the last-used camera in
// the registry, so the layout is a wire format, defined with the protocol (vidane/protocol.h).
// Plain data; whoever holds a record decides which lock guards it (DeviceList entries: ServerLock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vidane/protocol.h"

namespace vidane::device {

using DeviceRecord = ::vidane::protocol::DeviceRecord;

inline constexpr std::size_t kDeviceRecordSize = sizeof(DeviceRecord);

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
