/*
 * Tests camera discovery against fake devices: which cameras get listed, how their records are
 * filled, and how one camera, pin or named filter is found again. The fixture joins a fake device
 * list and a registry store in a temporary directory to one discovery object, so a test adds
 * devices first and enumerates afterwards. Results are tied back to the fakes by comparing filter
 * pointers, not just names. The last test leaves the fixture aside and runs discovery over the
 * system enumerator, with a small provider registered in the process-wide registry.
 */
#include "device/discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/object.h"
#include "device/fake_devices.h"
#include "device/legacy_driver.h"
#include "device/pin_search.h"
#include "device/product_table.h"
#include "device/system_generation.h"
#include "dshow/device_enum.h"
#include "dshow/media_guids.h"
#include "platform/registry_store.h"
#include "platform/temp_dir.h"

namespace vidane::device {
namespace {

using com::ComPtr;
using testing::Camera;
using testing::CameraShape;
using testing::CapturePin;
using testing::FakeDevices;
using testing::PinShape;
using testing::PreviewPin;
using testing::StillPin;

class DiscoveryTest : public ::testing::Test {
 protected:
  // Enumerates under the given system generation, which is in force just for this call. Filters
  // are not kept, since the names are copied out of the records.
  std::vector<std::string> ListedNames(SystemGeneration generation) {
    ScopedSystemGeneration as(generation);
    std::vector<std::string> names;
    for (const FoundCamera& c : discovery_.EnumerateCameras(false)) {
      names.push_back(c.record->friendly_name);
    }
    return names;
  }
  // Takes the vector by value so that the single entry can be moved out. ASSERT macros cannot be
  // used in a function that returns a value, so a wrong count is recorded with EXPECT, and an
  // empty result yields a default FoundCamera that callers must not dereference.
  FoundCamera Only(std::vector<FoundCamera> found) {
    EXPECT_EQ(found.size(), 1u);
    if (found.empty()) return {};
    return std::move(found.front());
  }

  // Declaration order matters from here on: the store opens a file inside dir_, and discovery_
  // takes both the store and the device source. Destruction runs backwards, so the store is gone
  // before its directory.
  platform::testing::TempDir dir_;
  std::unique_ptr<platform::RegistryStore> store_ =
      std::move(platform::RegistryStore::Open(dir_ / "registry.db").value());
  FakeDevices devices_;
  DeviceDiscovery discovery_{devices_.Source(), store_.get()};
};

// Pairs each name with the result expected on both generations. A banned word such as "creative"
// hides a camera wherever it stands and in whatever case, while the wrapper names hide it on WDM
// alone.
TEST_F(DiscoveryTest, NameAndPinScreens) {
  struct Case {
    CameraShape device;
    bool on_wdm;
    bool on_legacy;
  };
  // Leaves a still pin as the sole pin, so the camera has neither a capture nor a preview pin. For
  // "Other Camera" that does not matter, which shows that the pin screen depends on the name.
  auto without_pins = [](std::string name) {
    CameraShape shape = Camera(std::move(name), 0x0C0B);
    shape.pins = {StillPin()};
    return shape;
  };
  const std::vector<Case> cases = {
      {Camera("Zentrava Camera", 0x0C0B), true, true},
      {Camera("Creative WebCam", 0x0C0B), false, false},
      {Camera("my CREATIVE cam", 0x0C0B), false, false},
      {Camera("cIrRuS Logic", 0x0C0B), false, false},
      {Camera("Zentrava USB Camera", 0x0C0B), false, true},
      {Camera("Pemrok USB 2", 0x0C0B), false, true},
      {Camera("zentrava usb camera", 0x0C0B), true, true},  // the wrapper names are exact
      {without_pins("Sharing Device 1"), false, false},
      {without_pins("Zentrava USB"), false, false},
      {without_pins("Other Camera"), true, true},
  };
  for (const Case& c : cases) {
    // With one device present at a time, the count of 1 or 0 speaks for this case alone.
    devices_.Clear();
    devices_.Add(c.device);
    EXPECT_EQ(ListedNames(SystemGeneration::kWdm).size(), c.on_wdm ? 1u : 0u) << *c.device.name;
    EXPECT_EQ(ListedNames(SystemGeneration::kLegacy).size(), c.on_legacy ? 1u : 0u)
        << *c.device.name;
  }
}

// Counterpart to the "Sharing Device 1" row above, which had just a still pin and was dropped: a
// preview pin is enough to pass.
TEST_F(DiscoveryTest, SharingDeviceWithAPreviewPinIsListed) {
  CameraShape shape = Camera("Sharing Device", 0);
  shape.pins = {PreviewPin()};
  devices_.Add(shape);
  EXPECT_EQ(ListedNames(SystemGeneration::kWdm), std::vector<std::string>{"Sharing Device"});
}

// The family comes from a lookup, not from the low byte: 0x0C0B gives 11 and 0x0C0E gives 14, yet
// 0x0D15 gives 7. An id that belongs to no family is still stored in the record, with family 0.
TEST_F(DiscoveryTest, IdentifiesTheFamilyByProductId) {
  struct Case {
    std::optional<std::uint32_t> product_id;
    std::uint32_t expected_id;
    std::int32_t family;
  };
  const std::vector<Case> cases = {
      {0x0C0B, 0x0C0B, 11},     {0x0D15, 0x0D15, 7},  // inside a range
      {0xABCD0C0E, 0x0C0E, 14},                       // only the low 16 bits count
      {0x1234, 0x1234, 0},                            // not one of ours
      {std::nullopt, 0, 0},                           // property 45 not answered: still listed
  };
  for (const Case& c : cases) {
    devices_.Clear();
    CameraShape shape = Camera("Cam", 0);
    shape.product_id = c.product_id;
    devices_.Add(shape);
    FoundCamera found = Only(discovery_.EnumerateCameras(false));
    // Stops before the dereferences below if Only came back empty-handed.
    ASSERT_TRUE(found.record);
    EXPECT_EQ(found.record->product_id, c.expected_id);
    EXPECT_EQ(found.record->family, c.family);
  }
}

TEST_F(DiscoveryTest, WithoutPropertySetTheLegacySystemAsksTheDriverEntry) {
  // The entry has to be in the store before enumeration. Its PID_0C0A part is what leads to family
  // 10 below.
  auto key = store_->CreateKey(platform::RegistryRoot::kLocalMachine, kLegacyDriverKeyPath);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(store_->SetString(key->key, kLegacyDeviceNameValue, "VID_7E5A&PID_0C0A&MI_00").ok());
  CameraShape shape = Camera("Zentrava USB Camera", 0x0C0B);
  // The camera can no longer report its product id, so 0x0C0B from the shape must not show up in
  // the result.
  shape.has_property_set = false;
  devices_.Add(shape);

  {
    ScopedSystemGeneration legacy(SystemGeneration::kLegacy);
    FoundCamera found = Only(discovery_.EnumerateCameras(false));
    EXPECT_EQ(found.record->family, 10);
    // The registry entry supplies the family alone; the product id stays 0 because the device
    // never answered.
    EXPECT_EQ(found.record->product_id, 0u);
  }
  // The first camera must go, or Only would count two. The registry entry is still there, but this
  // camera, enumerated outside the legacy block, takes no family from it.
  devices_.Clear();
  shape.name = "Plain Camera";
  devices_.Add(shape);
  FoundCamera found = Only(discovery_.EnumerateCameras(false));
  EXPECT_EQ(found.record->family, 0);
}

TEST_F(DiscoveryTest, FillsTheRecord) {
  CameraShape with_path = Camera("First", 0x0C0B);
  with_path.path = "/dev/video4";
  devices_.Add(Camera("Creative", 0x0C0B));  // screened out: takes no ordinal
  devices_.Add(with_path);
  devices_.Add(Camera("Second", 0x0C06));

  // List positions count on from the given 3 while ordinals start at 0, so "First" gets 0 and 3
  // and "Second" gets 1 and 4.
  std::vector<FoundCamera> found = discovery_.EnumerateCameras(false, /*first_list_position=*/3);
  ASSERT_EQ(found.size(), 2u);
  const DeviceRecord& first = *found[0].record;
  EXPECT_EQ(first.size, 544u);
  EXPECT_EQ(first.ordinal, 0);
  EXPECT_STREQ(first.friendly_name, "First");
  EXPECT_EQ(first.state, DeviceRecord::kStateAvailable);
  EXPECT_EQ(first.list_position, 3);
  // Filters were not asked for, so the reference field is 0 and the filter pointer below is empty.
  EXPECT_EQ(first.filter_reference, 0u);
  EXPECT_EQ(first.has_device_path, 1u);
  EXPECT_STREQ(first.device_path, "/dev/video4");
  EXPECT_FALSE(found[0].filter);

  const DeviceRecord& second = *found[1].record;
  EXPECT_EQ(second.ordinal, 1);
  EXPECT_EQ(second.list_position, 4);
  EXPECT_EQ(second.family, 6);
  // A missing path is told by the flag; the text field is then an empty string.
  EXPECT_EQ(second.has_device_path, 0u);
  EXPECT_STREQ(second.device_path, "");
}

TEST_F(DiscoveryTest, KeepsFiltersWhenAsked) {
  ComPtr<dshow::IMoniker> moniker = devices_.Add(Camera("Cam", 0x0C0B));
  FoundCamera found = Only(discovery_.EnumerateCameras(true));
  // Pointer equality proves that the kept filter is the fake's own object and not a second one
  // made for the caller.
  EXPECT_EQ(found.filter.Get(), testing::FilterOf(moniker));
  EXPECT_EQ(found.record->filter_reference, kFilterKept);
}

// A failure at one device must not end the enumeration, so the good camera is added last, behind
// three that fail at different steps.
TEST_F(DiscoveryTest, SkipsDevicesThatFailOneStep) {
  CameraShape bind_fails = Camera("Unbindable", 0x0C0B);
  bind_fails.bind_fails = true;
  CameraShape name_once = Camera("Read Once", 0x0C0B);
  name_once.name_reads = 1;  // the screen reads it, the record's read fails
  CameraShape no_name = Camera("", 0x0C0B);
  // Resetting the optional makes the name property absent, which is not the same as an empty name.
  no_name.name.reset();
  devices_.Add(bind_fails);
  devices_.Add(name_once);
  devices_.Add(no_name);
  devices_.Add(Camera("Good", 0x0C0B));
  EXPECT_EQ(ListedNames(SystemGeneration::kWdm), std::vector<std::string>{"Good"});
}

TEST_F(DiscoveryTest, LongNamesAreCutToTheField) {
  // The 254 letters are followed by the two bytes C3 A9, so a cut after 255 bytes would keep C3
  // alone and leave broken UTF-8. The whole character is dropped instead, and 254 bytes remain.
  const std::string long_name = std::string(254, 'a') + "\xC3\xA9" + "tail";  // é across 255
  devices_.Add(Camera(long_name, 0x0C0B));
  FoundCamera found = Only(discovery_.EnumerateCameras(false));
  EXPECT_EQ(std::string(found.record->friendly_name), std::string(254, 'a'));
}

TEST_F(DiscoveryTest, NothingWithoutEnumeratorOrDevices) {
  EXPECT_TRUE(discovery_.EnumerateCameras(false).empty());  // empty category
  devices_.Add(Camera("Cam", 0x0C0B));
  // A camera is present by now, so the empty result can come only from the failed creation.
  devices_.FailCreation(com::E_OUTOFMEMORY);
  EXPECT_TRUE(discovery_.EnumerateCameras(false).empty());
  DeviceDiscovery without_source({}, nullptr);
  EXPECT_TRUE(without_source.EnumerateCameras(false).empty());
}

// Name, family and ordinal together pick one of two twins. When they no longer fit, the name alone
// decides and the first match wins.
TEST_F(DiscoveryTest, ResolvesARequestedCamera) {
  ComPtr<dshow::IMoniker> a = devices_.Add(Camera("Twin", 0x0C0B));
  ComPtr<dshow::IMoniker> b = devices_.Add(Camera("Twin", 0x0C0B));
  ComPtr<dshow::IMoniker> c = devices_.Add(Camera("Other", 0x0C06));

  DeviceRecord requested;
  std::snprintf(requested.friendly_name, sizeof requested.friendly_name, "Twin");
  requested.family = 11;
  // The twins were added in order and got ordinals 0 and 1, so this asks for the second one.
  requested.ordinal = 1;
  std::optional<ResolvedCamera> resolved = discovery_.ResolveRequestedCamera(requested);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->filter.Get(), testing::FilterOf(b));
  EXPECT_EQ(resolved->record.ordinal, 1);
  // The resolved record is marked as keeping its filter although the caller set no such option.
  EXPECT_EQ(resolved->record.filter_reference, kFilterKept);

  // Ordinal and family no longer fit: the first of that name.
  requested.ordinal = 7;
  requested.family = 0;
  resolved = discovery_.ResolveRequestedCamera(requested);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->filter.Get(), testing::FilterOf(a));

  // The name comparison here is case-sensitive, unlike the one in FindFilterByFriendlyName.
  std::snprintf(requested.friendly_name, sizeof requested.friendly_name, "twin");
  EXPECT_FALSE(discovery_.ResolveRequestedCamera(requested));
}

TEST_F(DiscoveryTest, FindsPinsByCategory) {
  CameraShape shape = Camera("Cam", 0x0C0B);
  PinShape input_capture = CapturePin();
  input_capture.direction = dshow::PINDIR_INPUT;
  PinShape unreadable = CapturePin();
  unreadable.category_read_fails = true;
  PinShape no_property_set;
  // The match stands last on purpose: a pin of the wrong direction, one whose category cannot be
  // read and one left at its defaults must all be passed over without ending the search.
  shape.pins = {input_capture, unreadable, no_property_set, PreviewPin(), CapturePin()};
  ComPtr<dshow::IMoniker> moniker = devices_.Add(shape);
  dshow::IBaseFilter* filter = testing::FilterOf(moniker);

  ComPtr<dshow::IPin> capture = FindPinByCategory(filter, dshow::PIN_CATEGORY_CAPTURE);
  ASSERT_TRUE(capture);
  ComPtr<dshow::IEnumPins> pins;
  ASSERT_EQ(filter->EnumPins(pins.ReleaseAndGetAddressOf()), com::S_OK);
  // Skipping four leaves the enumerator at the fifth pin, the sole readable output capture pin.
  ASSERT_EQ(pins->Skip(4), com::S_OK);
  ComPtr<dshow::IPin> fifth;
  ASSERT_EQ(pins->Next(1, fifth.ReleaseAndGetAddressOf(), nullptr), com::S_OK);
  EXPECT_EQ(capture.Get(), fifth.Get());
  EXPECT_FALSE(FindPinByCategory(filter, dshow::PIN_CATEGORY_STILL));
  EXPECT_FALSE(FindPinByCategory(nullptr, dshow::PIN_CATEGORY_CAPTURE));
}

TEST_F(DiscoveryTest, FindsUnconnectedPins) {
  CameraShape shape = Camera("Cam", 0x0C0B);
  PinShape connected = CapturePin();
  connected.connected = true;
  PinShape input = PreviewPin();
  input.direction = dshow::PINDIR_INPUT;
  shape.pins = {connected, input, PreviewPin()};
  // The moniker returned by Add is a temporary that is released at the end of this line, so the
  // raw filter pointer relies on devices_ holding the camera.
  dshow::IBaseFilter* filter = testing::FilterOf(devices_.Add(shape));

  ComPtr<dshow::IPin> out;
  EXPECT_EQ(FindUnconnectedPin(filter, dshow::PINDIR_OUTPUT, out.ReleaseAndGetAddressOf()),
            com::S_OK);
  EXPECT_EQ(out.Get(), FindPinByCategory(filter, dshow::PIN_CATEGORY_PREVIEW).Get());

  shape.pins = {connected};
  filter = testing::FilterOf(devices_.Add(shape));
  // A marker address that is never dereferenced. It shows that the out pointer is left alone when
  // no pin is found.
  dshow::IPin* untouched = reinterpret_cast<dshow::IPin*>(0x10);
  // S_FALSE passes the usual COM success check, so a caller has to compare with S_OK before using
  // the pin.
  EXPECT_EQ(FindUnconnectedPin(filter, dshow::PINDIR_OUTPUT, &untouched), com::S_FALSE);
  EXPECT_EQ(untouched, reinterpret_cast<dshow::IPin*>(0x10));
  EXPECT_EQ(FindUnconnectedPin(nullptr, dshow::PINDIR_OUTPUT, &untouched), com::E_FAIL);
  EXPECT_EQ(FindUnconnectedPin(filter, dshow::PINDIR_OUTPUT, nullptr), com::E_FAIL);
}

TEST_F(DiscoveryTest, EnumeratesFriendlyNamesOfACategory) {
  const com::CLSID& audio = dshow::CLSID_AudioInputDeviceCategory;
  std::vector<std::string> names;
  auto collect = [&](std::string_view name) { names.emplace_back(name); };
  // An empty category is a success without a callback, whereas a missing callback is an error.
  EXPECT_EQ(discovery_.EnumerateFriendlyNames(audio, collect), com::S_OK);  // empty
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(discovery_.EnumerateFriendlyNames(audio, nullptr), com::E_FAIL);

  devices_.Add(Camera("Line In", 0), audio);
  devices_.Add(Camera("Creative Mic", 0), audio);  // no screens here
  // Added without a category argument, so it must not turn up among the audio devices.
  devices_.Add(Camera("Video Only", 0));
  EXPECT_EQ(discovery_.EnumerateFriendlyNames(audio, collect), com::S_OK);
  EXPECT_EQ(names, (std::vector<std::string>{"Line In", "Creative Mic"}));

  // The enumerator's own error code reaches the caller here, while FindFilterByFriendlyName
  // reports S_OK in the same situation.
  devices_.FailCreation(com::E_OUTOFMEMORY);
  EXPECT_EQ(discovery_.EnumerateFriendlyNames(audio, collect), com::E_OUTOFMEMORY);
}

TEST_F(DiscoveryTest, FindsAFilterByFriendlyName) {
  const com::CLSID& renderers = dshow::CLSID_AudioRendererCategory;
  // The device name has 134 characters, but the search below passes just the first 127, in
  // capitals. It still matches, so names are compared without regard to case and cut to 127
  // characters.
  const std::string long_name = std::string(127, 'n') + "-suffix";
  ComPtr<dshow::IMoniker> speakers = devices_.Add(Camera("Speakers", 0), renderers);
  ComPtr<dshow::IMoniker> long_one = devices_.Add(Camera(long_name, 0), renderers);

  ComPtr<dshow::IBaseFilter> filter;
  EXPECT_EQ(
      discovery_.FindFilterByFriendlyName(renderers, "SPEAKERS", filter.ReleaseAndGetAddressOf()),
      com::S_OK);
  EXPECT_EQ(filter.Get(), testing::FilterOf(speakers));
  EXPECT_EQ(discovery_.FindFilterByFriendlyName(renderers, std::string(127, 'N'),
                                                filter.ReleaseAndGetAddressOf()),
            com::S_OK);
  EXPECT_EQ(filter.Get(), testing::FilterOf(long_one));
  // Not finding a name is also S_OK, so the filter pointer is what tells the outcome.
  // ReleaseAndGetAddressOf drops the previous filter first, so an old result cannot be mistaken
  // for a new one.
  EXPECT_EQ(
      discovery_.FindFilterByFriendlyName(renderers, "Headphones", filter.ReleaseAndGetAddressOf()),
      com::S_OK);
  EXPECT_FALSE(filter);
  EXPECT_EQ(discovery_.FindFilterByFriendlyName(renderers, "Speakers", nullptr), com::E_FAIL);
  devices_.FailCreation(com::E_OUTOFMEMORY);
  EXPECT_EQ(
      discovery_.FindFilterByFriendlyName(renderers, "Speakers", filter.ReleaseAndGetAddressOf()),
      com::S_OK);
  EXPECT_FALSE(filter);
}

// A device provider of the kind device layers register with the framework.
class OneCameraProvider final : public dshow::IDeviceProvider, public com::ObjectBase {
 public:
  explicit OneCameraProvider(ComPtr<dshow::IMoniker> camera) : camera_(std::move(camera)) {}
  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const com::IID& iid, void** out) override {
    if (iid == dshow::IDeviceProvider::kIid) {
      // The cast selects the IDeviceProvider base, because a COM caller will use the returned
      // pointer as exactly that interface.
      return GetInterface(static_cast<dshow::IDeviceProvider*>(this), out);
    }
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }
  com::HRESULT ListDevices(const com::CLSID& category,
                           std::vector<ComPtr<dshow::IMoniker>>* out) override {
    // Another category is no error: nothing is appended and the call succeeds.
    if (category != dshow::CLSID_VideoInputDeviceCategory) return com::S_OK;
    // The lambda captures this copy by value and so holds its own reference; the moniker can then
    // be bound even after the provider is gone.
    ComPtr<dshow::IMoniker> camera = camera_;
    // The new moniker answers with its own name and path but forwards binding to the fake camera,
    // so the fake's name "unused" never appears.
    out->push_back(dshow::DeviceMoniker::Create(
        {{"FriendlyName", std::string("Provided Camera")}, {"DetailDevicePath", std::string("p0")}},
        [camera](const com::IID& iid, void** object) {
          return camera->BindToObject(iid, object);
        }));
    return com::S_OK;
  }

 private:
  // Private, so that the object ends through its reference count and not through a delete or a
  // stack instance.
  ~OneCameraProvider() override = default;
  ComPtr<dshow::IMoniker> camera_;
};

TEST(SystemDeviceEnumeratorTest, SeesTheCamerasOfRegisteredProviders) {
  FakeDevices fake;
  ComPtr<dshow::IMoniker> camera = fake.Add(Camera("unused", 0x0C0E));
  auto provider = ComPtr<dshow::IDeviceProvider>::Adopt(com::MakeObject<OneCameraProvider>(camera));
  DeviceDiscovery discovery(SystemDeviceEnumeratorSource(), nullptr);

  const int token = dshow::DeviceProviderRegistry::Global().Register(provider);
  std::vector<FoundCamera> found = discovery.EnumerateCameras(true);
  // The registry is process-wide, so the provider is taken out before the assertions: an ASSERT
  // that returned early would leave it registered for later tests.
  dshow::DeviceProviderRegistry::Global().Unregister(token);

  ASSERT_EQ(found.size(), 1u);
  EXPECT_STREQ(found[0].record->friendly_name, "Provided Camera");
  EXPECT_STREQ(found[0].record->device_path, "p0");
  // The provider's moniker names no product, so the family must come from the bound fake with its
  // id 0x0C0E.
  EXPECT_EQ(found[0].record->family, family::kAudioMonitor);
  EXPECT_EQ(found[0].filter.Get(), testing::FilterOf(camera));
  // Once the provider is unregistered its camera is no longer listed, so providers are asked anew
  // at each enumeration.
  EXPECT_TRUE(discovery.EnumerateCameras(false).empty());
}

}  // namespace
}  // namespace vidane::device
