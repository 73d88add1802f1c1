/*
 * Checks the product table, the smaller legacy table and the ways a family is found from a legacy
 * device name. The table tests compare row counts, id ranges and families with fixed expectations,
 * then look ids up through both lookup functions. The driver tests parse names directly and then
 * through a registry entry, where a missing store, key or value gives family 0, the same answer as
 * an unknown id.
 */
#include "device/product_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "device/legacy_driver.h"
#include "platform/registry_store.h"
#include "platform/temp_dir.h"

namespace vidane::device {
namespace {

// Both ends belong to the row, so a row whose first and last are equal has size 1. The result
// means nothing when last is below first, so the first test asserts that order before calling
// this.
std::size_t Size(const ProductRow& row) { return row.last - row.first + 1u; }

TEST(ProductTableTest, HasTheModelLinesAndFamilies) {
  std::map<std::int32_t, std::vector<std::size_t>> by_family;  // family -> row sizes
  for (const ProductRow& row : ProductTable()) {
    ASSERT_LE(row.first, row.last);
    by_family[row.family].push_back(Size(row));
  }
  EXPECT_EQ(ProductTable().size(), 26u);
  // Sizes are listed in table order, so swapping rows of different size within a family fails too.
  // Family 7 has two single ids, two ranges of 8 and one of 16: 34 ids in five rows.
  const std::map<std::int32_t, std::vector<std::size_t>> expected = {
      {4, {1}},        {6, {1}},  {7, {1, 1, 8, 8, 16}},
      {8, {1}},        {9, {1}},  {10, {1}},
      {11, {1, 1, 1}}, {13, {1}}, {14, {1}},
      {15, {1, 1}},    {16, {1}}, {17, {1, 1}},
      {18, {1}},       {19, {2}}, {20, {1}},
      {21, {1, 1}},    {24, {1}}};
  EXPECT_EQ(by_family, expected);
}

TEST(ProductTableTest, IdsAreUniqueAcrossRows) {
  std::map<std::uint32_t, std::int32_t> seen;
  for (const ProductRow& row : ProductTable()) {
    for (std::uint32_t id = row.first; id <= row.last; ++id) {
      // emplace reports false for an id already present, so overlapping ranges fail even when both
      // rows have the same family.
      EXPECT_TRUE(seen.emplace(id, row.family).second) << std::hex << id;
    }
  }
}

TEST(ProductTableTest, LegacyTableIsASubsetWithTheSameFamilies) {
  std::map<std::int32_t, int> per_family;
  for (const ProductRow& row : LegacyProductTable()) {
    EXPECT_EQ(row.first, row.last);
    // The lookup goes to the full table, so a legacy id that is absent there or has another family
    // fails here.
    EXPECT_EQ(FamilyForProductId(row.first), row.family) << std::hex << row.first;
    ++per_family[row.family];
  }
  EXPECT_EQ(LegacyProductTable().size(), 13u);
  const std::map<std::int32_t, int> expected = {{4, 1},  {6, 1},  {7, 2},  {8, 1},  {9, 1},
                                                {10, 1}, {11, 3}, {13, 1}, {20, 1}, {21, 1}};
  EXPECT_EQ(per_family, expected);
}

TEST(ProductTableTest, LooksUpSingleIdsAndRangeEnds) {
  for (const ProductRow& row : ProductTable()) {
    EXPECT_EQ(FamilyForProductId(row.first), row.family);
    EXPECT_EQ(FamilyForProductId(row.last), row.family);
  }
  EXPECT_EQ(FamilyForProductId(0x0000), 0);
  EXPECT_EQ(FamilyForProductId(0xFFFF), 0);
  // A model without a Video for Windows driver is unknown to the legacy table.
  EXPECT_EQ(FamilyForProductId(0x0C0E), family::kAudioMonitor);
  EXPECT_EQ(LegacyFamilyForProductId(0x0C0E), 0);
}

TEST(LegacyDriverTest, ReadsTheProductIdAfterThePrefix) {
  struct Case {
    std::string device_name;
    std::int32_t family;
  };
  const std::vector<Case> cases = {
      {"USB\\VID_7E5A&PID_0C0B&MI_00", 11},
      {"VID_7E5A&PID_0c1bX", 11},      // hex digits in either case
      {"VID_7E5A&PID_0C0B&", 11},      // five characters after the prefix suffice
      {"VID_7E5A&PID_0C0B", 0},        // exactly four do not
      {"vid_7e5a&pid_0C0B&MI_00", 0},  // the prefix is case-sensitive
      {"VID_1234&PID_0C0B&MI_00", 0},  // another vendor
      {"VID_7E5A&PID_0C0E&MI_00", 0},  // not in the legacy table
      {"VID_7E5A&PID_C0G7&MI_00", 0},  // stops at G: 0xC0
      {"VID_7E5A&PID_&&&&&&", 0},      // no digits at all
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LegacyFamilyFromDeviceName(c.device_name), c.family) << c.device_name;
  }
}

TEST(LegacyDriverTest, ReadsTheDriverEntryFromTheRegistry) {
  platform::testing::TempDir dir;
  auto store = platform::RegistryStore::Open(dir / "registry.db");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(LegacyFamilyFromRegistry(nullptr), 0);
  EXPECT_EQ(LegacyFamilyFromRegistry(store->get()), 0);  // no key

  auto key = (*store)->CreateKey(platform::RegistryRoot::kLocalMachine, kLegacyDriverKeyPath);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(LegacyFamilyFromRegistry(store->get()), 0);  // no value
  ASSERT_TRUE(
      (*store)->SetString(key->key, kLegacyDeviceNameValue, "USB\\VID_7E5A&PID_0C15&MI_00").ok());
  EXPECT_EQ(LegacyFamilyFromRegistry(store->get()), 21);

  // A value longer than the read buffer is not read at all.
  std::string too_long(kLegacyDeviceNameBytes, 'x');
  // The value starts with a name that would give family 21 and exceeds kLegacyDeviceNameBytes by
  // the 18 characters of that start. A read that cut it to fit would still find 21, so the 0 below
  // shows that nothing is parsed.
  ASSERT_TRUE(
      (*store)->SetString(key->key, kLegacyDeviceNameValue, "VID_7E5A&PID_0C15&" + too_long).ok());
  EXPECT_EQ(LegacyFamilyFromRegistry(store->get()), 0);
}

}  // namespace
}  // namespace vidane::device
