// The camera driver's private kernel-streaming sets: the identifiers both the device layer and the
// camera drivers use. In the property set, property 45 reports the camera's USB product id in the
// low 16 bits of a 32-bit value; the other properties are the camera controls of the device layer.
#pragma once

#include <cstdint>

#include "com/guid.h"

namespace vidane::device {

inline constexpr com::Guid kCameraPropertySet =
    com::GuidLiteral("{E41B7C25-90D3-4F6A-B8E2-53C0A9D61F47}");

// Device memory, read by address (property 1).
inline constexpr com::Guid kRegisterPropertySet =
    com::GuidLiteral("{1E9C4A72-B83D-4F05-A61B-D2047E9C8B35}");
// The camera's events, signalled through event handles.
inline constexpr com::Guid kCameraEventSet =
    com::GuidLiteral("{1E9C4A73-B83D-4F05-A61B-D2047E9C8B35}");

inline constexpr std::uint32_t kPropertyProductId = 45;

// Instance data passed with the product-id read; the driver does not look at its content.
inline constexpr std::uint32_t kProductIdInstanceBytes = 400;

}  // namespace vidane::device
