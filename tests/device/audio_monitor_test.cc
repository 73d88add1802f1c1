// The audio monitor of a family-14 camera on the simulated driver: which devices its path takes,
// the switch's results and the process-wide state, the graph restarts it reports, sound reaching
// the renderer, and the path taken out and put back around a recording.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/plug_messages.h"
#include "core/process_state.h"
#include "device/camera_device.h"
#include "device/camera_rig.h"
#include "drivers/sim_audio_renderer.h"
#include "drivers/sim_camera_device.h"
#include "drivers/sim_camera_filter.h"
#include "drivers/sim_device_provider.h"
#include "dshow/device_enum.h"

namespace vidane::device {
namespace {

using drivers::SimAudioConfig;
using drivers::SimAudioKind;

// Takes the test window, the clock and the frame counter from CameraRig, but not its device. The
// camera_ declared here hides the rig's member of the same name, so tests go through Camera() and
// OpenFamily(); the rig's Open() and Device() would lead to the fake camera instead.
class AudioMonitorTest : public testing::CameraRig {
 protected:
  AudioMonitorTest()
      : discovery_(
            [this](com::ComPtr<dshow::ICreateDevEnum>* out) {
              *out = dshow::SystemDeviceEnum::Create(&providers_);
              // A null enumerator has to turn into a failure code, since the caller gets only this
              // result and the out pointer.
              return *out ? com::S_OK : com::E_FAIL;
            },
            nullptr) {
    // The provider shares table_, so a later UseAudio() changes what it offers without registering
    // again.
    token_ = providers_.Register(drivers::SimDeviceProvider::Create(table_));
    drivers::SimCameraConfig config;
    config.name = testing::kFakeCameraName;
    config.pins = drivers::SimPins{true, true, false};
    config.formats = {{320, 240, dshow::BI_RGB, drivers::kDefaultFrameInterval}};
    sim_ = std::make_shared<drivers::SimCameraDevice>(config);
    // Two inputs and one renderer. The input the switch is expected to take stands second, so
    // simply taking the first would show up.
    UseAudio({{"Line In", SimAudioKind::kInput},
              {"Tamsvik Microphone", SimAudioKind::kInput},
              {"Speakers", SimAudioKind::kRenderer}});
    // The flag belongs to the process and outlives a test. It is cleared here and again in the
    // destructor, because an open acts on it.
    core::Process().audio_monitor_on.store(false);
  }
  ~AudioMonitorTest() override {
    // The camera goes first, while the provider is still registered and the window it posts to
    // still exists; the rig's destructor destroys that window afterwards.
    camera_.reset();
    providers_.Unregister(token_);
    core::Process().audio_monitor_on.store(false);
  }

  // Tests count on the new set taking the place of the old one: a Cordless Headset left over from
  // an earlier case would win over the Line In expected later.
  void UseAudio(std::vector<SimAudioConfig> audio) {
    drivers::SimDeviceSet set;
    set.audio = std::move(audio);
    table_->Apply(set);
  }
  // Builds the device on first use and returns the same one afterwards. Unlike the rig's resolver,
  // this one accepts any record; each resolve wraps sim_ in a new filter, so repeated opens reach
  // the same simulated camera.
  CameraDevice& Camera() {
    if (!camera_) {
      camera_ = std::make_unique<CameraDevice>(
          [this](const DeviceRecord& requested) -> std::optional<ResolvedCamera> {
            ResolvedCamera resolved{requested, drivers::SimCameraFilter::Create(sim_)};
            resolved.record.filter_reference = kFilterKept;
            return resolved;
          });
      // Set before the first open, because with the process-wide flag on the open itself already
      // looks for audio devices.
      camera_->set_audio_devices(&discovery_);
      camera_->SetFrameCallback(frames_.Callback());
    }
    return *camera_;
  }
  bool OpenFamily(std::int32_t family) {
    return Camera().OpenCamera(testing::CameraRecord(family), window_, 320, 240);
  }
  // Counts the graph restarts posted to the test window since the last look.
  int GraphRestarts() {
    int count = 0;
    // The loop ends once 50 ms pass without a message. Messages of other kinds are taken off the
    // queue and dropped, so don't call this before looking for one of them.
    while (auto m = NextMessage(50)) {
      if (m->id == core::plug_message::kGraphRestarted) ++count;
    }
    return count;
  }
  std::string ChosenInput() {
    // The returned string is built from the shared buffer before the lock is released.
    platform::LockHolder names(core::Process().audio_names_lock);
    return core::Process().audio_input_name.data();
  }
  std::string ChosenRenderer() {
    platform::LockHolder names(core::Process().audio_names_lock);
    return core::Process().audio_renderer_name.data();
  }
  // Whether the renderer of the path receives sound.
  bool SoundArrives() {
    // The cast holds because the table offers only simulated renderers. Without a path there is no
    // renderer, and the answer is false at once.
    auto* renderer = static_cast<drivers::SimAudioRenderer*>(Camera().AudioRenderer());
    if (!renderer) return false;
    const std::int64_t before = renderer->Buffers();
    for (int i = 0; i < 200; ++i) {
      // Two new buffers are needed: with 5 counted at the start, 7 is the first count that passes.
      // The loop gives up after 200 waits of 10 ms, about 2 s.
      if (renderer->Buffers() > before + 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Declared ahead of discovery_, whose factory uses it, so it is also destroyed after it.
  dshow::DeviceProviderRegistry providers_;
  std::shared_ptr<drivers::SimDeviceTable> table_ = std::make_shared<drivers::SimDeviceTable>();
  int token_ = 0;
  DeviceDiscovery discovery_;
  std::shared_ptr<drivers::SimCameraDevice> sim_;
  std::unique_ptr<CameraDevice> camera_;
};

TEST_F(AudioMonitorTest, SwitchingOnAndOffOnAFamily14Camera) {
  ASSERT_TRUE(OpenFamily(14));
  EXPECT_FALSE(Camera().HasAudioTee());  // the process-wide state was off
  // Takes the messages of the open off the queue, so that the next count belongs to the switch
  // alone.
  GraphRestarts();

  EXPECT_EQ(Camera().SwitchAudioMonitor(true), com::S_OK);
  EXPECT_TRUE(Camera().IsAudioMonitorOn());
  EXPECT_TRUE(core::Process().audio_monitor_on.load());
  EXPECT_EQ(ChosenInput(), "Tamsvik Microphone");
  EXPECT_EQ(ChosenRenderer(), "Speakers");
  EXPECT_EQ(GraphRestarts(), 1);
  EXPECT_TRUE(SoundArrives());
  EXPECT_TRUE(frames_.WaitForMore(2));  // the video goes on
  // Already on: nothing changes.
  EXPECT_EQ(Camera().SwitchAudioMonitor(true), com::S_OK);
  EXPECT_EQ(GraphRestarts(), 0);

  // Off: the path goes; without a tee the result is 1.
  EXPECT_EQ(Camera().SwitchAudioMonitor(false), com::S_FALSE);
  EXPECT_FALSE(Camera().IsAudioMonitorOn());
  EXPECT_FALSE(Camera().HasAudioTee());
  EXPECT_FALSE(core::Process().audio_monitor_on.load());
  EXPECT_EQ(GraphRestarts(), 1);
  EXPECT_TRUE(frames_.WaitForMore(2));
  // Off again, with the path absent: the state stays off, the switch does nothing.
  EXPECT_EQ(Camera().SetAudioMonitor(false), com::S_FALSE);
  EXPECT_EQ(Camera().SwitchAudioMonitor(false), com::S_OK);
}

TEST_F(AudioMonitorTest, AnotherFamilyIgnoresEverySwitch) {
  ASSERT_TRUE(OpenFamily(11));
  // On, off and on again, so that neither direction has an effect on a camera outside family 14.
  // Both calls still report success, so S_OK alone doesn't tell that a path exists.
  for (bool on : {true, false, true}) {
    EXPECT_EQ(Camera().SwitchAudioMonitor(on), com::S_OK);
    EXPECT_EQ(Camera().SetAudioMonitor(on), com::S_OK);
    EXPECT_FALSE(Camera().HasAudioTee());
    EXPECT_FALSE(Camera().IsAudioMonitorOn());
  }
  EXPECT_FALSE(core::Process().audio_monitor_on.load());
  EXPECT_EQ(GraphRestarts(), 0);
}

TEST_F(AudioMonitorTest, TheOpenFollowsTheProcessWideState) {
  // Set before the open and followed by no switch, so the path can only come from the open itself.
  core::Process().audio_monitor_on.store(true);
  ASSERT_TRUE(OpenFamily(14));
  EXPECT_TRUE(Camera().IsAudioMonitorOn());
  EXPECT_TRUE(SoundArrives());
}

// With two marked inputs the later one wins: "Tamsvik Cam Mic" then "Cordless Headset" gives the
// headset. "Front Mic" counts as unmarked, so after "Line In" the first input stays chosen.
TEST_F(AudioMonitorTest, TheInputIsTheLastMarkedOneElseTheFirst) {
  struct Case {
    const char* what;
    std::vector<SimAudioConfig> audio;
    const char* input;
  } cases[] = {
      {"the second carries a word",
       {{"Line In", SimAudioKind::kInput}, {"Cordless Headset", SimAudioKind::kInput}},
       "Cordless Headset"},
      {"both carry a word",
       {{"Tamsvik Cam Mic", SimAudioKind::kInput}, {"Cordless Headset", SimAudioKind::kInput}},
       "Cordless Headset"},
      {"neither carries one",
       {{"Line In", SimAudioKind::kInput}, {"Front Mic", SimAudioKind::kInput}},
       "Line In"},
      {"a later unmarked one does not replace a marked one",
       {{"Cordless Headset", SimAudioKind::kInput}, {"Front Mic", SimAudioKind::kInput}},
       "Cordless Headset"},
  };
  ASSERT_TRUE(OpenFamily(14));
  for (Case& c : cases) {
    // Each case lists inputs only; the renderer is added here, which is why the cases are not
    // const.
    c.audio.push_back({"Speakers", SimAudioKind::kRenderer});
    // The devices change while the camera stays open, so each switch has to look them up afresh.
    UseAudio(c.audio);
    EXPECT_EQ(Camera().SwitchAudioMonitor(true), com::S_OK) << c.what;
    EXPECT_EQ(ChosenInput(), c.input) << c.what;
    // Without switching off, the next case would meet a monitor that is already on, and its switch
    // would change nothing.
    EXPECT_EQ(Camera().SwitchAudioMonitor(false), com::S_FALSE) << c.what;
  }
}

TEST_F(AudioMonitorTest, WithoutAudioDevicesTheMonitorCountsAsOnAndTheVideoRuns) {
  UseAudio({{"Speakers", SimAudioKind::kRenderer}});
  ASSERT_TRUE(OpenFamily(14));
  GraphRestarts();
  EXPECT_EQ(Camera().SwitchAudioMonitor(true), com::S_OK);
  EXPECT_EQ(ChosenInput(), "");
  EXPECT_EQ(GraphRestarts(), 1);
  // The tee exists outside the graph, switched to pass.
  EXPECT_TRUE(Camera().IsAudioMonitorOn());
  EXPECT_TRUE(core::Process().audio_monitor_on.load());
  // This tells the case from a working path: the tee reports on, but no renderer was connected.
  EXPECT_EQ(Camera().AudioRenderer(), nullptr);
  EXPECT_TRUE(frames_.WaitForMore(2));
}

TEST_F(AudioMonitorTest, ARecordingTakesThePathOutAndPutsItBack) {
  ASSERT_TRUE(OpenFamily(14));
  ASSERT_EQ(Camera().SwitchAudioMonitor(true), com::S_OK);
  GraphRestarts();
  // Unlike SwitchAudioMonitor(false), this leaves the process-wide flag alone, and that flag is
  // what the restore below reads.
  EXPECT_EQ(Camera().RemoveAudioMonitor(), com::S_OK);
  EXPECT_FALSE(Camera().HasAudioTee());
  EXPECT_EQ(GraphRestarts(), 1);
  // What the client asked for stays.
  EXPECT_TRUE(core::Process().audio_monitor_on.load());
  EXPECT_TRUE(frames_.WaitForMore(2));
  EXPECT_EQ(Camera().SetAudioMonitor(core::Process().audio_monitor_on.load()), com::S_OK);
  EXPECT_TRUE(Camera().IsAudioMonitorOn());
  EXPECT_TRUE(SoundArrives());
}

}  // namespace
}  // namespace vidane::device
