// Device enumeration: a moniker names one device and binds to its filter (BindToObject) or its
// property bag (BindToStorage, with "FriendlyName" and, where known, "DetailDevicePath");
// ICreateDevEnum lists the monikers of a device category; IDeviceProvider is what a device layer
// implements to feed the system device enumerator (dshow/device_enum.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dshow/filter_interfaces.h"

namespace vidane::dshow {

struct IMoniker : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{0000000F-0000-0000-C000-000000000046}");
  virtual HRESULT BindToObject(const IID& iid, void** out) = 0;
  virtual HRESULT BindToStorage(const IID& iid, void** out) = 0;  // IPropertyBag
  virtual HRESULT GetDisplayName(std::string* name) = 0;
};

struct IEnumMoniker : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{00000102-0000-0000-C000-000000000046}");
  virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMoniker** out) = 0;
};

struct ICreateDevEnum : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{29840822-5B84-11D0-BD3B-00A0C911CE86}");
  // S_FALSE and a null enumerator when the category has no device.
  virtual HRESULT CreateClassEnumerator(const CLSID& category, IEnumMoniker** out,
                                        std::uint32_t flags) = 0;
};

struct IDeviceProvider : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{B4C88514-404E-4FF2-A122-F308C7CC7EE5}");
  // Appends the monikers of the devices of `category` that are present now, in a stable order.
  // Called on any thread, at any time; the list may differ from one call to the next.
  virtual HRESULT ListDevices(const CLSID& category, std::vector<ComPtr<IMoniker>>* out) = 0;
};

}  // namespace vidane::dshow
