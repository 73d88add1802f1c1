#include "dshow/enumerators.h"

namespace vidane::dshow {

ComPtr<IEnumPins> EnumPins::Create(BaseFilter* filter) {
  return ComPtr<IEnumPins>::Adopt(com::MakeObject<EnumPins>(filter, 0, filter->GetPinVersion()));
}

HRESULT EnumPins::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == IEnumPins::kIid) return GetInterface(static_cast<IEnumPins*>(this), out);
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

HRESULT EnumPins::Next(ULONG count, IPin** pins, ULONG* fetched) {
  if (!pins || (count > 1 && !fetched)) return com::E_POINTER;
  if (fetched) *fetched = 0;
  if (version_ != filter_->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG n = 0;
  while (n < count) {
    BasePin* pin = filter_->GetPin(position_);
    if (!pin) break;
    ++position_;
    pins[n] = pin;
    pins[n]->AddRef();
    ++n;
  }
  if (fetched) *fetched = n;
  return n == count ? com::S_OK : com::S_FALSE;
}

HRESULT EnumPins::Skip(ULONG count) {
  if (version_ != filter_->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  const int total = filter_->GetPinCount();
  if (static_cast<long long>(position_) + count > total) {
    position_ = total;
    return com::S_FALSE;
  }
  position_ += static_cast<int>(count);
  return com::S_OK;
}

HRESULT EnumPins::Reset() {
  position_ = 0;
  version_ = filter_->GetPinVersion();
  return com::S_OK;
}

HRESULT EnumPins::Clone(IEnumPins** out) {
  if (!out) return com::E_POINTER;
  *out = com::MakeObject<EnumPins>(filter_, position_, version_);
  return com::S_OK;
}

ComPtr<IEnumMediaTypes> EnumMediaTypes::Create(BasePin* pin) {
  return ComPtr<IEnumMediaTypes>::Adopt(
      com::MakeObject<EnumMediaTypes>(pin, 0, pin->GetMediaTypeVersion()));
}

HRESULT EnumMediaTypes::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == IEnumMediaTypes::kIid) return GetInterface(static_cast<IEnumMediaTypes*>(this), out);
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

HRESULT EnumMediaTypes::Next(ULONG count, MediaType* types, ULONG* fetched) {
  if (!types || (count > 1 && !fetched)) return com::E_POINTER;
  if (fetched) *fetched = 0;
  if (version_ != pin_->GetMediaTypeVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG n = 0;
  while (n < count) {
    MediaType mt;
    if (pin_->GetMediaType(position_, &mt) != com::S_OK) break;
    ++position_;
    types[n++] = std::move(mt);
  }
  if (fetched) *fetched = n;
  return n == count ? com::S_OK : com::S_FALSE;
}

HRESULT EnumMediaTypes::Skip(ULONG count) {
  if (version_ != pin_->GetMediaTypeVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  for (ULONG i = 0; i < count; ++i) {
    MediaType mt;
    if (pin_->GetMediaType(position_, &mt) != com::S_OK) return com::S_FALSE;
    ++position_;
  }
  return com::S_OK;
}

HRESULT EnumMediaTypes::Reset() {
  position_ = 0;
  version_ = pin_->GetMediaTypeVersion();
  return com::S_OK;
}

HRESULT EnumMediaTypes::Clone(IEnumMediaTypes** out) {
  if (!out) return com::E_POINTER;
  *out = com::MakeObject<EnumMediaTypes>(pin_, position_, version_);
  return com::S_OK;
}

}  // namespace vidane::dshow
