#include "com/object.h"

namespace vidane::com {

HRESULT ObjectBase::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IUnknown::kIid) return GetInterface(static_cast<IUnknown*>(&inner_), out);
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG ObjectBase::NonDelegatingRelease() {
  ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    // Guard against a re-entrant release from the destructor.
    refs_.store(1);
    delete this;
  }
  return left;
}

}  // namespace vidane::com
