/*
 * Checks how camera devices are listed, found by name and bound, using a fake provider whose set
 * of cameras the tests can change. The fixture registers that provider with a registry, and the
 * system device enumerator reads the registry when a test asks for a category. Each listed moniker
 * carries a property bag and a callback that makes the filter on binding. The camera list is
 * copied into monikers at enumeration time, so a change made with SetCameras shows up in the next
 * enumeration. SetCameras has to come before the enumeration or search meant to see it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/object.h"
#include "dshow/device_enum.h"
#include "dshow/media_guids.h"
#include "platform/lock.h"
#include "test_filters.h"

namespace vidane::dshow {
namespace {

// A device layer whose cameras come and go.
class FakeProvider final : public IDeviceProvider, public com::ObjectBase {
 public:
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (iid == IDeviceProvider::kIid) return GetInterface(static_cast<IDeviceProvider*>(this), out);
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }
  HRESULT ListDevices(const CLSID& category, std::vector<ComPtr<IMoniker>>* out) override {
    platform::LockHolder h(lock_);
    // Another category is a success with nothing added, not an error, so asking for audio devices
    // yields an empty list.
    if (!(category == CLSID_VideoInputDeviceCategory)) return com::S_OK;
    for (const std::string& name : cameras_) {
      MemoryPropertyBag::Values props{{"FriendlyName", name}, {"DetailDevicePath", "/dev/" + name}};
      // The callback copies the name but holds the provider by plain pointer, so the provider must
      // still exist when a moniker is bound. The count goes up before the "Broken" test, so failed
      // binds count too.
      out->push_back(DeviceMoniker::Create(props, [this, name](const IID& iid, void** obj) {
        ++binds;
        if (name == "Broken") return com::E_FAIL;
        auto filter = testing::TestSink::Create();
        return filter->QueryInterface(iid, obj);
      }));
    }
    return com::S_OK;
  }
  void SetCameras(std::vector<std::string> cameras) {
    platform::LockHolder h(lock_);
    cameras_ = std::move(cameras);
  }
  int binds = 0;

 private:
  platform::Lock lock_;
  std::vector<std::string> cameras_ GUARDED_BY(lock_);
};

class DeviceEnumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = com::MakeObject<FakeProvider>();
    // The registry takes over the reference from MakeObject. The plain pointer in provider_ adds
    // none and stays usable only as long as something else keeps the object alive.
    registry_.Register(ComPtr<IDeviceProvider>::Adopt(provider_));
  }
  std::vector<std::string> Names(const CLSID& category) {
    std::vector<std::string> names;
    ComPtr<IEnumMoniker> e;
    // Compares with S_OK exactly because an empty category gives S_FALSE, which is also a success
    // code but comes with a null enumerator. A mere success test would go on to call Next on null.
    if (devices_->CreateClassEnumerator(category, e.ReleaseAndGetAddressOf(), 0) != com::S_OK) {
      EXPECT_EQ(e, nullptr);
      return names;
    }
    IMoniker* m = nullptr;
    ULONG fetched = 0;
    while (e->Next(1, &m, &fetched) == com::S_OK) {
      names.push_back(FriendlyNameOf(m));
      // Next hands over a reference with the moniker, and m is a plain pointer, so it is released
      // here by hand on each round.
      m->Release();
    }
    return names;
  }

  DeviceProviderRegistry registry_;
  // Built from the address of registry_, which is therefore declared first: members are
  // constructed in declaration order and destroyed in reverse.
  ComPtr<ICreateDevEnum> devices_ = SystemDeviceEnum::Create(&registry_);
  FakeProvider* provider_ = nullptr;
};

TEST_F(DeviceEnumTest, ListsTheCurrentDevicesOfACategory) {
  EXPECT_TRUE(Names(CLSID_VideoInputDeviceCategory).empty());  // S_FALSE, no enumerator
  provider_->SetCameras({"Cam A", "Cam B"});
  EXPECT_EQ(Names(CLSID_VideoInputDeviceCategory), (std::vector<std::string>{"Cam A", "Cam B"}));
  EXPECT_TRUE(Names(CLSID_AudioInputDeviceCategory).empty());
  // Unplugged and plugged in: the next enumeration shows it.
  provider_->SetCameras({"Cam B", "Cam C"});
  EXPECT_EQ(Names(CLSID_VideoInputDeviceCategory), (std::vector<std::string>{"Cam B", "Cam C"}));
}

TEST_F(DeviceEnumTest, MonikersCarryPropertiesAndBindToTheFilter) {
  provider_->SetCameras({"Cam A", "Broken"});
  ComPtr<IMoniker> cam;
  // The true flag makes the search ignore case, so "cam a" finds "Cam A".
  ASSERT_EQ(FindDeviceByName(devices_.Get(), CLSID_VideoInputDeviceCategory, "cam a", true,
                             cam.ReleaseAndGetAddressOf()),
            com::S_OK);
  ComPtr<IPropertyBag> bag;
  ASSERT_EQ(cam->BindToStorage(IPropertyBag::kIid, bag.ReleaseAndGetVoidAddressOf()), com::S_OK);
  PropertyValue path;
  ASSERT_EQ(bag->Read("DetailDevicePath", &path), com::S_OK);
  EXPECT_EQ(std::get<std::string>(path), "/dev/Cam A");
  EXPECT_EQ(bag->Read("Missing", &path), com::E_INVALIDARG);
  EXPECT_EQ(bag->Write("FriendlyName", std::string("x")), com::E_ACCESSDENIED);
  std::string display;
  cam->GetDisplayName(&display);
  EXPECT_EQ(display, "/dev/Cam A");

  ComPtr<IBaseFilter> filter;
  ASSERT_EQ(cam->BindToObject(IBaseFilter::kIid, filter.ReleaseAndGetVoidAddressOf()), com::S_OK);
  EXPECT_NE(filter, nullptr);

  ComPtr<IMoniker> broken;
  ASSERT_EQ(FindDeviceByName(devices_.Get(), CLSID_VideoInputDeviceCategory, "Broken", false,
                             broken.ReleaseAndGetAddressOf()),
            com::S_OK);
  EXPECT_EQ(broken->BindToObject(IBaseFilter::kIid, filter.ReleaseAndGetVoidAddressOf()),
            com::E_FAIL);
  // One bind made the filter and one failed on "Broken". Searching by name and BindToStorage did
  // not run the callback, or the count would be higher.
  EXPECT_EQ(provider_->binds, 2);
}

TEST_F(DeviceEnumTest, FindingByNameHonoursCase) {
  provider_->SetCameras({"Cam A"});
  ComPtr<IMoniker> m;
  EXPECT_EQ(FindDeviceByName(devices_.Get(), CLSID_VideoInputDeviceCategory, "cam a", false,
                             m.ReleaseAndGetAddressOf()),
            VFW_E_NOT_FOUND);
  // Case is ignored here, yet the camera is not found, because the provider lists it under the
  // video input category only.
  EXPECT_EQ(FindDeviceByName(devices_.Get(), CLSID_AudioRendererCategory, "Cam A", true,
                             m.ReleaseAndGetAddressOf()),
            VFW_E_NOT_FOUND);
}

TEST_F(DeviceEnumTest, SeveralProvidersInRegistrationOrder) {
  auto* second = com::MakeObject<FakeProvider>();
  // The token names this one registration, so Unregister can later drop the second provider and
  // leave the first in place.
  const int token = registry_.Register(ComPtr<IDeviceProvider>::Adopt(second));
  provider_->SetCameras({"First"});
  second->SetCameras({"Second"});
  EXPECT_EQ(Names(CLSID_VideoInputDeviceCategory), (std::vector<std::string>{"First", "Second"}));
  registry_.Unregister(token);
  EXPECT_EQ(Names(CLSID_VideoInputDeviceCategory), (std::vector<std::string>{"First"}));
}

}  // namespace
}  // namespace vidane::dshow
