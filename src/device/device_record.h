// DeviceRecord: the 544-byte description of one camera. The same bytes go to clients (the device
// queries), come back from them (open, list position) and are stored as the last-used camera in
// the registry, so the layout is a wire format, defined with the protocol (vidane/protocol.h).
// Plain data; whoever holds a record decides which lock guards it (DeviceList entries: ServerLock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vidane/protocol.h"

namespace vidane::device {

using DeviceRecord = ::vidane::protocol::DeviceRecord;

inline constexpr std::size_t kDeviceRecordSize = sizeof(DeviceRecord);

// Two records name the same camera when their ordinals, first reserved words and family codes are
// equal.
inline bool SameIdentity(const DeviceRecord& a, const DeviceRecord& b) {
  return a.ordinal == b.ordinal && a.reserved1 == b.reserved1 && a.family == b.family;
}

}  // namespace vidane::device
