#include "dshow/device_enum.h"

#include <algorithm>

#include "dshow/enumerators.h"

namespace vidane::dshow {

// ---- providers ----

DeviceProviderRegistry& DeviceProviderRegistry::Global() {
  static DeviceProviderRegistry registry;
  return registry;
}

int DeviceProviderRegistry::Register(ComPtr<IDeviceProvider> provider) {
  platform::LockHolder h(lock_);
  const int token = next_token_++;
  providers_.emplace_back(token, std::move(provider));
  return token;
}

namespace {

class SingleDeviceProvider final : public IDeviceProvider, public com::ObjectBase {
 public:
  SingleDeviceProvider(const CLSID& category, std::string name,
                       std::function<ComPtr<IBaseFilter>()> make)
      : category_(category), name_(std::move(name)), make_(std::move(make)) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (!out) return com::E_POINTER;
    if (iid == IDeviceProvider::kIid) return GetInterface(static_cast<IDeviceProvider*>(this), out);
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }

  HRESULT ListDevices(const CLSID& category, std::vector<ComPtr<IMoniker>>* out) override {
    if (!out) return com::E_POINTER;
    if (!(category == category_)) return com::S_OK;
    out->push_back(DeviceMoniker::Create({{"FriendlyName", name_}},
                                         [make = make_](const IID& iid, void** object) {
                                           ComPtr<IBaseFilter> filter = make();
                                           if (!filter) return com::E_OUTOFMEMORY;
                                           return filter->QueryInterface(iid, object);
                                         }));
    return com::S_OK;
  }

 private:
  ~SingleDeviceProvider() override = default;
  const CLSID category_;
  const std::string name_;
  const std::function<ComPtr<IBaseFilter>()> make_;
};

}  // namespace

ComPtr<IDeviceProvider> CreateSingleDeviceProvider(const CLSID& category, std::string name,
                                                   std::function<ComPtr<IBaseFilter>()> make) {
  return ComPtr<IDeviceProvider>::Adopt(
      com::MakeObject<SingleDeviceProvider>(category, std::move(name), std::move(make)));
}

void DeviceProviderRegistry::Unregister(int token) {
  platform::LockHolder h(lock_);
  std::erase_if(providers_, [token](const auto& p) { return p.first == token; });
}

std::vector<ComPtr<IDeviceProvider>> DeviceProviderRegistry::Providers() const {
  std::vector<ComPtr<IDeviceProvider>> out;
  platform::LockHolder h(lock_);
  for (const auto& p : providers_) out.push_back(p.second);
  return out;
}

// ---- property bag ----

ComPtr<IPropertyBag> MemoryPropertyBag::Create(Values values, bool read_only) {
  return ComPtr<IPropertyBag>::Adopt(
      com::MakeObject<MemoryPropertyBag>(std::move(values), read_only));
}

HRESULT MemoryPropertyBag::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == IPropertyBag::kIid) return GetInterface(static_cast<IPropertyBag*>(this), out);
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

HRESULT MemoryPropertyBag::Read(std::string_view name, PropertyValue* value) {
  if (!value) return com::E_POINTER;
  platform::LockHolder h(lock_);
  auto it = values_.find(name);
  if (it == values_.end()) return com::E_INVALIDARG;
  *value = it->second;
  return com::S_OK;
}

HRESULT MemoryPropertyBag::Write(std::string_view name, const PropertyValue& value) {
  if (read_only_) return com::E_ACCESSDENIED;
  platform::LockHolder h(lock_);
  values_.insert_or_assign(std::string(name), value);
  return com::S_OK;
}

// ---- moniker ----

ComPtr<IMoniker> DeviceMoniker::Create(MemoryPropertyBag::Values properties, DeviceBinder binder) {
  return ComPtr<IMoniker>::Adopt(
      com::MakeObject<DeviceMoniker>(std::move(properties), std::move(binder)));
}

HRESULT DeviceMoniker::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == IMoniker::kIid) return GetInterface(static_cast<IMoniker*>(this), out);
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

HRESULT DeviceMoniker::BindToObject(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  if (!binder_) return com::E_FAIL;
  return binder_(iid, out);
}

HRESULT DeviceMoniker::BindToStorage(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  ComPtr<IPropertyBag> bag = MemoryPropertyBag::Create(properties_, true);
  return bag->QueryInterface(iid, out);
}

HRESULT DeviceMoniker::GetDisplayName(std::string* name) {
  if (!name) return com::E_POINTER;
  for (const char* key : {"DetailDevicePath", "FriendlyName"}) {
    auto it = properties_.find(key);
    if (it != properties_.end()) {
      if (const auto* text = std::get_if<std::string>(&it->second)) {
        *name = *text;
        return com::S_OK;
      }
    }
  }
  name->clear();
  return com::S_OK;
}

// ---- enumerator ----

ComPtr<ICreateDevEnum> SystemDeviceEnum::Create(DeviceProviderRegistry* providers) {
  return ComPtr<ICreateDevEnum>::Adopt(com::MakeObject<SystemDeviceEnum>(providers));
}

HRESULT SystemDeviceEnum::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == ICreateDevEnum::kIid) return GetInterface(static_cast<ICreateDevEnum*>(this), out);
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

HRESULT SystemDeviceEnum::CreateClassEnumerator(const CLSID& category, IEnumMoniker** out,
                                                std::uint32_t) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  std::vector<ComPtr<IMoniker>> devices;
  for (auto& provider : providers_->Providers()) {
    std::vector<ComPtr<IMoniker>> listed;
    if (com::Failed(provider->ListDevices(category, &listed))) continue;
    for (auto& m : listed) {
      if (m) devices.push_back(std::move(m));
    }
  }
  if (devices.empty()) return com::S_FALSE;
  *out = SnapshotEnumerator<IEnumMoniker, IMoniker>::Create(std::move(devices)).Detach();
  return com::S_OK;
}

// ---- helpers ----

std::string FriendlyNameOf(IMoniker* moniker) {
  ComPtr<IPropertyBag> bag;
  if (!moniker ||
      com::Failed(moniker->BindToStorage(IPropertyBag::kIid, bag.ReleaseAndGetVoidAddressOf()))) {
    return {};
  }
  PropertyValue value;
  if (com::Failed(bag->Read("FriendlyName", &value))) return {};
  const auto* text = std::get_if<std::string>(&value);
  return text ? *text : std::string();
}

namespace {
bool SameName(std::string_view a, std::string_view b, bool ignore_case) {
  if (!ignore_case) return a == b;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}
}  // namespace

HRESULT FindDeviceByName(ICreateDevEnum* devices, const CLSID& category, std::string_view name,
                         bool ignore_case, IMoniker** moniker) {
  if (!devices || !moniker) return com::E_POINTER;
  *moniker = nullptr;
  ComPtr<IEnumMoniker> e;
  HRESULT hr = devices->CreateClassEnumerator(category, e.ReleaseAndGetAddressOf(), 0);
  if (com::Failed(hr)) return hr;
  if (hr != com::S_OK || !e) return VFW_E_NOT_FOUND;
  for (;;) {
    IMoniker* m = nullptr;
    ULONG fetched = 0;
    if (e->Next(1, &m, &fetched) != com::S_OK || fetched != 1) break;
    ComPtr<IMoniker> held = ComPtr<IMoniker>::Adopt(m);
    if (SameName(FriendlyNameOf(held.Get()), name, ignore_case)) {
      *moniker = held.Detach();
      return com::S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

}  // namespace vidane::dshow
