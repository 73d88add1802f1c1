// Requests of the camera property set, served the same way by every camera driver: each property
// is one 32-bit value in the caller's block. The block's size is checked before the camera is
// asked (reading some properties changes them, such as the button's latch); a read answers the
// value and its size, a write takes the value from the block.
//
// `block` must not be null: the callers refuse a null block with E_POINTER first. `read(id,
// &value)` and `write(id, value)` are the camera's own and give its HRESULT.
#pragma once

#include <cstdint>
#include <cstring>

#include "com/hresult.h"
#include "dshow/ks_interfaces.h"

namespace vidane::drivers {

template <class Read>
com::HRESULT AnswerCameraProperty(std::uint32_t id, void* block, std::uint32_t size,
                                  std::uint32_t* returned, Read&& read) {
  std::uint32_t value = 0;
  if (size < sizeof value) return com::E_INVALIDARG;
  if (const com::HRESULT hr = read(id, &value); com::Failed(hr)) return hr;
  std::memcpy(block, &value, sizeof value);
  if (returned) *returned = sizeof value;
  return com::S_OK;
}

template <class Write>
com::HRESULT TakeCameraProperty(std::uint32_t id, const void* block, std::uint32_t size,
                                Write&& write) {
  std::uint32_t value = 0;
  if (size < sizeof value) return com::E_INVALIDARG;
  std::memcpy(&value, block, sizeof value);
  return write(id, value);
}

// A kernel-streaming property request (KSPROPERTY_TYPE_GET or _SET) of the set.
template <class Read, class Write>
com::HRESULT ServeCameraProperty(std::uint32_t flags, std::uint32_t id, void* block,
                                 std::uint32_t size, std::uint32_t* returned, Read&& read,
                                 Write&& write) {
  if (size < sizeof(std::uint32_t)) return com::E_INVALIDARG;
  if (flags == dshow::KSPROPERTY_TYPE_GET)
    return AnswerCameraProperty(id, block, size, returned, read);
  if (flags == dshow::KSPROPERTY_TYPE_SET) return TakeCameraProperty(id, block, size, write);
  return com::E_INVALIDARG;
}

}  // namespace vidane::drivers
