// The audio monitor of family-14 cameras: the sound the camera picks up, played through the
// computer's speakers from inside the camera's own graph (audio input → tee → audio renderer).
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "core/plug_messages.h"
#include "core/process_state.h"
#include "device/camera_device.h"
#include "device/pin_search.h"
#include "device/product_table.h"
#include "dshow/media_guids.h"
#include "filters/tee_filter.h"
#include "platform/log.h"
#include "platform/window.h"

namespace vidane::device {

namespace {

using com::ComPtr;
using com::HRESULT;

// Build results that are no failures of the graph: a device could not be bound, or none is listed.
constexpr HRESULT kAudioDeviceMissing = 10;
// Both codes are positive, so com::Failed and a test for a negative value let them pass;
// AddAudioMonitor notices them only by comparing with S_OK.
constexpr HRESULT kAudioDevicesNotListed = 21;
// The camera's own microphone carries one of these words in its name.
constexpr std::string_view kAudioInputMarkers[] = {"Tamsvik", "Cordless"};
constexpr std::size_t kAudioNameBytes = 63;

// Zeroing the whole buffer first and copying at most 63 bytes leaves a terminator after a name of
// any length. The caller holds audio_names_lock.
void StoreName(std::array<char, 64>& buffer, std::string_view name) {
  buffer.fill('\0');
  std::memcpy(buffer.data(), name.data(), std::min(name.size(), kAudioNameBytes));
}

// The audio input: the last device whose name carries a marker word, else the first device.
std::string ChooseAudioInput(const DeviceDiscovery& devices) {
  std::string chosen;
  bool first = true;
  (void)devices.EnumerateFriendlyNames(
      dshow::CLSID_AudioInputDeviceCategory, [&](std::string_view name) {
        const bool marked = std::any_of(
            std::begin(kAudioInputMarkers), std::end(kAudioInputMarkers),
            [name](std::string_view word) { return name.find(word) != std::string_view::npos; });
        // With "Line In", "Cordless Mic", "Webcam" listed in that order, the first is taken as a
        // fallback, the second replaces it and the third changes nothing.
        if (first || marked) chosen = name;
        first = false;
      });
  return chosen.substr(0, kAudioNameBytes);
}

// Takes the first name that is not empty; with no such device the result is empty, which
// BuildAudioPath reports as kAudioDevicesNotListed.
std::string ChooseAudioRenderer(const DeviceDiscovery& devices) {
  std::string chosen;
  (void)devices.EnumerateFriendlyNames(dshow::CLSID_AudioRendererCategory,
                                       [&](std::string_view name) {
                                         if (chosen.empty()) chosen = name;
                                       });
  return chosen.substr(0, kAudioNameBytes);
}

// Gives null when the query fails, with the reason in `hr`; callers use E_NOINTERFACE if `hr`
// holds no failure of its own.
ComPtr<filters::ITeeControl> TeeControl(dshow::IBaseFilter* tee, HRESULT* hr) {
  ComPtr<filters::ITeeControl> control;
  *hr = tee->QueryInterface(filters::ITeeControl::kIid, control.ReleaseAndGetVoidAddressOf());
  return control;
}

}  // namespace

// Builds the path on a graph the caller has stopped. An early return leaves whatever was already
// added in the graph and in the members; RemoveAudioMonitor can take down such a partial path
// because it checks each pointer.
HRESULT CameraDevice::BuildAudioPath() {
  core::ProcessState& process = core::Process();
  {
    // The lock is held only for the clearing and, further down, for the storing, never while
    // devices are enumerated. In between, readers find empty names instead of those of the
    // previous build.
    platform::LockHolder names(process.audio_names_lock);
    process.audio_input_name.fill('\0');
    process.audio_renderer_name.fill('\0');
  }
  if (!tee_) {
    HRESULT created = com::S_OK;
    tee_ = filters::TeeFilter::Create(nullptr, &created);
    if (!tee_) return com::E_OUTOFMEMORY;
    if (com::Failed(created)) return created;
  }
  const std::string input_name = audio_devices_ ? ChooseAudioInput(*audio_devices_) : "";
  const std::string renderer_name = audio_devices_ ? ChooseAudioRenderer(*audio_devices_) : "";
  {
    platform::LockHolder names(process.audio_names_lock);
    StoreName(process.audio_input_name, input_name);
    StoreName(process.audio_renderer_name, renderer_name);
  }
  // This also covers a null audio_devices_, which leaves both names empty, so the pointer can be
  // used without a check from here on.
  if (input_name.empty() || renderer_name.empty()) return kAudioDevicesNotListed;

  // Both are cleared before either search, so a return after the first one cannot leave a renderer
  // from an earlier build behind.
  audio_input_ = nullptr;
  audio_renderer_ = nullptr;
  HRESULT hr = audio_devices_->FindFilterByFriendlyName(
      dshow::CLSID_AudioInputDeviceCategory, input_name, audio_input_.ReleaseAndGetAddressOf());
  if (com::Failed(hr)) return hr;
  hr = audio_devices_->FindFilterByFriendlyName(dshow::CLSID_AudioRendererCategory, renderer_name,
                                                audio_renderer_.ReleaseAndGetAddressOf());
  if (com::Failed(hr)) return hr;
  if (!audio_input_ || !audio_renderer_) return kAudioDeviceMissing;

  if (hr = graph_->AddFilter(audio_input_.Get(), ""); com::Failed(hr)) return hr;
  if (hr = graph_->AddFilter(audio_renderer_.Get(), ""); com::Failed(hr)) return hr;
  // The pin is kept in a member because RemoveAudioMonitor has to disconnect it later.
  if (hr = FindUnconnectedPin(audio_input_.Get(), dshow::PINDIR_OUTPUT,
                              audio_output_pin_.ReleaseAndGetAddressOf());
      com::Failed(hr)) {
    return hr;
  }

  // From here a failure does not return at once: the nested checks skip the remaining steps and
  // `hr` arrives at the one test below.
  hr = graph_->AddFilter(tee_.Get(), "");
  if (com::Succeeded(hr)) {
    ComPtr<dshow::IPin> tee_input;
    hr = FindUnconnectedPin(tee_.Get(), dshow::PINDIR_INPUT, tee_input.ReleaseAndGetAddressOf());
    if (com::Succeeded(hr)) {
      (void)graph_->Connect(audio_output_pin_.Get(), tee_input.Get());
      ComPtr<dshow::IPin> tee_output;
      hr =
          FindUnconnectedPin(tee_.Get(), dshow::PINDIR_OUTPUT, tee_output.ReleaseAndGetAddressOf());
      if (com::Succeeded(hr)) {
        hr = FindUnconnectedPin(audio_renderer_.Get(), dshow::PINDIR_INPUT,
                                renderer_pin_.ReleaseAndGetAddressOf());
        if (com::Succeeded(hr)) hr = graph_->Connect(tee_output.Get(), renderer_pin_.Get());
      }
    }
  }
  // A pin that is already connected is accepted as success; the query that follows overwrites
  // `hr`, so that code never reaches the caller.
  if (com::Failed(hr) && hr != com::VFW_E_ALREADY_CONNECTED) return hr;

  ComPtr<filters::ITeeControl> control = TeeControl(tee_.Get(), &hr);
  if (!control) return com::Failed(hr) ? hr : com::E_NOINTERFACE;
  (void)control->SetBufferSize(filters::kTeeDefaultBufferSize);
  return com::S_OK;
}

// tee_ doubles as the mark that the path exists: while it is set nothing is built again, and
// RemoveAudioMonitor clears it so that a later call can rebuild.
HRESULT CameraDevice::AddAudioMonitor() {
  if (tee_) return com::S_OK;
  ComPtr<dshow::IMediaControl> control = graph_ ? graph_.As<dshow::IMediaControl>() : nullptr;
  if (!control) return com::E_FAIL;
  (void)control->Pause();
  (void)control->Stop();
  const HRESULT built = BuildAudioPath();
  if (built < 0) {
    VIDANE_LOG_ERROR("device", "camera %s: the audio monitor path could not be built (0x%08X)",
                     DescribeRecord(open_record_).c_str(), static_cast<unsigned>(built));
    // The graph was stopped for the build, so it is run again even without the sound. The caller
    // receives the result of Run, not that of the build.
    return control->Run();
  }
  if (built != com::S_OK) {
    VIDANE_LOG_INFO("device", "camera %s: no audio monitor devices (%d)",
                    DescribeRecord(open_record_).c_str(), static_cast<int>(built));
  }
  HRESULT result = com::S_OK;
  if (com::Failed(control->Run())) {
    VIDANE_LOG_ERROR("device", "camera %s: the graph did not run with the audio monitor",
                     DescribeRecord(open_record_).c_str());
    (void)control->Stop();
    // Any result but S_OK makes SetAudioMonitor remove the path, which also tries to run the graph
    // again without it.
    result = com::E_FAIL;
  } else {
    RefreshRunStart();
  }
  (void)platform::PostMessage(window_, core::plug_message::kGraphRestarted, 0, 0);
  return result;
}

// Works from the outside in: stop the graph, disconnect the pins, remove the filters, drop the
// references, run again. Pins and filters must still be referenced when the graph is asked to let
// go of them, so the members are cleared only after each step.
HRESULT CameraDevice::RemoveAudioMonitor() {
  ComPtr<dshow::IMediaControl> control = graph_ ? graph_.As<dshow::IMediaControl>() : nullptr;
  if (control) {
    (void)control->Pause();
    (void)control->Stop();
  }
  if (graph_) {
    if (renderer_pin_) (void)graph_->Disconnect(renderer_pin_.Get());
    if (audio_output_pin_) (void)graph_->Disconnect(audio_output_pin_.Get());
  }
  renderer_pin_ = nullptr;
  audio_output_pin_ = nullptr;
  if (graph_) {
    if (audio_input_) (void)graph_->RemoveFilter(audio_input_.Get());
    if (audio_renderer_) (void)graph_->RemoveFilter(audio_renderer_.Get());
    if (tee_) (void)graph_->RemoveFilter(tee_.Get());
  }
  audio_input_ = nullptr;
  audio_renderer_ = nullptr;
  tee_ = nullptr;
  if (control && com::Succeeded(control->Run())) RefreshRunStart();
  (void)platform::PostMessage(window_, core::plug_message::kGraphRestarted, 0, 0);
  return com::S_OK;
}

// Drops the references without touching the graph, which may still hold the filters; CloseCamera
// calls it just before it releases the graph itself.
void CameraDevice::ReleaseAudioMonitor() {
  renderer_pin_ = nullptr;
  audio_output_pin_ = nullptr;
  audio_input_ = nullptr;
  audio_renderer_ = nullptr;
  tee_ = nullptr;
}

HRESULT CameraDevice::SetAudioMonitor(bool on) {
  if (open_record_.family != family::kAudioMonitor) return com::S_OK;
  if (on) {
    // A path that fails is taken down again and audio_monitor_on keeps its earlier value, since
    // only a successful unmute below sets it.
    if (AddAudioMonitor() != com::S_OK) (void)RemoveAudioMonitor();
  } else {
    if (tee_) (void)RemoveAudioMonitor();
    core::Process().audio_monitor_on.store(false);
  }
  // tee_ is null here after every switch to off, because RemoveAudioMonitor clears it, and after a
  // switch to on whose path was removed again. S_FALSE therefore means that no path exists.
  if (!tee_) return com::S_FALSE;
  HRESULT hr = com::S_OK;
  ComPtr<filters::ITeeControl> control = TeeControl(tee_.Get(), &hr);
  if (!control) return com::Failed(hr) ? hr : com::E_NOINTERFACE;
  hr = control->SetAudioMute(on ? 0 : 1);
  if (com::Succeeded(hr)) core::Process().audio_monitor_on.store(true);
  return hr;
}

bool CameraDevice::IsAudioMonitorOn() {
  if (open_record_.family != family::kAudioMonitor || !tee_) return false;
  HRESULT hr = com::S_OK;
  ComPtr<filters::ITeeControl> control = TeeControl(tee_.Get(), &hr);
  // Only S_FALSE, the answer for "not muted", counts as on; any other result reads as off.
  return control && control->IsAudioMuted() == com::S_FALSE;
}

HRESULT CameraDevice::SwitchAudioMonitor(bool on) {
  if (open_record_.family != family::kAudioMonitor) return com::S_OK;
  // The presence of the tee is compared, not its mute state; a request that matches it returns
  // before the video is interrupted.
  if (on == (tee_ != nullptr)) return com::S_OK;
  StopGraph();
  const HRESULT result = SetAudioMonitor(on);
  // SetAudioMonitor may already have run the graph, but it does not touch running_. StartGraph is
  // what sets running_ again after StopGraph cleared it.
  StartGraph();
  return result;
}

}  // namespace vidane::device
