// Enumerators: the pins of a filter and the media types of a pin (both live, reporting
// VFW_E_ENUM_OUT_OF_SYNC when the filter's pins or the pin's types changed since the enumerator
// was made or reset), and a snapshot enumerator of a fixed list of interfaces (the filters of a
// graph, the monikers of a device category).
// Threads: an enumerator is used by one thread at a time.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "com/object.h"
#include "dshow/base_filter.h"
#include "dshow/base_pin.h"
#include "dshow/filter_interfaces.h"

namespace vidane::dshow {

class EnumPins final : public IEnumPins, public com::ObjectBase {
 public:
  static ComPtr<IEnumPins> Create(BaseFilter* filter);
  EnumPins(BaseFilter* filter, int position, int version)
      : filter_(filter),
        holder_(static_cast<IBaseFilter*>(filter)),
        position_(position),
        version_(version) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;
  HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumPins** out) override;

 private:
  ~EnumPins() override = default;
  BaseFilter* const filter_;
  ComPtr<IBaseFilter> holder_;
  int position_;
  int version_;
};

class EnumMediaTypes final : public IEnumMediaTypes, public com::ObjectBase {
 public:
  static ComPtr<IEnumMediaTypes> Create(BasePin* pin);
  EnumMediaTypes(BasePin* pin, int position, int version)
      : pin_(pin), holder_(static_cast<IPin*>(pin)), position_(position), version_(version) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;
  HRESULT Next(ULONG count, MediaType* types, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumMediaTypes** out) override;

 private:
  ~EnumMediaTypes() override = default;
  BasePin* const pin_;
  ComPtr<IPin> holder_;
  int position_;
  int version_;
};

// Enumerates a fixed list. IEnum is the enumerator interface, Item the interface it yields.
template <class IEnum, class Item>
class SnapshotEnumerator final : public IEnum, public com::ObjectBase {
 public:
  static ComPtr<IEnum> Create(std::vector<ComPtr<Item>> items, std::size_t position = 0) {
    return ComPtr<IEnum>::Adopt(com::MakeObject<SnapshotEnumerator>(std::move(items), position));
  }
  SnapshotEnumerator(std::vector<ComPtr<Item>> items, std::size_t position)
      : items_(std::move(items)), position_(position) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (!out) return com::E_POINTER;
    if (iid == IEnum::kIid) return GetInterface(static_cast<IEnum*>(this), out);
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }
  HRESULT Next(ULONG count, Item** out, ULONG* fetched) override {
    if (!out || (count > 1 && !fetched)) return com::E_POINTER;
    ULONG n = 0;
    while (n < count && position_ < items_.size()) {
      out[n] = items_[position_++].Get();
      out[n]->AddRef();
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? com::S_OK : com::S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    std::size_t left = items_.size() - position_;
    if (count > left) {
      position_ = items_.size();
      return com::S_FALSE;
    }
    position_ += count;
    return com::S_OK;
  }
  HRESULT Reset() override {
    position_ = 0;
    return com::S_OK;
  }
  HRESULT Clone(IEnum** out) override {
    if (!out) return com::E_POINTER;
    *out = Create(items_, position_).Detach();
    return com::S_OK;
  }

 private:
  ~SnapshotEnumerator() override = default;
  std::vector<ComPtr<Item>> items_;
  std::size_t position_;
};

}  // namespace vidane::dshow
