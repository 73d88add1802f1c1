// The driver's private kernel-streaming sets, with the property and event ids it answers. These
// identifiers and layouts are the wire contract between a camera and the device layer.
#pragma once

#include <cstdint>

#include "com/guid.h"

namespace vidane::drivers {

// 32-bit camera properties, read and written by id.
inline constexpr com::Guid kCameraPropertySet =
    com::GuidLiteral("{E41B7C25-90D3-4F6A-B8E2-53C0A9D61F47}");
// Property 1: bytes of device memory at an address.
inline constexpr com::Guid kRegisterPropertySet =
    com::GuidLiteral("{1E9C4A72-B83D-4F05-A61B-D2047E9C8B35}");
// The camera's events, signalled through event handles.
inline constexpr com::Guid kCameraEventSet =
    com::GuidLiteral("{1E9C4A73-B83D-4F05-A61B-D2047E9C8B35}");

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
