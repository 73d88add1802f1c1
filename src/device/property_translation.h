// The client's numbered camera property types, translated into camera property ids and values:
//
//   type      set                                   get
//   0         5 ← bit 0, 6 ← bit 1 (values 0..3)    3, 1, 2 or 0 from properties 5 and 6
//   2, 3, 7   8, 10, 11 ← scaled                    → scaled
//   8         23 ← control value table[value]       ControlValueIndex(23)
//   9         31 ← 1                                unsupported
//   13        18 ← value                            → value
//   14        29 ← scaled                           → scaled
//   15        unsupported                           5, without asking the camera
//   16        families 6, 10, 11, 13; no request    families 6, 10, 13, and 11 when its mode is
//                                                   not 0; no request, no value
//   19,20,29  supported, no request                 supported, no request, no value
//   21, 23    14, 28 ← scaled                       → scaled
//   22, 24    15, 32 ← 1 when value ≠ 0, else 0     → 1 when ≠ 0, else 0
//   25        54 ← value                            → value
//   26        26 ← value                            55 → value
//   27        56 ← value when 1 or 2, else 0        → value when 1 or 2, else 0
//   30, 31    1, 97 ← value                         → value
//   102..107  87..92 ← value                        → value
//   108       74 ← value                            → value
//
// A supported type answers 1 whatever the camera answered (the requests return -1 without a
// device handle, and a failed request is not noticed); a get then reports what the 4-byte value
// held, which starts at 0. Every other type answers 0 and sends nothing. Type 8 refuses values past
// the table (above 255) the same way.
//
// Threads: the caller's; the caller holds ServerLock for client commands.
#pragma once

#include <cstdint>

#include "device/device_record.h"

namespace vidane::device {

// The camera side of the translation: 32-bit property requests. Each returns 1 when the request
// was sent and -1 when there was no device handle to send it to.
class CameraControl {
 public:
  virtual ~CameraControl() = default;
  virtual int GetCameraProperty(std::uint32_t id, std::uint32_t* value) = 0;
  virtual int SetCameraProperty(std::uint32_t id, std::uint32_t value) = 0;
  // The family-11 mode read at open (0, 1 or 2).
  virtual int Family11Mode() const = 0;
};

// `camera` may be null (no open camera: requests go nowhere); `record` is the open camera's
// record, or null.
int SetPropertyByType(CameraControl* camera, const DeviceRecord* record, std::int32_t type,
                      std::uint32_t value);
int GetPropertyByType(CameraControl* camera, const DeviceRecord* record, std::int32_t type,
                      std::uint32_t* value);

}  // namespace vidane::device
