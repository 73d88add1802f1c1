// The root interface of every component: interface lookup and reference counting.
// Reference counts are atomic; any thread may call these methods.
#pragma once

#include <cstdint>

#include "com/guid.h"
#include "com/hresult.h"

namespace vidane::com {

using ULONG = std::uint32_t;

// Every interface type declares `static constexpr IID kIid`.
template <class T>
constexpr const IID& IidOf() {
  return T::kIid;
}

using IUnknown = ::vidane::IUnknown;

// Typed lookup: `QueryInterfaceAs<IFoo>(unk, &foo)`.
template <class T>
HRESULT QueryInterfaceAs(IUnknown* unk, T** out) {
  return unk->QueryInterface(IidOf<T>(), reinterpret_cast<void**>(out));
}

}  // namespace vidane::com
