/*
 * Supplies an enumerator that is permanently at its end, so Skip, Reset and Clone need no
 * position. It is created without an outer unknown, so its IUnknown calls act on its own count.
 */
#include "com/connection_point.h"

#include "com/object.h"

namespace vidane::com {

namespace {

class EmptyConnectionPointEnum final : public IEnumConnectionPoints, public ObjectBase {
 public:
  VIDANE_COM_DELEGATE_UNKNOWN

  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IEnumConnectionPoints::kIid) {
      return GetInterface(static_cast<IEnumConnectionPoints*>(this), out);
    }
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }

  HRESULT Next(ULONG count, IConnectionPoint** items, ULONG* fetched) override {
    if (count > 0 && !items) return E_POINTER;
    // A count of 0 with a null `fetched` is refused too; a count of 1 may omit it and gets
    // S_FALSE.
    if (count != 1 && !fetched) return E_INVALIDARG;
    if (fetched) *fetched = 0;
    return count == 0 ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override { return count == 0 ? S_OK : S_FALSE; }
  HRESULT Reset() override { return S_OK; }
  HRESULT Clone(IEnumConnectionPoints** out) override {
    return CreateEmptyConnectionPointEnum(out);
  }
};

}  // namespace

HRESULT CreateEmptyConnectionPointEnum(IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  *out = MakeObject<EmptyConnectionPointEnum>();
  return S_OK;
}

}  // namespace vidane::com
