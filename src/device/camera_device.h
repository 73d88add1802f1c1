// CameraDevice: one open camera. It owns the camera's filter graph, in which the camera's capture
// or preview pin feeds a VideoFrameSink (filters/frame_sink.h) whose FrameCallback takes every
// frame out of the device layer; the capture filter; the negotiated format; the list of formats
// the camera offers; the device event monitor; and the kernel-streaming requests to the driver.
//
// OpenCamera(record, window, width, height):
//   close what was open; resolve the record to a fresh camera and its capture filter; build the
//   graph (capture graph builder over a filter graph, the capture filter added unnamed); find the
//   stream configuration on the capture pin; find the preview and capture pins; add a video frame
//   sink and connect a camera pin to it with intelligent connection (the capture pin first on a
//   WDM system for a camera with a family, else the preview pin first); take the connected pin's
//   own stream configuration when it has one (the format of the frames is that pin's) and list
//   its formats; start the device event monitor and enable the camera's events; ask for 24-bit
//   RGB at the requested size (frame interval from the camera's capabilities, else what the
//   format had, else 66 ms), falling back to changing only the size and then to the camera's own
//   listed format of that size, and keep the format the camera then reports, normalised to 24-bit
//   RGB; set up the still pin path (device/still_pin_path.h) at the requested size when the camera
//   has a triggerable still pin; arm; hand the sink the frame callback; read the family-11 mode
//   byte; run. Any failure before arming leaves the device closed.
// Every start reconnects the still pin, and every size change sets the still pin to the new
// size. A still size of its own (SetStillSize) runs the video at 640 × 480.
// StopGraph pauses, waits 100 ms, stops and waits 200 ms, so a size change on a running camera
// costs at least 300 ms.
//
// Image arithmetic: stride = ((width × 24 + 31) & ~31) / 8, size = stride × height; only
// GetCurrentVideoInfo reports width × height × 3.
//
// Threads: no lock of its own. The owner (the video device) calls it under ServerLock from the
// command paths and its own threads. The frame callback runs on the graph's streaming thread and
// may read GetRunStartTime. TakeHardwareStill runs without ServerLock, also while the camera is
// closed (the still path has a lock of its own); the device must outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "com/com_ptr.h"
#include "device/device_event_monitor.h"
#include "device/device_record.h"
#include "device/discovery.h"
#include "device/legacy_driver.h"
#include "device/property_translation.h"
#include "device/still_pin_path.h"
#include "dshow/capture_interfaces.h"
#include "dshow/filter_interfaces.h"
#include "dshow/graph_interfaces.h"
#include "dshow/ks_interfaces.h"
#include "filters/frame_hooks.h"
#include "filters/frame_sink.h"
#include "platform/message.h"
#include "vfw/codec_registry.h"

namespace vidane::device {

// Turns the record a client chose into the fresh camera with its capture filter.
using CameraResolver = std::function<std::optional<ResolvedCamera>(const DeviceRecord&)>;

inline constexpr std::uint16_t kInitialWidth = 320;
inline constexpr std::uint16_t kInitialHeight = 240;
// Frame interval asked for when neither the camera's capabilities nor its format give one.
inline constexpr dshow::ReferenceTime kDefaultFrameInterval = 660000;
// StopGraph's waits.
inline constexpr std::uint32_t kWaitAfterPauseMs = 100;
inline constexpr std::uint32_t kWaitAfterStopMs = 200;
// The family-11 mode byte: one byte of device memory at this address.
inline constexpr std::uint32_t kModeByteAddress = 0xF1;
// The video size while the still pin takes pictures of a size of its own.
inline constexpr std::uint16_t kStillVideoWidth = 640;
inline constexpr std::uint16_t kStillVideoHeight = 480;

class CameraDevice final : public CameraControl {
 public:
  // `codecs` decodes compressed camera formats in the sink; it must outlive the device.
  explicit CameraDevice(CameraResolver resolver,
                        const vfw::CodecRegistry& codecs = vfw::CodecRegistry::Installed());
  ~CameraDevice() override;
  CameraDevice(const CameraDevice&) = delete;
  CameraDevice& operator=(const CameraDevice&) = delete;

  // Stored for every later open; a sink that exists gets it at once.
  void SetFrameCallback(filters::FrameCallback callback);

  // True only when the graph runs afterwards.
  bool OpenCamera(const DeviceRecord& requested, platform::WindowHandle window, std::uint16_t width,
                  std::uint16_t height);
  void CloseCamera();
  bool StartGraph();
  bool StopGraph();
  // Always true.
  bool SetImageSize(std::uint16_t width, std::uint16_t height);
  // The position in the format list of the first format of exactly that size.
  std::optional<std::size_t> FindFormatIndex(std::int32_t width, std::int32_t height) const;
  // AvgTimePerFrame of the capability of that size (100 ns units); 0 when unknown.
  dshow::ReferenceTime GetFrameInterval(std::int32_t width, std::int32_t height) const;
  // The current format as 24-bit RGB with biSizeImage = width × height × 3.
  bool GetCurrentVideoInfo(dshow::VideoInfoHeader* out) const;
  dshow::ReferenceTime GetRunStartTime() const { return run_start_.load(); }

  // The camera's still pin (device/still_pin_path.h).
  bool HasStillPath() { return still_.HasStillPath(); }
  bool GetStillSize(std::int32_t* width, std::int32_t* height) {
    return still_.GetStillSize(width, height);
  }
  bool IsStillSizeSupported(std::int32_t width, std::int32_t height) {
    return still_.IsStillSizeSupported(width, height);
  }
  // The still pin to that size; a running graph is stopped meanwhile and its video size becomes
  // 640 × 480. True when the still pin took the size.
  bool SetStillSize(std::int32_t width, std::int32_t height);
  bool TakeHardwareStill(std::span<std::uint8_t> picture) {
    return still_.TakeHardwareStill(picture);
  }

  // The camera's settings dialog owned by `owner` (device/camera_property_pages.cc); returns once
  // it was closed. 0 when no camera is open, or on a legacy system when the driver's library
  // cannot be loaded; 1 otherwise, whether or not a dialog came up. A camera of family 0 on a
  // WDM system shows its source dialog with the graph stopped; `graph_change` runs that stop and
  // the restart (the caller serialises them with its other users of the device; it may leave a
  // change out when the device is going). Without it they run as they are.
  using GraphChange = std::function<void(const std::function<void()>& change)>;
  std::int32_t ShowPropertyPages(platform::WindowHandle owner,
                                 const GraphChange& graph_change = {});
  // The legacy driver's library, by name or path (kLegacyDriverLibrary unless changed).
  void set_legacy_driver_library(std::string name) { legacy_driver_library_ = std::move(name); }

  // The audio monitor of family-14 cameras (device/camera_audio_monitor.cc): the camera's sound
  // routed inside its graph from the audio input whose name carries a marker word (else the
  // first) through a tee into the first audio renderer. Every change pauses, stops and reruns
  // the graph and posts kGraphRestarted to the notification window.
  // Where the audio devices come from; without it there are none.
  void set_audio_devices(const DeviceDiscovery* discovery) { audio_devices_ = discovery; }
  // 0 for another family. On: the path is added (and taken out again when that fails). Off: the
  // path goes and the process-wide state becomes off. Then 1 when no tee exists, else the tee's
  // switch result (0 on success, which makes the process-wide state on), or the error of asking
  // for the tee's control.
  com::HRESULT SetAudioMonitor(bool on);
  // 1 for a family-14 camera whose tee exists and passes audio.
  bool IsAudioMonitorOn();
  // A client's switch: for a family-14 camera not already in that state (on with a tee, off
  // without one) the graph stops, SetAudioMonitor runs and the graph starts again; its result.
  // 0 with nothing changed otherwise.
  com::HRESULT SwitchAudioMonitor(bool on);
  // Builds and adds the path unless a tee exists (0); E_FAIL without a graph, or when the graph
  // does not run again afterwards. A build that finds no devices (10, 21) counts as success.
  com::HRESULT AddAudioMonitor();
  // Takes the path out of the graph (also for a recording) and reruns the graph. Always 0.
  com::HRESULT RemoveAudioMonitor();
  bool HasAudioTee() const { return tee_ != nullptr; }
  // The renderer the path plays through while it is in the graph, or null.
  dshow::IBaseFilter* AudioRenderer() const { return audio_renderer_.Get(); }

  // Kernel-streaming control (device/ks_control.h), sent to the capture pin's handle.
  // 1 when the request was sent, -1 without a handle; the driver's answer is not examined.
  int GetCameraProperty(std::uint32_t id, std::uint32_t* value) override;
  int SetCameraProperty(std::uint32_t id, std::uint32_t value) override;
  // Whether the driver answered the read; false without a handle.
  bool ReadDeviceBytes(std::uint32_t address, std::span<std::uint8_t> out);
  // A client's raw property request: 1 when the driver accepted it, -1 when it refused or there
  // is no handle. Nothing beyond the two spans is touched.
  int PassKsProperty(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  // Enables the four device events with the monitor's handles; the first enable's success.
  bool EnableDeviceEvents();
  int Family11Mode() const override { return family11_mode_; }

  bool IsOpen() const { return capture_filter_ != nullptr; }
  bool IsRunning() const { return running_; }
  bool IsArmed() const { return armed_; }
  std::uint16_t Width() const { return width_; }
  std::uint16_t Height() const { return height_; }
  // The opened camera's record (all zero when closed).
  const DeviceRecord& OpenRecord() const { return open_record_; }
  // The format in force, normalised to 24-bit RGB; none before the first open.
  const std::optional<dshow::BitmapInfoHeader>& CurrentFormat() const { return current_format_; }
  const std::vector<dshow::VideoInfoHeader>& Formats() const { return formats_; }
  platform::WindowHandle NotificationWindow() const { return window_; }
  dshow::IBaseFilter* CaptureFilter() const { return capture_filter_.Get(); }
  dshow::IPin* ChosenPin() const { return chosen_pin_.Get(); }
  dshow::IGraphBuilder* Graph() const { return graph_.Get(); }
  const DeviceEventMonitor& EventMonitor() const { return monitor_; }

 private:
  // Steps of the open; false fails it.
  bool BuildGraph(const DeviceRecord& requested);
  void BuildFormatList();
  bool ConnectToSink();
  bool ConnectPin(dshow::IPin* pin);
  bool NegotiateFormat();
  // Asks for 24-bit RGB of width × height based on `format`, falling back to the size alone;
  // with `use_default` a format without frame interval gets kDefaultFrameInterval. Then reads the
  // format back into current_format_.
  void RequestFormat(dshow::MediaType format, std::uint16_t width, std::uint16_t height,
                     bool use_default);
  // The stream configuration's capability at that index; false for a stand-in (-1) or a failure.
  bool GetCapability(std::int32_t capability, dshow::MediaType* type) const;
  // Sets the camera's own listed format of that size; false when it lists none or refuses it.
  bool SetListedFormat(std::uint16_t width, std::uint16_t height);
  void NormaliseCurrentFormat();
  bool Arm();
  void ReadFamily11Mode();
  // The graph clock's time becomes the run start.
  void RefreshRunStart();
  // The audio path's build: 0, an error, 10 (a device could not be bound) or 21 (no input or
  // no renderer listed).
  com::HRESULT BuildAudioPath();
  // Releases the audio monitor's members (the graph keeps what was added to it).
  void ReleaseAudioMonitor();
  com::ComPtr<dshow::IKsHandle> DeviceHandle(com::ComPtr<dshow::IKsObject>* object) const;

  const CameraResolver resolver_;
  const vfw::CodecRegistry& codecs_;

  bool running_ = false;
  bool armed_ = false;
  com::ComPtr<dshow::ICaptureGraphBuilder> builder_;
  com::ComPtr<dshow::IGraphBuilder> graph_;
  com::ComPtr<dshow::IAMStreamConfig> stream_config_;
  com::ComPtr<dshow::IBaseFilter> capture_filter_;
  com::ComPtr<filters::FrameSink> sink_;
  com::ComPtr<dshow::IPin> preview_pin_;
  com::ComPtr<dshow::IPin> capture_pin_;
  com::ComPtr<dshow::IPin> chosen_pin_;
  std::uint16_t width_ = kInitialWidth;
  std::uint16_t height_ = kInitialHeight;
  filters::FrameCallback callback_;
  std::optional<dshow::BitmapInfoHeader> current_format_;
  platform::WindowHandle window_ = platform::kNoWindow;
  DeviceRecord open_record_ = ClosedRecord();
  // One entry per VIDEOINFOHEADER capability, with the capability's index beside it.
  std::vector<dshow::VideoInfoHeader> formats_;
  std::vector<std::int32_t> format_caps_;
  std::atomic<dshow::ReferenceTime> run_start_{0};
  int family11_mode_ = 1;
  DeviceEventMonitor monitor_;
  StillPinPath still_;
  std::string legacy_driver_library_ = kLegacyDriverLibrary;
  // The audio monitor.
  const DeviceDiscovery* audio_devices_ = nullptr;
  com::ComPtr<dshow::IBaseFilter> tee_;
  com::ComPtr<dshow::IBaseFilter> audio_input_;
  com::ComPtr<dshow::IBaseFilter> audio_renderer_;
  com::ComPtr<dshow::IPin> renderer_pin_;
  com::ComPtr<dshow::IPin> audio_output_pin_;

  static DeviceRecord ClosedRecord();
};

}  // namespace vidane::device
