#include "device/ks_value_table.h"

namespace vidane::device {

std::uint32_t ControlValueIndex(std::uint32_t driver_value) {
  switch (driver_value) {
    case 33:
      return 255;
    case 40:
      return 210;
    case 50:
      return 189;
    case 60:
      return 168;
    case 100:
      return 147;
    case 250:
      return 105;
    case 500:
      return 84;
    case 1000:
      return 63;
    case 2500:
      return 42;
    case 5000:
      return 21;
    case 10000:
      return 0;
    default:
      return 126;
  }
}

std::uint32_t ScaleToCamera(std::uint32_t value) {
  // The factor and the order of the products are part of the contract: they decide the rounding.
  const double scaled = static_cast<double>(value) * 0.00392156862745098 * 10000;
  if (scaled >= 4294967295.0) return UINT32_MAX;
  auto raw = static_cast<std::uint32_t>(scaled);
  if (raw < 10000) ++raw;
  return raw;
}

std::uint32_t ScaleFromCamera(std::uint32_t raw) {
  return static_cast<std::uint32_t>(static_cast<double>(raw) * 0.0001 * 255);
}

}  // namespace vidane::device
