/*
 * Simulates the system's device enumerator with cameras that a test describes as CameraShape
 * values. Adding a shape builds a moniker, which at once builds its property bag and its filter,
 * and the filter its pins; each keeps its own copy of the description, so later changes to the
 * caller's shape have no effect. The code under test calls the function from Source, asks the
 * enumerator for a category's monikers, reads names and paths from the bag and binds to the
 * filter. The device list can change at any time under its lock, and enumerators already handed
 * out keep what they had.
 */
#include "device/fake_devices.h"

#include <atomic>
#include <cstring>
#include <map>
#include <utility>

#include "com/object.h"
#include "device/camera_property_set.h"
#include "dshow/enumerators.h"
#include "dshow/ks_interfaces.h"
#include "dshow/media_guids.h"
#include "dshow/persist_interfaces.h"

namespace vidane::device::testing {

using com::ComPtr;
using com::HRESULT;
using com::IID;
using com::S_OK;
namespace ds = dshow;

namespace {

// The property bag behind a moniker. Its values are fixed at construction; only the countdown for
// name reads changes, and it is atomic so that reads need no lock.
class FakeBag final : public ds::IPropertyBag, public com::ObjectBase {
 public:
  FakeBag(std::map<std::string, ds::PropertyValue> values, int name_reads)
      : values_(std::move(values)), name_reads_(name_reads) {}
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (iid == ds::IPropertyBag::kIid)
      return GetInterface(static_cast<ds::IPropertyBag*>(this), out);
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }
  HRESULT Read(std::string_view name, ds::PropertyValue* value) override {
    // A negative count never fails. From 2, two reads succeed while the count drops to 0, the
    // third fails and leaves -1, and reads after that succeed. Other property names stop at the
    // first test and do not use up the count.
    if (name == "FriendlyName" && name_reads_.load() >= 0 && name_reads_.fetch_sub(1) <= 0) {
      return com::E_FAIL;
    }
    auto it = values_.find(std::string(name));
    // A property the shape leaves out is an error, not an empty value, so the host's handling of
    // nameless or pathless devices can be exercised.
    if (it == values_.end()) return com::E_INVALIDARG;
    *value = it->second;
    return S_OK;
  }
  HRESULT Write(std::string_view, const ds::PropertyValue&) override { return com::E_NOTIMPL; }

 private:
  ~FakeBag() override = default;
  const std::map<std::string, ds::PropertyValue> values_;
  std::atomic<int> name_reads_;
};

// A pin that can only be inspected: direction, category and whether it is connected come from its
// shape, and it refuses to connect or stream.
class FakePin final : public ds::IPin, public ds::IKsPropertySet, public com::ObjectBase {
 public:
  explicit FakePin(const PinShape& shape) : shape_(shape) {}
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (iid == ds::IPin::kIid) return GetInterface(static_cast<ds::IPin*>(this), out);
    // A null category hides the whole property set, which stands for a pin that cannot be asked.
    // This differs from category_read_fails, where the interface is there but the read fails.
    if (iid == ds::IKsPropertySet::kIid && !shape_.category.IsNull()) {
      return GetInterface(static_cast<ds::IKsPropertySet*>(this), out);
    }
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }

  HRESULT Connect(ds::IPin*, const ds::MediaType*) override { return com::E_NOTIMPL; }
  HRESULT ReceiveConnection(ds::IPin*, const ds::MediaType&) override { return com::E_NOTIMPL; }
  HRESULT Disconnect() override { return com::S_FALSE; }
  HRESULT ConnectedTo(ds::IPin** pin) override {
    if (!shape_.connected) {
      *pin = nullptr;
      return com::VFW_E_NOT_CONNECTED;
    }
    *pin = this;  // any pin will do as the peer
    // The caller receives a reference it will release, even though the peer is the pin itself.
    AddRef();
    return S_OK;
  }
  HRESULT ConnectionMediaType(ds::MediaType*) override { return com::VFW_E_NOT_CONNECTED; }
  HRESULT QueryPinInfo(ds::PinInfo*) override { return com::E_NOTIMPL; }
  HRESULT QueryDirection(ds::PinDirection* direction) override {
    *direction = shape_.direction;
    return S_OK;
  }
  HRESULT QueryId(std::string*) override { return com::E_NOTIMPL; }
  HRESULT QueryAccept(const ds::MediaType&) override { return com::S_FALSE; }
  HRESULT EnumMediaTypes(ds::IEnumMediaTypes**) override { return com::E_NOTIMPL; }
  HRESULT EndOfStream() override { return S_OK; }
  HRESULT BeginFlush() override { return S_OK; }
  HRESULT EndFlush() override { return S_OK; }
  HRESULT NewSegment(ds::ReferenceTime, ds::ReferenceTime, double) override { return S_OK; }

  HRESULT Set(const com::Guid&, std::uint32_t, const void*, std::uint32_t, const void*,
              std::uint32_t) override {
    return com::E_NOTIMPL;
  }
  HRESULT Get(const com::Guid& set, std::uint32_t id, const void*, std::uint32_t, void* data,
              std::uint32_t data_size, std::uint32_t* returned) override {
    if (set != ds::AMPROPSETID_Pin || id != ds::AMPROPERTY_PIN_CATEGORY) {
      return com::E_PROP_ID_UNSUPPORTED;
    }
    // Checked only after the set and id, so the simulated failure affects category reads and
    // nothing else.
    if (shape_.category_read_fails) return com::E_FAIL;
    if (data_size < sizeof(com::Guid)) return com::E_INVALIDARG;
    std::memcpy(data, &shape_.category, sizeof(com::Guid));
    if (returned) *returned = sizeof(com::Guid);
    return S_OK;
  }
  HRESULT QuerySupported(const com::Guid&, std::uint32_t, std::uint32_t*) override {
    return com::E_NOTIMPL;
  }

 private:
  ~FakePin() override = default;
  const PinShape shape_;
};

// A filter to be examined, not run: it lists its pins and answers the product id query, while the
// streaming calls do nothing.
class FakeFilter final : public ds::IBaseFilter, public ds::IKsPropertySet, public com::ObjectBase {
 public:
  explicit FakeFilter(const CameraShape& shape) : shape_(shape) {
    for (const PinShape& pin : shape.pins) {
      // Pins are made once here, so each enumeration returns the same objects and a test can
      // compare pointers.
      pins_.push_back(ComPtr<ds::IPin>::Adopt(com::MakeObject<FakePin>(pin)));
    }
  }
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    // One pointer serves all three ids because IBaseFilter derives from IMediaFilter, which
    // derives from IPersist.
    if (iid == ds::IBaseFilter::kIid || iid == ds::IMediaFilter::kIid ||
        iid == ds::IPersist::kIid) {
      return GetInterface(static_cast<ds::IBaseFilter*>(this), out);
    }
    if (iid == ds::IKsPropertySet::kIid && shape_.has_property_set) {
      return GetInterface(static_cast<ds::IKsPropertySet*>(this), out);
    }
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }

  HRESULT GetClassID(com::CLSID* clsid) override {
    *clsid = com::CLSID{};
    return S_OK;
  }
  // State changes succeed but are not recorded, so GetState answers "stopped" even after Run.
  HRESULT Stop() override { return S_OK; }
  HRESULT Pause() override { return S_OK; }
  HRESULT Run(ds::ReferenceTime) override { return S_OK; }
  HRESULT GetState(std::uint32_t, ds::FilterState* state) override {
    *state = ds::State_Stopped;
    return S_OK;
  }
  HRESULT SetSyncSource(ds::IReferenceClock*) override { return S_OK; }
  HRESULT GetSyncSource(ds::IReferenceClock** clock) override {
    *clock = nullptr;
    return S_OK;
  }
  HRESULT EnumPins(ds::IEnumPins** out) override {
    *out = ds::SnapshotEnumerator<ds::IEnumPins, ds::IPin>::Create(pins_).Detach();
    return S_OK;
  }
  HRESULT FindPin(std::string_view, ds::IPin**) override { return com::VFW_E_NOT_FOUND; }
  HRESULT QueryFilterInfo(ds::FilterInfo* info) override {
    // A camera without a name gives an empty string here; only the property bag tells a missing
    // name from an empty one.
    info->name = shape_.name.value_or("");
    return S_OK;
  }
  HRESULT JoinFilterGraph(ds::IFilterGraph*, std::string_view) override { return S_OK; }

  HRESULT Set(const com::Guid&, std::uint32_t, const void*, std::uint32_t, const void*,
              std::uint32_t) override {
    return com::E_NOTIMPL;
  }
  HRESULT Get(const com::Guid& set, std::uint32_t id, const void*, std::uint32_t instance_size,
              void* data, std::uint32_t data_size, std::uint32_t* returned) override {
    // The order of the checks decides the error: a foreign set first, then an unknown id or a
    // camera without a product id, and the sizes last. Wrong sizes are therefore reported only for
    // a camera that has an id to give.
    if (set != kCameraPropertySet) return com::E_PROP_SET_UNSUPPORTED;
    if (id != kPropertyProductId || !shape_.product_id) return com::E_PROP_ID_UNSUPPORTED;
    // The product id is read with the instance area and value size the driver expects.
    if (instance_size != kProductIdInstanceBytes || data_size != 4) return com::E_INVALIDARG;
    const std::uint32_t value = *shape_.product_id;
    std::memcpy(data, &value, sizeof value);
    if (returned) *returned = sizeof value;
    return S_OK;
  }
  HRESULT QuerySupported(const com::Guid&, std::uint32_t, std::uint32_t*) override {
    return com::E_NOTIMPL;
  }

 private:
  ~FakeFilter() override = default;
  const CameraShape shape_;
  std::vector<ComPtr<ds::IPin>> pins_;
};

// Stands for one listed device and ties its bag and filter together.
class FakeMoniker final : public ds::IMoniker, public com::ObjectBase {
 public:
  explicit FakeMoniker(const CameraShape& shape)
      : shape_(shape), filter_(ComPtr<ds::IBaseFilter>::Adopt(com::MakeObject<FakeFilter>(shape))) {
    std::map<std::string, ds::PropertyValue> values;
    if (shape.name) values["FriendlyName"] = *shape.name;
    if (shape.path) values["DetailDevicePath"] = *shape.path;
    bag_ = ComPtr<ds::IPropertyBag>::Adopt(com::MakeObject<FakeBag>(values, shape.name_reads));
  }
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (iid == ds::IMoniker::kIid) return GetInterface(static_cast<ds::IMoniker*>(this), out);
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }
  HRESULT BindToObject(const IID& iid, void** out) override {
    // Affects only binding to the filter. The bag stays readable, so such a device is still listed
    // with its name and fails only when opened.
    if (shape_.bind_fails) return com::E_FAIL;
    return filter_->QueryInterface(iid, out);
  }
  HRESULT BindToStorage(const IID& iid, void** out) override {
    return bag_->QueryInterface(iid, out);
  }
  HRESULT GetDisplayName(std::string* name) override {
    *name = shape_.name.value_or("");
    return S_OK;
  }
  const std::optional<std::string>& name() const { return shape_.name; }

 private:
  ~FakeMoniker() override = default;
  const CameraShape shape_;
  ComPtr<ds::IBaseFilter> filter_;
  ComPtr<ds::IPropertyBag> bag_;
};

}  // namespace

// The device list and the COM object that reports it. FakeDevices and every function made by
// Source share one instance.
class FakeDevices::Enumerator final : public ds::ICreateDevEnum, public com::ObjectBase {
 public:
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (iid == ds::ICreateDevEnum::kIid) {
      return GetInterface(static_cast<ds::ICreateDevEnum*>(this), out);
    }
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }
  HRESULT CreateClassEnumerator(const com::CLSID& category, ds::IEnumMoniker** out,
                                std::uint32_t) override {
    *out = nullptr;
    // Collected as references under the lock, in the order the devices were added. The enumerator
    // is then built without the lock, and a device removed later stays usable through the moniker
    // in that list.
    std::vector<ComPtr<ds::IMoniker>> monikers;
    {
      platform::LockHolder hold(lock_);
      for (const auto& [c, moniker] : devices_) {
        if (c == category) monikers.push_back(ComPtr<ds::IMoniker>(moniker.Get()));
      }
    }
    // An empty category gives S_FALSE with a null enumerator, as the real device enumerator does.
    // Since that is a success code, callers have to check the pointer or compare with S_OK.
    if (monikers.empty()) return com::S_FALSE;
    *out = ds::SnapshotEnumerator<ds::IEnumMoniker, ds::IMoniker>::Create(std::move(monikers))
               .Detach();
    return S_OK;
  }

  ComPtr<ds::IMoniker> Add(const CameraShape& shape, const com::CLSID& category) {
    // Built before the lock is taken, which keeps the lock to the list update alone.
    auto moniker = ComPtr<FakeMoniker>::Adopt(com::MakeObject<FakeMoniker>(shape));
    platform::LockHolder hold(lock_);
    // Duplicates are accepted, so two devices with the same name and category can be listed side
    // by side.
    devices_.emplace_back(category, moniker);
    return ComPtr<ds::IMoniker>(moniker.Get());
  }
  bool Remove(const std::string& name, const com::CLSID& category) {
    platform::LockHolder hold(lock_);
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      // Only the first match goes: with two cameras named "Cam", one call removes the one added
      // earlier and a second call the other. A device without a name matches no string, not even
      // an empty one.
      if (it->first == category && it->second->name() == name) {
        devices_.erase(it);
        return true;
      }
    }
    return false;
  }
  void Clear() {
    platform::LockHolder hold(lock_);
    devices_.clear();
  }
  // Read by the functions from Source on every call. A success code means that creation works, so
  // storing S_OK ends a simulated failure.
  std::atomic<HRESULT> fail_creation{S_OK};

 private:
  ~Enumerator() override = default;
  platform::Lock lock_;
  // Keeps the concrete type rather than IMoniker because Remove needs name(), which is not part of
  // the interface.
  std::vector<std::pair<com::CLSID, ComPtr<FakeMoniker>>> devices_ GUARDED_BY(lock_);
};

// These three set only the category; the rest of the shape keeps its defaults.
PinShape CapturePin() { return PinShape{ds::PIN_CATEGORY_CAPTURE}; }
PinShape PreviewPin() { return PinShape{ds::PIN_CATEGORY_PREVIEW}; }
PinShape StillPin() { return PinShape{ds::PIN_CATEGORY_STILL}; }

// The shortest way to a nameable camera with a product id. Path, pins and failure switches stay at
// their defaults until the test changes them.
CameraShape Camera(std::string name, std::uint32_t product_id) {
  CameraShape shape;
  shape.name = std::move(name);
  shape.product_id = product_id;
  return shape;
}

// Returns a borrowed pointer: the local reference is dropped on return, so the result is valid
// only while the moniker or another owner lives. Null means that the bind failed, as with
// bind_fails.
ds::IBaseFilter* FilterOf(const ComPtr<ds::IMoniker>& moniker) {
  ComPtr<ds::IBaseFilter> filter;
  if (com::Failed(
          moniker->BindToObject(ds::IBaseFilter::kIid, filter.ReleaseAndGetVoidAddressOf()))) {
    return nullptr;
  }
  return filter.Get();  // the moniker keeps it alive
}

FakeDevices::FakeDevices()
    : enumerator_(ComPtr<Enumerator>::Adopt(com::MakeObject<Enumerator>())) {}
// Defined here, where Enumerator is a complete type, because destroying the member has to release
// it.
FakeDevices::~FakeDevices() = default;

ComPtr<ds::IMoniker> FakeDevices::Add(const CameraShape& shape, const com::CLSID& category) {
  return enumerator_->Add(shape, category);
}

bool FakeDevices::Remove(const std::string& name, const com::CLSID& category) {
  return enumerator_->Remove(name, category);
}

void FakeDevices::Clear() { enumerator_->Clear(); }

// Takes effect on the next call of any function already obtained from Source, not only on new
// ones.
void FakeDevices::FailCreation(HRESULT hr) { enumerator_->fail_creation.store(hr); }

DeviceEnumeratorSource FakeDevices::Source() {
  // The function holds its own reference to the enumerator, so it can outlive this object and
  // still list the devices. On a simulated failure `out` is left as it was.
  return [enumerator = enumerator_](ComPtr<ds::ICreateDevEnum>* out) -> HRESULT {
    const HRESULT fail = enumerator->fail_creation.load();
    if (com::Failed(fail)) return fail;
    *out = ComPtr<ds::ICreateDevEnum>(enumerator.Get());
    return S_OK;
  };
}

const com::CLSID& FakeDevices::VideoCategory() { return ds::CLSID_VideoInputDeviceCategory; }

}  // namespace vidane::device::testing
