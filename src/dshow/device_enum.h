// The system device enumerator and what feeds it.
//
// Device layers implement IDeviceProvider and register it at start (DeviceProviderRegistry). A
// category's enumeration asks every provider, in registration order, for the devices present now,
// so a device that comes or goes shows in the next enumeration. Each device is a moniker; the
// ready-made DeviceMoniker carries the device's properties (at least "FriendlyName", and
// "DetailDevicePath" where there is one) and a binder that makes the device's filter.
// Threads: any thread may call; providers are called without the registry's lock held.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "com/object.h"
#include "dshow/device_interfaces.h"
#include "dshow/persist_interfaces.h"
#include "platform/lock.h"

namespace vidane::dshow {

class DeviceProviderRegistry {
 public:
  DeviceProviderRegistry() = default;
  DeviceProviderRegistry(const DeviceProviderRegistry&) = delete;
  DeviceProviderRegistry& operator=(const DeviceProviderRegistry&) = delete;

  // The process-wide table.
  static DeviceProviderRegistry& Global();

  // Returns a token for Unregister.
  int Register(ComPtr<IDeviceProvider> provider) EXCLUDES(lock_);
  void Unregister(int token) EXCLUDES(lock_);
  std::vector<ComPtr<IDeviceProvider>> Providers() const EXCLUDES(lock_);

 private:
  mutable platform::Lock lock_;
  std::vector<std::pair<int, ComPtr<IDeviceProvider>>> providers_ GUARDED_BY(lock_);
  int next_token_ GUARDED_BY(lock_) = 1;
};

// A property bag held in memory; read-only bags refuse Write with E_ACCESSDENIED.
class MemoryPropertyBag final : public IPropertyBag, public com::ObjectBase {
 public:
  using Values = std::map<std::string, PropertyValue, std::less<>>;
  static ComPtr<IPropertyBag> Create(Values values, bool read_only);
  MemoryPropertyBag(Values values, bool read_only)
      : values_(std::move(values)), read_only_(read_only) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;
  HRESULT Read(std::string_view name, PropertyValue* value) override EXCLUDES(lock_);
  HRESULT Write(std::string_view name, const PropertyValue& value) override EXCLUDES(lock_);

 private:
  ~MemoryPropertyBag() override = default;
  platform::Lock lock_;
  Values values_ GUARDED_BY(lock_);
  const bool read_only_;
};

// Makes the device's object for `iid` (normally its filter, IBaseFilter).
using DeviceBinder = std::function<HRESULT(const IID& iid, void** out)>;

// A device: its properties and how to make its filter.
class DeviceMoniker final : public IMoniker, public com::ObjectBase {
 public:
  static ComPtr<IMoniker> Create(MemoryPropertyBag::Values properties, DeviceBinder binder);
  DeviceMoniker(MemoryPropertyBag::Values properties, DeviceBinder binder)
      : properties_(std::move(properties)), binder_(std::move(binder)) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;
  HRESULT BindToObject(const IID& iid, void** out) override;
  // A fresh read-only bag of the device's properties.
  HRESULT BindToStorage(const IID& iid, void** out) override;
  // The device path, else the friendly name.
  HRESULT GetDisplayName(std::string* name) override;

 private:
  ~DeviceMoniker() override = default;
  const MemoryPropertyBag::Values properties_;
  const DeviceBinder binder_;
};

class SystemDeviceEnum final : public ICreateDevEnum, public com::ObjectBase {
 public:
  static ComPtr<ICreateDevEnum> Create(
      DeviceProviderRegistry* providers = &DeviceProviderRegistry::Global());
  explicit SystemDeviceEnum(DeviceProviderRegistry* providers) : providers_(providers) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;
  HRESULT CreateClassEnumerator(const CLSID& category, IEnumMoniker** out,
                                std::uint32_t flags) override;

 private:
  ~SystemDeviceEnum() override = default;
  DeviceProviderRegistry* const providers_;
};

// A provider of one device that is always there: `name` in `category`, whose filter `make`
// creates at each bind.
ComPtr<IDeviceProvider> CreateSingleDeviceProvider(const CLSID& category, std::string name,
                                                   std::function<ComPtr<IBaseFilter>()> make);

// A device's "FriendlyName", or empty when its bag or the value cannot be read.
std::string FriendlyNameOf(IMoniker* moniker);
// The first device of `category` whose friendly name equals `name` (ASCII letters compared
// without case when `ignore_case`). VFW_E_NOT_FOUND when none has it; S_FALSE from the
// enumerator (an empty category) is also VFW_E_NOT_FOUND.
HRESULT FindDeviceByName(ICreateDevEnum* devices, const CLSID& category, std::string_view name,
                         bool ignore_case, IMoniker** moniker);

}  // namespace vidane::dshow
