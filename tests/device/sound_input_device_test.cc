// The sound input device: listed among the audio inputs only when the machine has a sound
// input, and bound to a capture filter.
#include "device/sound_input_device.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dshow/device_enum.h"
#include "dshow/media_guids.h"
#include "filters/pcm_capture_filter.h"
#include "platform/fake_pcm_input.h"

namespace vidane::device {
namespace {

using com::ComPtr;
using platform::testing::FakeSound;

// Lists the friendly names of a category in enumeration order; an empty result also covers a
// category without an enumerator.
std::vector<std::string> Names(dshow::DeviceProviderRegistry* registry, const com::CLSID& category) {
  auto devices = dshow::SystemDeviceEnum::Create(registry);
  ComPtr<dshow::IEnumMoniker> monikers;
  std::vector<std::string> names;
  // An empty category answers S_FALSE, a success code that comes with a null enumerator. Comparing
  // with S_OK keeps the loop below from using that null pointer.
  if (devices->CreateClassEnumerator(category, monikers.ReleaseAndGetAddressOf(), 0) != com::S_OK) {
    return names;
  }
  ComPtr<dshow::IMoniker> moniker;
  // The fetched count may be null only because one moniker is asked for at a time. Each round
  // releases the previous moniker before storing the next.
  while (monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) == com::S_OK) {
    names.push_back(dshow::FriendlyNameOf(moniker.Get()));
  }
  return names;
}

TEST(SoundInputDeviceTest, NoSoundInputMeansNoDevice) {
  auto sound = std::make_shared<FakeSound>();
  // Refusing this one format is enough for no provider to be made; a null opener has the same
  // outcome.
  sound->Refuse({44100, 2, 16});
  EXPECT_FALSE(CreateSoundInputProvider(FakeSound::Opener(sound)));
  EXPECT_FALSE(CreateSoundInputProvider(nullptr));
}

TEST(SoundInputDeviceTest, ListedAsAnAudioInputThatMakesACaptureFilter) {
  auto sound = std::make_shared<FakeSound>();
  dshow::DeviceProviderRegistry registry;
  auto provider = CreateSoundInputProvider(FakeSound::Opener(sound));
  ASSERT_TRUE(provider);
  EXPECT_EQ(sound->Open(), 0);  // the probe let go of the device
  registry.Register(provider);
  EXPECT_EQ(Names(&registry, dshow::CLSID_AudioInputDeviceCategory),
            std::vector<std::string>{kSoundInputName});
  // The device must show up under audio inputs without leaking into the renderer category.
  EXPECT_TRUE(Names(&registry, dshow::CLSID_AudioRendererCategory).empty());

  ComPtr<dshow::IMoniker> moniker;
  auto devices = dshow::SystemDeviceEnum::Create(&registry);
  ASSERT_EQ(dshow::FindDeviceByName(devices.Get(), dshow::CLSID_AudioInputDeviceCategory,
                                    kSoundInputName, false, moniker.ReleaseAndGetAddressOf()),
            com::S_OK);
  ComPtr<dshow::IBaseFilter> filter;
  ASSERT_EQ(moniker->BindToObject(dshow::IBaseFilter::kIid,
                                  reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf())),
            com::S_OK);
  // The class id identifies the filter through its public interface, so no cast to the concrete
  // class is needed.
  com::CLSID clsid;
  ASSERT_EQ(filter->GetClassID(&clsid), com::S_OK);
  EXPECT_EQ(clsid, filters::kPcmCaptureFilterClsid);
}

}  // namespace
}  // namespace vidane::device
