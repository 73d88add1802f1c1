// Results of codec operations: 0 (ICERR_OK) for success, small positive values for successful
// outcomes with a remark, negative values for errors. The values are the well-known ones; the
// first few live with the component layer's status codes.
#pragma once

#include <cstdint>

#include "com/hresult.h"

namespace vidane::vfw {

using com::ICERR_BADFORMAT;
using com::ICERR_ERROR;
using com::ICERR_MEMORY;
using com::ICERR_OK;
using com::ICERR_UNSUPPORTED;

inline constexpr std::int32_t ICERR_INTERNAL = -4;
inline constexpr std::int32_t ICERR_BADFLAGS = -5;
inline constexpr std::int32_t ICERR_BADPARAM = -6;
inline constexpr std::int32_t ICERR_BADSIZE = -7;
inline constexpr std::int32_t ICERR_BADBITDEPTH = -200;
inline constexpr std::int32_t ICERR_BADIMAGESIZE = -201;

}  // namespace vidane::vfw
