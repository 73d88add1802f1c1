// StillProcessor: an outside picture post-processing component that a still is handed to when the
// client asks for it. It is reached by class id through the component layer; when no such class
// is registered the still is simply not handed off.
//
// Threads: the server creates, calls and releases one object on the thread that took the still,
// inside the multithreaded apartment it joins for that call.
#pragma once

#include <cstdint>

#include "com/guid.h"
#include "com/hresult.h"
#include "com/unknown.h"

namespace vidane::runtime {

inline constexpr com::CLSID kStillProcessorClsid =
    com::GuidLiteral("{5E2D8F41-96B3-4C7E-A0F9-7A35D1E6B820}");

struct IStillProcessor : com::IUnknown {
  static constexpr com::IID kIid = com::GuidLiteral("{3B8E5D17-F06C-4A29-87D5-B12C6E90F4A8}");

  // Four entries the server never calls; they keep ProcessStill at the eighth place of the table.
  virtual com::HRESULT Reserved4() = 0;
  virtual com::HRESULT Reserved5() = 0;
  virtual com::HRESULT Reserved6() = 0;
  virtual com::HRESULT Reserved7() = 0;
  // The picture: the camera's family code, its family-11 mode, the 24-bit bottom-up pixel rows
  // and their width and height. The server ignores the result.
  virtual com::HRESULT ProcessStill(std::int32_t family, std::int32_t family11_mode,
                                    std::uint8_t* pixels, std::int32_t width,
                                    std::int32_t height) = 0;

 protected:
  ~IStillProcessor() = default;
};

}  // namespace vidane::runtime
