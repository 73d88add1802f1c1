// The driver's private kernel-streaming sets, with the property and event ids it answers. These
// identifiers and layouts are the wire contract between a camera and the device layer.
#pragma once

#include <cstdint>

#include "com/guid.h"
#include "device/camera_property_set.h"

namespace vidane::drivers {

// The sets are the device layer's identifiers: 32-bit camera properties read and written by id,
// device memory (property 1: bytes at an address), and the camera's events.
using device::kCameraEventSet;
using device::kCameraPropertySet;
using device::kRegisterPropertySet;

// Camera properties with a meaning to the driver itself.
inline constexpr std::uint32_t kPropButtonPressed = 2;  // 1 after a button press
inline constexpr std::uint32_t kPropProductId = 45;     // USB product id, read-only
inline constexpr std::uint32_t kPropVideoButton = 86;   // value of the last video-button event
inline constexpr std::uint32_t kPropPowerFirst = 87;    // first value of the last power event
inline constexpr std::uint32_t kPropPowerSecond = 91;   // second value of the last power event
inline constexpr std::uint32_t kPropVideoSignal = 92;   // value of the last video-signal event

inline constexpr std::uint32_t kRegisterMemoryRead = 1;

// Events of kCameraEventSet.
inline constexpr std::uint32_t kEventButton = 1;
inline constexpr std::uint32_t kEventVideoButton = 4;
inline constexpr std::uint32_t kEventPower = 5;
inline constexpr std::uint32_t kEventVideoSignal = 6;

// Request sizes: a property request carries 8 bytes after the 24-byte identifier; the memory read
// keeps its address in the last 4 of them.
inline constexpr std::uint32_t kPropertyRequestBytes = 32;
inline constexpr std::uint32_t kMemoryAddressOffset = 28;

}  // namespace vidane::drivers
