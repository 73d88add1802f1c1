// The one creatable class of the video server and its command interface. Shared by the server,
// which implements IVidaneCtrl, and by client processes, which reach it through the transport.
#pragma once

#include <cstdint>

#include "com/guid.h"
#include "com/hresult.h"
#include "com/unknown.h"

namespace vidane::ipc {

inline constexpr com::CLSID CLSID_VidaneCtrl =
    com::GuidLiteral("{A7F20C93-3E5B-4D18-B6C7-0E9D4F82A351}");

// Both methods take an operation number, a variant of it, reserved flags, an input block
// (`plParam`, `lParamSize` bytes, read only) and a second block (`plParam2`, `lParamSize2`
// bytes) that is read and written. A block pointer may be null only with a size of 0. Any thread
// may call.
struct IVidaneCtrl : com::IUnknown {
  static constexpr com::IID kIid = com::GuidLiteral("{C5D17B82-0A4F-4E63-9B2E-7F58A1C3D906}");

  virtual com::HRESULT SendCommand(std::int32_t lCommand, std::int32_t lSubCommand,
                                   std::int32_t lFlags, const std::uint8_t* plParam,
                                   std::int32_t lParamSize, std::uint8_t* plParam2,
                                   std::int32_t lParamSize2) = 0;
  virtual com::HRESULT Query(std::int32_t lCommand, std::int32_t lSubCommand, std::int32_t lFlags,
                             const std::uint8_t* plParam, std::int32_t lParamSize,
                             std::uint8_t* plParam2, std::int32_t lParamSize2) = 0;

 protected:
  ~IVidaneCtrl() = default;
};

}  // namespace vidane::ipc
