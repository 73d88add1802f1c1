/*
 * Runs the whole simulated driver in one process and checks what a host program would see of it:
 * listed devices, bound filters, signalled events and broadcast messages. The fixture opens a
 * store, starts the driver on it and creates a window that receives the broadcasts. Requests take
 * the encoder and the server's handler, while results are read back through the device enumerator,
 * which shares its provider registry with the driver. Reading messages removes them from the
 * queue, so a count covers only what came since the last read.
 */
#include "drivers/simulator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/ks_sets.h"
#include "drivers/sim_control.h"
#include "drivers/sim_control_handler.h"
#include "drivers/sim_store.h"
#include "dshow/capture_graph_builder.h"
#include "dshow/device_enum.h"
#include "dshow/ks_event_handles.h"
#include "dshow/media_guids.h"
#include "dshow/pin_utils.h"
#include "platform/event.h"
#include "platform/message_queue.h"
#include "platform/temp_dir.h"
#include "platform/waitable.h"
#include "platform/window.h"

namespace vidane::drivers {
namespace {

using com::ComPtr;
using Words = std::vector<std::string>;

struct Device {
  std::string name;
  std::string path;  // empty when the moniker has none
  // Holds a reference of its own, so it can still be bound after the device has been unplugged.
  ComPtr<dshow::IMoniker> moniker;
};

constexpr std::string_view kWindowClass = "drivers_test_listener";

// Gives each test a fresh store, driver and listener window. Messages are posted to the thread
// that runs the test, so the tests read them by draining the queue and need no message loop.
class SimulatorTest : public ::testing::Test {
 protected:
  // The store comes first because the driver is given a plain pointer to it. The last step empties
  // the queue, so a test begins with no messages pending.
  void SetUp() override {
    auto store = platform::RegistryStore::Open(dir_ / "registry.db");
    ASSERT_TRUE(store.ok()) << store.error().message;
    store_ = std::move(store.value());
    Start();
    // A top-level window on this thread hears the broadcasts, like the server's PlugWindow.
    (void)platform::RegisterWindowClass(kWindowClass, platform::DefaultWindowProc);
    // The window class outlives a single test, so the result of registering it again is ignored;
    // creating the window is the step that must succeed.
    auto window = platform::CreateWindow(kWindowClass, "listener");
    ASSERT_TRUE(window.ok()) << window.error().message;
    window_ = window.value();
    Drain();
  }
  void TearDown() override {
    // SetUp may have stopped before there was a window.
    if (window_ != platform::kNoWindow) (void)platform::DestroyWindow(window_);
  }
  // Also used in the middle of a test to restart the driver on the same store. The old one is
  // destroyed first; assigning over it would leave two drivers on the same registry for a moment.
  void Start() {
    simulator_.reset();
    auto simulator = Simulator::Start({store_.get(), &providers_});
    ASSERT_TRUE(simulator.ok()) << simulator.error().message;
    simulator_ = std::move(simulator.value());
  }

  // Lists a category in enumeration order. An empty category gives a success code other than S_OK
  // and no enumerator, so anything but S_OK returns an empty list before e is used.
  std::vector<Device> List(const dshow::Guid& category) {
    std::vector<Device> devices;
    ComPtr<dshow::IEnumMoniker> e;
    if (enumerator_->CreateClassEnumerator(category, e.ReleaseAndGetAddressOf(), 0) != com::S_OK) {
      return devices;
    }
    dshow::IMoniker* m = nullptr;
    com::ULONG fetched = 0;
    while (e->Next(1, &m, &fetched) == com::S_OK) {
      // Next hands over a reference, which Adopt takes without adding another. The name is read
      // first, as braced initialisers run from left to right.
      Device d{dshow::FriendlyNameOf(m), "", ComPtr<dshow::IMoniker>::Adopt(m)};
      ComPtr<dshow::IPropertyBag> bag;
      d.moniker->BindToStorage(dshow::IPropertyBag::kIid, bag.ReleaseAndGetVoidAddressOf());
      dshow::PropertyValue path;
      // Audio devices have no such property; the read fails and the path stays empty.
      if (bag && bag->Read("DetailDevicePath", &path) == com::S_OK) {
        d.path = std::get<std::string>(path);
      }
      devices.push_back(std::move(d));
    }
    return devices;
  }
  std::vector<std::string> Names(const dshow::Guid& category) {
    std::vector<std::string> names;
    for (const Device& d : List(category)) names.push_back(d.name);
    return names;
  }
  // Records a failure and returns null when the moniker can't be bound, so callers that go on to
  // use the filter check it first.
  ComPtr<dshow::IBaseFilter> Bind(const Device& device) {
    ComPtr<dshow::IBaseFilter> filter;
    EXPECT_EQ(
        device.moniker->BindToObject(dshow::IBaseFilter::kIid, filter.ReleaseAndGetVoidAddressOf()),
        com::S_OK);
    return filter;
  }

  // Sends a control request as the server's transport would and returns the reply text.
  std::string Control(const Words& words, bool* ok = nullptr) {
    // The encoder refuses malformed words itself, so a test of bad input has to call the handler
    // with raw bytes.
    auto request = EncodeSimRequest(words);
    EXPECT_TRUE(request.ok()) << request.error().message;
    std::vector<std::uint8_t> reply;
    // The reply is filled on failure too, and the status goes out separately through ok when the
    // caller asks for it.
    Status s = HandleSimulatorControl(*simulator_, request.value(), &reply);
    if (ok) *ok = s.ok();
    return std::string(reply.begin(), reply.end());
  }

  // The messages queued for the listener window since the last call.
  std::vector<platform::Message> Drain() {
    std::vector<platform::Message> messages;
    platform::Message m;
    // Takes messages for any window off the queue but keeps only the listener's; the others are
    // dropped.
    while (platform::PeekMessage(&m)) {
      if (m.window == window_) messages.push_back(m);
    }
    return messages;
  }
  // Drains the queue to count, so messages of other kinds are lost with it and a second call in a
  // row gives 0.
  int DeviceChanges() {
    int count = 0;
    for (const platform::Message& m : Drain()) {
      if (m.id == platform::kMsgDeviceChange && m.wparam == platform::kDeviceNodesChanged) ++count;
    }
    return count;
  }

  // Members are destroyed from the bottom up. The driver holds plain pointers to store_ and
  // providers_, so it must stay below them, and the directory comes first so that it is deleted
  // after the store has closed its file.
  platform::testing::TempDir dir_;
  std::unique_ptr<platform::RegistryStore> store_;
  dshow::DeviceProviderRegistry providers_;
  ComPtr<dshow::ICreateDevEnum> enumerator_ = dshow::SystemDeviceEnum::Create(&providers_);
  std::unique_ptr<Simulator> simulator_;
  platform::WindowHandle window_ = platform::kNoWindow;
};

TEST_F(SimulatorTest, EnumeratorListsTheDefaultDevices) {
  auto cameras = List(dshow::CLSID_VideoInputDeviceCategory);
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].name, kDefaultCameraName);
  EXPECT_EQ(cameras[0].path, SimDevicePath(DefaultCamera(kDefaultCameraName)));
  // rfind with position 0 finds a match only at the start, so this tests the prefix. The rest of
  // the path varies by camera.
  EXPECT_EQ(cameras[0].path.rfind("\\\\?\\usb#vid_7e5a&pid_0c0b#sim-", 0), 0u) << cameras[0].path;

  auto filter = Bind(cameras[0]);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(dshow::PinsOf(filter.Get()).size(), 3u);
  std::uint32_t product = 0, returned = 0;
  std::uint8_t instance[400] = {};
  // Goes through the property set as a host would, which shows that the product id reaches the
  // filter and not only the path.
  ASSERT_EQ(filter.As<dshow::IKsPropertySet>()->Get(kCameraPropertySet, kPropProductId, instance,
                                                    400, &product, 4, &returned),
            com::S_OK);
  EXPECT_EQ(product, kDefaultProductId);

  EXPECT_EQ(Names(dshow::CLSID_AudioInputDeviceCategory),
            Words{std::string(kDefaultAudioInputName)});
  EXPECT_EQ(Names(dshow::CLSID_AudioRendererCategory),
            Words{std::string(kDefaultAudioRendererName)});
  for (const dshow::Guid* category :
       {&dshow::CLSID_AudioInputDeviceCategory, &dshow::CLSID_AudioRendererCategory}) {
    auto audio = List(*category);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_TRUE(audio[0].path.empty());
    auto audio_filter = Bind(audio[0]);
    ASSERT_NE(audio_filter, nullptr);
    auto pins = dshow::PinsOf(audio_filter.Get());
    ASSERT_EQ(pins.size(), 1u);
    // Directions are seen from the filter: a microphone puts data into the graph through an output
    // pin, and a speaker takes it in through an input pin.
    EXPECT_EQ(dshow::DirectionOf(pins[0].Get()), category == &dshow::CLSID_AudioInputDeviceCategory
                                                     ? dshow::PINDIR_OUTPUT
                                                     : dshow::PINDIR_INPUT);
  }
}

TEST_F(SimulatorTest, AddingAndRemovingPersistsAndBroadcastsADeviceChange) {
  EXPECT_EQ(Control({"add", "Desk Cam", "pid=0x0C0E", "pins=preview"}), "ok\n");
  // One command gives exactly one broadcast, and the count is taken at once so it doesn't run into
  // the next step.
  EXPECT_EQ(DeviceChanges(), 1);
  auto cameras = List(dshow::CLSID_VideoInputDeviceCategory);
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[1].name, "Desk Cam");
  EXPECT_NE(cameras[1].path, cameras[0].path);
  auto filter = Bind(cameras[1]);
  // The pins option replaces the default three pins with the single one named.
  ASSERT_EQ(dshow::PinsOf(filter.Get()).size(), 1u);

  // The set outlives the server: a new driver on the same store has it.
  Start();
  EXPECT_EQ(Names(dshow::CLSID_VideoInputDeviceCategory),
            (Words{std::string(kDefaultCameraName), "Desk Cam"}));

  // Taken while the camera is still plugged in, so that the binding below uses a moniker that has
  // gone stale.
  const Device desk = List(dshow::CLSID_VideoInputDeviceCategory)[1];
  EXPECT_EQ(Control({"remove", "desk cam"}), "ok\n");
  EXPECT_EQ(DeviceChanges(), 1);
  EXPECT_EQ(Names(dshow::CLSID_VideoInputDeviceCategory), Words{std::string(kDefaultCameraName)});
  ComPtr<dshow::IBaseFilter> gone;
  EXPECT_EQ(desk.moniker->BindToObject(dshow::IBaseFilter::kIid, gone.ReleaseAndGetVoidAddressOf()),
            com::VFW_E_NOT_FOUND);
  // The control list still shows the unplugged camera as absent, while the enumerator leaves it
  // out. Fields are separated by tabs.
  EXPECT_EQ(Control({"list"}),
            "ok\nVidane Simulated Camera\tpid=0x0C0B\tpresent\nDesk Cam\tpid=0x0C0E\tabsent\n"
            "Simulated Cordless Microphone\taudio-input\tpresent\n"
            "Simulated Speakers\taudio-renderer\tpresent\n");

  // Removing what is already gone changes nothing and broadcasts nothing.
  EXPECT_EQ(Control({"remove", "Desk Cam"}), "ok\n");
  EXPECT_EQ(DeviceChanges(), 0);

  bool ok = true;
  EXPECT_EQ(Control({"remove", "Nobody"}, &ok), "error\nno camera \"Nobody\"\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(DeviceChanges(), 0);

  EXPECT_EQ(Control({"audio", "add", "Headset", "kind=renderer"}), "ok\n");
  EXPECT_EQ(DeviceChanges(), 1);
  EXPECT_EQ(Names(dshow::CLSID_AudioRendererCategory),
            (Words{std::string(kDefaultAudioRendererName), "Headset"}));
}

TEST_F(SimulatorTest, ReloadPicksUpChangesMadeBesideTheServer) {
  // Writes to the store behind the driver's back, so the driver goes on listing one camera until
  // it is told to reload.
  ASSERT_EQ(RunSimOffline(*store_, Words{"add", "Other Cam"}).exit_code, 0);
  EXPECT_EQ(Names(dshow::CLSID_VideoInputDeviceCategory).size(), 1u);
  EXPECT_EQ(Control({"reload"}), "ok\n");
  EXPECT_EQ(DeviceChanges(), 1);
  EXPECT_EQ(Names(dshow::CLSID_VideoInputDeviceCategory).size(), 2u);
  // The stored set now equals the one in use, so the reload succeeds without a broadcast.
  EXPECT_EQ(Control({"reload"}), "ok\n");
  EXPECT_EQ(DeviceChanges(), 0);

  // A damaged stored set is reported by a reload and replaced by the next change.
  auto key = store_->CreateKey(platform::RegistryRoot::kCurrentUser, kSimulatorKeyPath);
  ASSERT_TRUE(key.ok());
  // The product id is not a number, so the stored text can't be read as a device set.
  ASSERT_TRUE(store_->SetString(key->key, kDevicesValueName, "camera\tBroken\tpid=nope\n").ok());
  bool ok = true;
  EXPECT_EQ(Control({"reload"}, &ok).rfind("error\n", 0), 0u);
  EXPECT_FALSE(ok);
  // The failed reload leaves the set in use untouched.
  EXPECT_EQ(Names(dshow::CLSID_VideoInputDeviceCategory).size(), 2u);
  // The change starts from the two cameras in memory, not from the damaged text, and saves the
  // full set over it. That makes three cameras and a store that loads again.
  EXPECT_EQ(Control({"add", "Third"}), "ok\n");
  EXPECT_EQ(Names(dshow::CLSID_VideoInputDeviceCategory).size(), 3u);
  EXPECT_TRUE(LoadDeviceSet(*store_).ok());
}

TEST_F(SimulatorTest, PowerCommandsAreTheSystemsBroadcasts) {
  EXPECT_EQ(Control({"power", "suspend"}), "ok\n");
  EXPECT_EQ(Control({"power", "resume"}), "ok\n");
  std::vector<std::uintptr_t> codes;
  for (const platform::Message& m : Drain()) {
    if (m.id == platform::kMsgPowerBroadcast) codes.push_back(m.wparam);
  }
  // Each command stands for two messages, and the order counts: suspend asks first and then
  // announces, resume sends the automatic notice before the other one.
  EXPECT_EQ(codes, (std::vector<std::uintptr_t>{
                       platform::kPowerQuerySuspend, platform::kPowerSuspend,
                       platform::kPowerResumeAutomatic, platform::kPowerResumeSuspend}));
}

TEST_F(SimulatorTest, EventsReachTheOpenCamera) {
  bool ok = true;
  // No filter is bound yet, so there is no open camera to take the event.
  EXPECT_EQ(Control({"event", "button"}, &ok),
            "error\nno open camera has enabled its button event\n");
  EXPECT_FALSE(ok);

  // The host opens the camera and enables the video-button event on the capture pin's handle.
  auto filter = Bind(List(dshow::CLSID_VideoInputDeviceCategory)[0]);
  ComPtr<dshow::IKsObject> ks;
  ASSERT_EQ(dshow::CaptureGraphBuilder::Create()->FindInterface(
                &dshow::PIN_CATEGORY_CAPTURE, filter.Get(), dshow::IKsObject::kIid,
                ks.ReleaseAndGetVoidAddressOf()),
            com::S_OK);
  // With automatic reset, the successful wait below also clears the event. A later IsSet can then
  // be true only if the camera has fired again.
  auto event = platform::Event::Create(platform::EventReset::kAuto, false);
  // Gives the event a handle value that fits in KsEventData. It has to stay in scope as long as
  // the camera may signal it.
  dshow::ScopedKsEventHandle handle(event);
  dshow::KsEvent request{kCameraEventSet, kEventVideoButton, dshow::KSEVENT_TYPE_ENABLE};
  dshow::KsEventData data{dshow::KSEVENTF_EVENT_HANDLE, handle.handle(), 0};
  ASSERT_EQ(ks->KsGetObjectHandle()->KsRequest(dshow::IOCTL_KS_ENABLE_EVENT, &request,
                                               sizeof request, &data, sizeof data, nullptr),
            com::S_OK);

  EXPECT_EQ(Control({"event", "video-button", "5"}), "ok\n");
  EXPECT_TRUE(platform::WaitOne(*event, 1000).signalled());
  // The event itself carries no data; the number from the command is kept in a property that the
  // host reads after the signal.
  std::uint32_t value = 0;
  ASSERT_EQ(filter.As<dshow::IKsPropertySet>()->Get(kCameraPropertySet, kPropVideoButton, nullptr,
                                                    0, &value, 4, nullptr),
            com::S_OK);
  EXPECT_EQ(value, 5u);
  // Only the video-button event was enabled, so another kind is refused even though the camera is
  // open.
  EXPECT_EQ(Control({"event", "signal", "1"}, &ok).rfind("error\n", 0), 0u);

  // An unplugged camera fires nothing.
  EXPECT_EQ(Control({"remove", std::string(kDefaultCameraName)}), "ok\n");
  // The test still holds the filter, but an unplugged camera no longer counts as a receiver.
  EXPECT_EQ(Control({"event", "video-button", "6"}, &ok).rfind("error\n", 0), 0u);
  EXPECT_FALSE(event->IsSet());
}

TEST_F(SimulatorTest, MalformedRequestsGetAnErrorReply) {
  std::vector<std::uint8_t> reply;
  // The second word is empty, which the encoder would not let through.
  const std::string garbage = "add\n\n";
  EXPECT_FALSE(HandleSimulatorControl(
                   *simulator_,
                   {reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()}, &reply)
                   .ok());
  EXPECT_EQ(std::string(reply.begin(), reply.end()).rfind("error\n", 0), 0u);
  // Without this the text of the first failure could satisfy the second check.
  reply.clear();
  EXPECT_FALSE(HandleSimulatorControl(*simulator_, {}, &reply).ok());
  EXPECT_EQ(std::string(reply.begin(), reply.end()).rfind("error\n", 0), 0u);
}

TEST_F(SimulatorTest, StoppingTheDriverTakesItsDevicesAway) {
  // The enumerator and the registry live on, so the empty list shows that the driver has withdrawn
  // its devices.
  simulator_.reset();
  EXPECT_TRUE(Names(dshow::CLSID_VideoInputDeviceCategory).empty());
  // A missing store is reported as an error result.
  EXPECT_FALSE(Simulator::Start({nullptr, &providers_}).ok());
}

TEST_F(SimulatorTest, CamerasSharingALabelAreListedUnderItWithTheirOwnPaths) {
  EXPECT_EQ(Control({"add", "twin-a", "label=Twin Cam"}), "ok\n");
  // Different pins tell the two apart below, since the names they are listed under are the same.
  EXPECT_EQ(Control({"add", "twin-b", "label=Twin Cam", "pins=preview"}), "ok\n");
  auto cameras = List(dshow::CLSID_VideoInputDeviceCategory);
  ASSERT_EQ(cameras.size(), 3u);
  EXPECT_EQ(cameras[1].name, "Twin Cam");
  EXPECT_EQ(cameras[2].name, "Twin Cam");
  EXPECT_NE(cameras[1].path, cameras[2].path);
  // Each moniker binds its own camera.
  EXPECT_EQ(dshow::PinsOf(Bind(cameras[1]).Get()).size(), 3u);
  EXPECT_EQ(dshow::PinsOf(Bind(cameras[2]).Get()).size(), 1u);

  EXPECT_EQ(Control({"remove", "twin-a"}), "ok\n");
  cameras = List(dshow::CLSID_VideoInputDeviceCategory);
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[1].name, "Twin Cam");
  // One pin means that this is twin-b, so the right camera was unplugged.
  EXPECT_EQ(dshow::PinsOf(Bind(cameras[1]).Get()).size(), 1u);
  // The list leads with the name that commands use and puts the label in a field of its own at the
  // end.
  EXPECT_NE(Control({"list"}).find("twin-a\tpid=0x0C0B\tabsent\tlabel=Twin Cam\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vidane::drivers
