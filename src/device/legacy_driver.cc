/*
 * Finds the camera family by reading the device name from the registry, cutting the product id out
 * of that text and looking it up in the legacy table.
 */
#include "device/legacy_driver.h"

#include <charconv>

#include "device/product_table.h"
#include "platform/registry_store.h"

namespace vidane::device {

std::int32_t LegacyFamilyFromDeviceName(std::string_view device_name) {
  const std::size_t at = device_name.find(kLegacyProductPrefix);
  if (at == std::string_view::npos) return family::kUnknown;
  const std::string_view tail = device_name.substr(at);
  constexpr std::size_t kDigits = 4;
  // The prefix has 13 characters, so the tail must have at least 18: a text that ends right after
  // the four digits is refused.
  if (tail.size() <= kLegacyProductPrefix.size() + kDigits) return family::kUnknown;
  // Up to the first character that is not a hex digit; none at all reads as 0.
  const std::string_view digits = tail.substr(kLegacyProductPrefix.size(), kDigits);
  // "0C0B" parses to 0x0C0B, which is family 11; "0Cxx" stops at 0x0C, which no row holds, so it
  // gives unknown.
  std::uint32_t id = 0;
  (void)std::from_chars(digits.data(), digits.data() + digits.size(), id, 16);
  return LegacyFamilyForProductId(static_cast<std::uint16_t>(id & 0xFFFF));
}

std::int32_t LegacyFamilyFromRegistry(platform::RegistryStore* store) {
  if (!store) return family::kUnknown;
  auto key = store->OpenKey(platform::RegistryRoot::kLocalMachine, kLegacyDriverKeyPath);
  if (!key.ok()) return family::kUnknown;
  auto name = store->GetString(*key, kLegacyDeviceNameValue, kLegacyDeviceNameBytes);
  if (!name.ok()) return family::kUnknown;
  return LegacyFamilyFromDeviceName(*name);
}

}  // namespace vidane::device
