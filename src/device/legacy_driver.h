// The Video for Windows driver entry of a legacy system: the driver's registry key names the
// camera's USB ids in its "DeviceName" value ("...VID_7E5A&PID_0C0B..."), which gives the family
// of a camera that has no property set to ask. Only read; a missing entry is family 0.
// Any thread (the store is thread-safe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vidane::platform {
class RegistryStore;
}

namespace vidane::device {

// Below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kLegacyDriverKeyPath =
    "System\\CurrentControlSet\\control\\MediaResources\\msvideo\\MSVideo.ZVFW\\Device0";
inline constexpr std::string_view kLegacyDeviceNameValue = "DeviceName";
// The longest "DeviceName" read, terminator included.
inline constexpr std::size_t kLegacyDeviceNameBytes = 1024;
// The driver's own library on a legacy system, loaded by name when the camera's settings dialog
// is asked for, and the entry that takes its private messages:
//   std::intptr_t DriverProc(std::uintptr_t driver_id, std::uintptr_t driver,
//                            std::uint32_t message, std::intptr_t param1, std::intptr_t param2);
inline constexpr char kLegacyDriverLibrary[] = "libzvfw.so";
inline constexpr char kLegacyDriverEntry[] = "DriverProc";
using LegacyDriverProc = std::intptr_t (*)(std::uintptr_t driver_id, std::uintptr_t driver,
                                           std::uint32_t message, std::intptr_t param1,
                                           std::intptr_t param2);
// The private message that shows the driver's dialog; param1 is the owner window.
inline constexpr std::uint32_t kLegacyDialogMessage = 0x6002;

// What precedes the product id in the value (case-sensitive).
inline constexpr std::string_view kLegacyProductPrefix = "VID_7E5A&PID_";

// The family named by a "DeviceName" text: the four characters after the prefix, read as a
// hexadecimal number up to the first character that is not a hex digit, looked up in the legacy
// product table. 0 without the prefix, and unless at least five characters follow it.
std::int32_t LegacyFamilyFromDeviceName(std::string_view device_name);

// The family from the driver's registry entry; 0 when `store` is null or the key or value
// cannot be read.
std::int32_t LegacyFamilyFromRegistry(platform::RegistryStore* store);

}  // namespace vidane::device
