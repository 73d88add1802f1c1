// Persistence and settings interfaces: byte streams (IStream, IPersistStream), named property bags
// (IPropertyBag, IPersistPropertyBag) and property pages (ISpecifyPropertyPages).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dshow/filter_interfaces.h"

namespace vidane::dshow {

struct IStream : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{0000000C-0000-0000-C000-000000000046}");
  virtual HRESULT Read(void* data, ULONG size, ULONG* read) = 0;
  virtual HRESULT Write(const void* data, ULONG size, ULONG* written) = 0;
};

struct IPersistStream : IPersist {
  static constexpr IID kIid = com::GuidLiteral("{00000109-0000-0000-C000-000000000046}");
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* stream) = 0;
  virtual HRESULT Save(IStream* stream, bool clear_dirty) = 0;
  virtual HRESULT GetSizeMax(std::uint64_t* size) = 0;
};

// One value in a property bag: nothing, text, a 32-bit number or bytes.
using PropertyValue =
    std::variant<std::monostate, std::string, std::int32_t, std::vector<std::uint8_t>>;

struct IPropertyBag : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{55272A00-42CB-11CE-8135-00AA004BB851}");
  // E_INVALIDARG when the bag has no such value.
  virtual HRESULT Read(std::string_view name, PropertyValue* value) = 0;
  virtual HRESULT Write(std::string_view name, const PropertyValue& value) = 0;
};

struct IPersistPropertyBag : IPersist {
  static constexpr IID kIid = com::GuidLiteral("{37D84F60-42CB-11CE-8135-00AA004BB851}");
  virtual HRESULT InitNew() = 0;
  virtual HRESULT Load(IPropertyBag* bag) = 0;
  virtual HRESULT Save(IPropertyBag* bag, bool clear_dirty, bool save_all) = 0;
};

struct ISpecifyPropertyPages : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{B196B28B-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT GetPages(std::vector<CLSID>* pages) = 0;
};

}  // namespace vidane::dshow
