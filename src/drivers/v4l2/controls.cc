/*
 * Translates camera properties into V4L2 controls and back. A request finds its row in kTable,
 * asks the camera for the control's range, and converts the value by the row's scale. Set also
 * records what a scaled value became on the camera, and Get uses that record to return the value
 * as set. The lock covers only these records, not the ioctls.
 */
#include "drivers/v4l2/controls.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cmath>

namespace vidane::drivers::v4l2 {
namespace {

constexpr std::uint32_t kScaleLow = 1;
constexpr std::uint32_t kScaleHigh = 10000;
// Exposure time: the camera counts 100 µs units, the property the N of 1/N s.
constexpr double kExposureUnitsPerSecond = 10000.0;

// Get and Set both work from these rows, and the search stops at the first match, so a property id
// must appear only once.
constexpr ControlMapping kTable[] = {
    {8, V4L2_CID_BRIGHTNESS, ControlScale::kScaled, "brightness"},
    {10, V4L2_CID_CONTRAST, ControlScale::kScaled, "contrast"},
    {11, V4L2_CID_SATURATION, ControlScale::kScaled, "saturation"},
    {14, V4L2_CID_HUE, ControlScale::kScaled, "hue"},
    {28, V4L2_CID_SHARPNESS, ControlScale::kScaled, "sharpness"},
    {29, V4L2_CID_GAMMA, ControlScale::kScaled, "gamma"},
    {15, V4L2_CID_AUTO_WHITE_BALANCE, ControlScale::kFlag, "white balance, automatic"},
    {18, V4L2_CID_WHITE_BALANCE_TEMPERATURE, ControlScale::kPlain, "white balance temperature"},
    {54, V4L2_CID_GAIN, ControlScale::kPlain, "gain"},
    {1, V4L2_CID_BACKLIGHT_COMPENSATION, ControlScale::kPlain, "backlight compensation"},
    {56, V4L2_CID_POWER_LINE_FREQUENCY, ControlScale::kPlain, "power line frequency"},
    {23, V4L2_CID_EXPOSURE_ABSOLUTE, ControlScale::kShutter, "exposure time"},
    {32, V4L2_CID_EXPOSURE_AUTO, ControlScale::kAutoExposure, "automatic exposure"},
};

std::int32_t ToControl(ControlScale scale, const v4l2_queryctrl& q, std::uint32_t value) {
  switch (scale) {
    case ControlScale::kScaled: {
      const double v = std::clamp(value, kScaleLow, kScaleHigh);
      const double span = double(q.maximum) - double(q.minimum);
      // With a range of 0..255, 5000 becomes 4999 * 255 / 9999 = 127.49, so 127. 1 gives the
      // minimum and 10000 the maximum; 0 is clamped to 1 first.
      return static_cast<std::int32_t>(
          std::lround(q.minimum + (v - kScaleLow) * span / (kScaleHigh - kScaleLow)));
    }
    case ControlScale::kFlag:
      return value != 0 ? 1 : 0;
    case ControlScale::kShutter:
      // 50, for 1/50 s, gives 10000 / 50 = 200 units, or 20 ms. 0 cannot be divided by and selects
      // the longest exposure.
      return value == 0 ? q.maximum
                        : static_cast<std::int32_t>(std::lround(kExposureUnitsPerSecond / value));
    case ControlScale::kAutoExposure:
      return value != 0 ? V4L2_EXPOSURE_APERTURE_PRIORITY : V4L2_EXPOSURE_MANUAL;
    case ControlScale::kPlain:
      break;
  }
  return static_cast<std::int32_t>(value);
}

std::uint32_t FromControl(ControlScale scale, const v4l2_queryctrl& q, std::int32_t value) {
  switch (scale) {
    case ControlScale::kScaled: {
      const double span = double(q.maximum) - double(q.minimum);
      // A control with a single possible value has no span to divide by.
      if (span <= 0) return kScaleLow;
      // 127 in 0..255 gives 1 + 127 * 9999 / 255 = 4981, not the 5000 that may have set it, hence
      // the remembered values.
      return static_cast<std::uint32_t>(
          std::lround(kScaleLow + (value - q.minimum) * (kScaleHigh - kScaleLow) / span));
    }
    case ControlScale::kFlag:
      return value != 0 ? 1 : 0;
    case ControlScale::kShutter:
      return value <= 0 ? 0
                        : static_cast<std::uint32_t>(std::lround(kExposureUnitsPerSecond / value));
    case ControlScale::kAutoExposure:
      // Every mode but manual reads as automatic, not just the aperture priority that ToControl
      // writes.
      return value == V4L2_EXPOSURE_MANUAL ? 0 : 1;
    case ControlScale::kPlain:
      break;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::span<const ControlMapping> ControlTable() { return kTable; }

std::optional<ControlMapping> FindControlMapping(std::uint32_t property) {
  for (const ControlMapping& m : kTable) {
    if (m.property == property) return m;
  }
  return std::nullopt;
}

com::HRESULT CameraControls::Get(std::uint32_t property, std::uint32_t* value) {
  std::optional<ControlMapping> m = FindControlMapping(property);
  if (!m) return com::E_PROP_ID_UNSUPPORTED;
  v4l2_queryctrl q{};
  q.id = m->control;
  if (file_.Ioctl(VIDIOC_QUERYCTRL, &q) != 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED)) {
    return com::E_PROP_ID_UNSUPPORTED;
  }
  v4l2_control c{};
  c.id = m->control;
  if (file_.Ioctl(VIDIOC_G_CTRL, &c) != 0) return com::E_FAIL;
  platform::LockHolder h(lock_);
  auto it = remembered_.find(property);
  // A different camera value means the control has moved since the set, so the record is passed
  // over and the current value converted.
  if (it != remembered_.end() && it->second.control_value == c.value) {
    *value = it->second.property_value;
  } else {
    *value = FromControl(m->scale, q, c.value);
  }
  return com::S_OK;
}

com::HRESULT CameraControls::Set(std::uint32_t property, std::uint32_t value) {
  std::optional<ControlMapping> m = FindControlMapping(property);
  if (!m) return com::E_PROP_ID_UNSUPPORTED;
  v4l2_queryctrl q{};
  q.id = m->control;
  if (file_.Ioctl(VIDIOC_QUERYCTRL, &q) != 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED)) {
    return com::E_PROP_ID_UNSUPPORTED;
  }
  if (m->scale == ControlScale::kShutter) {
    // A chosen exposure time holds only with the automatic exposure off.
    v4l2_control manual{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL};
    // The result is ignored, so a camera that refuses this can still be given the exposure time.
    file_.Ioctl(VIDIOC_S_CTRL, &manual);
  }
  v4l2_control c{};
  c.id = m->control;
  c.value = std::clamp(ToControl(m->scale, q, value), q.minimum, q.maximum);
  // Steps count from the minimum, rounding down: 4567 with minimum 2800 and step 10 gives 2800 +
  // 1767 / 10 * 10 = 4560.
  if (q.step > 1) c.value = q.minimum + (c.value - q.minimum) / q.step * q.step;
  if (file_.Ioctl(VIDIOC_S_CTRL, &c) != 0) return com::E_FAIL;
  v4l2_control now{};
  now.id = m->control;
  // The camera may settle on another value than the one sent; if it cannot be read back, the one
  // sent is recorded.
  if (file_.Ioctl(VIDIOC_G_CTRL, &now) != 0) now.value = c.value;
  // A 1..10000 value falls between the steps of a short range; the value set is what reads back
  // while the camera keeps the step it gave.
  if (m->scale == ControlScale::kScaled) {
    platform::LockHolder h(lock_);
    remembered_[property] = {std::clamp(value, kScaleLow, kScaleHigh), now.value};
  }
  return com::S_OK;
}

}  // namespace vidane::drivers::v4l2
