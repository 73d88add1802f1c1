// The product tables: a camera's USB product id gives its family code, the small integer by which
// the device layer, the stills code and the recording code choose what a camera can do. Ids the
// tables do not hold give family 0 (unknown, or not one of our cameras).
//
// The product table covers every camera model; the legacy table holds the models that were also
// sold with a Video for Windows driver, for cameras found on a legacy system without a property
// set (device/legacy_driver.h). Both are constant; any thread may read them.
#pragma once

#include <cstdint>
#include <span>

namespace vidane::device {

// Family codes with a meaning inside the device layer.
namespace family {
inline constexpr std::int32_t kUnknown = 0;
// The family-11 mode byte is read at open.
inline constexpr std::int32_t kModeByte = 11;
// The camera has the audio monitor path.
inline constexpr std::int32_t kAudioMonitor = 14;
}  // namespace family

// One row: the product ids first..last (inclusive; equal for a single id) and their family.
struct ProductRow {
  std::uint16_t first;
  std::uint16_t last;
  std::int32_t family;
};

std::span<const ProductRow> ProductTable();
std::span<const ProductRow> LegacyProductTable();

// The family of a product id; 0 when the table does not hold it.
std::int32_t FamilyForProductId(std::uint16_t product_id);
std::int32_t LegacyFamilyForProductId(std::uint16_t product_id);

}  // namespace vidane::device
