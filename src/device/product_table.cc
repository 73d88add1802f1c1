#include "device/product_table.h"

#include <array>

namespace vidane::device {

namespace {

constexpr ProductRow Single(std::uint16_t id, std::int32_t family) { return {id, id, family}; }

// Single ids for the individual models, ranges for the model lines that took a block of ids.
constexpr std::array<ProductRow, 26> kProducts = {{
    Single(0x0C04, 4),   Single(0x0C06, 6),    Single(0x0C07, 7),   Single(0x0C17, 7),
    {0x0D00, 0x0D07, 7}, {0x0D10, 0x0D17, 7},  {0x0E00, 0x0E0F, 7}, Single(0x0C08, 8),
    Single(0x0C09, 9),   Single(0x0C0A, 10),   Single(0x0C0B, 11),  Single(0x0C1B, 11),
    Single(0x0C2B, 11),  Single(0x0C0D, 13),   Single(0x0C0E, 14),  Single(0x0C0F, 15),
    Single(0x0C1F, 15),  Single(0x0C10, 16),   Single(0x0C11, 17),  Single(0x0C21, 17),
    Single(0x0C12, 18),  {0x0F00, 0x0F01, 19}, Single(0x0C14, 20),  Single(0x0C15, 21),
    Single(0x0C25, 21),  Single(0x0C18, 24),
}};

// The models that also had a Video for Windows driver, with the same families as above.
constexpr std::array<ProductRow, 13> kLegacyProducts = {{
    Single(0x0C0B, 11),
    Single(0x0C1B, 11),
    Single(0x0C2B, 11),
    Single(0x0C07, 7),
    Single(0x0C17, 7),
    Single(0x0C04, 4),
    Single(0x0C06, 6),
    Single(0x0C08, 8),
    Single(0x0C09, 9),
    Single(0x0C0A, 10),
    Single(0x0C0D, 13),
    Single(0x0C14, 20),
    Single(0x0C15, 21),
}};

std::int32_t Lookup(std::span<const ProductRow> table, std::uint16_t product_id) {
  for (const ProductRow& row : table) {
    if (product_id >= row.first && product_id <= row.last) return row.family;
  }
  return family::kUnknown;
}

}  // namespace

std::span<const ProductRow> ProductTable() { return kProducts; }
std::span<const ProductRow> LegacyProductTable() { return kLegacyProducts; }

std::int32_t FamilyForProductId(std::uint16_t product_id) { return Lookup(kProducts, product_id); }

std::int32_t LegacyFamilyForProductId(std::uint16_t product_id) {
  return Lookup(kLegacyProducts, product_id);
}

}  // namespace vidane::device
