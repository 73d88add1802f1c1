// The camera's V4L2 controls as properties of the camera property set, both ways, through one
// table (the README's "Real webcams" section lists it):
//
//   property  V4L2 control                      value on the property side
//   8         brightness                        1..10000 over the control's range
//   10        contrast                          1..10000 over the control's range
//   11        saturation                        1..10000 over the control's range
//   14        hue                               1..10000 over the control's range
//   28        sharpness                         1..10000 over the control's range
//   29        gamma                             1..10000 over the control's range
//   15        white balance, automatic          0 or 1
//   18        white balance temperature         kelvin, as the camera has it
//   54        gain                              as the camera has it
//   1         backlight compensation            as the camera has it
//   56        power line frequency              0 off, 1 50 Hz, 2 60 Hz
//   23        exposure time                     N for 1/N s (the camera keeps 100 µs units)
//   32        automatic exposure                1 automatic (aperture priority), 0 manual
//
// Other properties, and controls the camera does not have, are refused (E_PROP_ID_UNSUPPORTED).
// A value out of the control's range is brought into it; a 1..10000 value read back after a set
// reads as it was set while the camera keeps the value the set gave it.
// Threads: any thread; the remembered values have a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "com/hresult.h"
#include "drivers/v4l2/device_access.h"
#include "platform/lock.h"

namespace vidane::drivers::v4l2 {

enum class ControlScale { kScaled, kPlain, kFlag, kShutter, kAutoExposure };

struct ControlMapping {
  std::uint32_t property;
  std::uint32_t control;  // V4L2 control id
  ControlScale scale;
  const char* name;
};

std::span<const ControlMapping> ControlTable();
std::optional<ControlMapping> FindControlMapping(std::uint32_t property);

class CameraControls {
 public:
  explicit CameraControls(DeviceFile& file) : file_(file) {}

  com::HRESULT Get(std::uint32_t property, std::uint32_t* value) EXCLUDES(lock_);
  com::HRESULT Set(std::uint32_t property, std::uint32_t value) EXCLUDES(lock_);

 private:
  DeviceFile& file_;
  platform::Lock lock_;
  struct Remembered {
    std::uint32_t property_value;
    std::int32_t control_value;
  };
  std::map<std::uint32_t, Remembered> remembered_ GUARDED_BY(lock_);
};

}  // namespace vidane::drivers::v4l2
