// The client operations on the shared VideoDevice: opening a camera (reusing the VideoDevice of
// the same camera, or replacing it and moving every client and preview window to the new one),
// closing it when the last client leaves, camera properties through the VideoDevice's property
// types, motion detection switches, video sizes and preview windows. It is also what PlugWindow
// needs of the VideoDevices (their recording window, their end at shut-down).
//
// VideoDeviceList owns the VideoDevices: a device is made here, appended once its camera has
// opened, and retired (its camera closed at once; deleted now, or when the last operation that
// holds a use of it ends) when it leaves the list.
//
// Threads: every call is made with ServerLock held, on a command thread, the PlugThread or the
// main thread at shut-down. Its one changing field is guarded by ServerLock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clients/camera_backend.h"
#include "core/process_state.h"
#include "runtime/video_device.h"
#include "runtime/video_device_hooks.h"

namespace vidane::clients {

class VideoDeviceBackend final : public CameraBackend, public runtime::VideoDeviceHooks {
 public:
  // Preview windows carried from a replaced VideoDevice to the new one; any beyond are dropped.
  static constexpr std::size_t kCarriedPreviewWindows = 15;

  // `services` are given to every VideoDevice made here.
  explicit VideoDeviceBackend(const runtime::VideoDevice::Services& services)
      : services_(services) {}

  bool OpenCamera(CameraClient& client, device::DeviceRecord& known) override
      REQUIRES(core::Process().server_lock);
  // From now on every open fails (error 7): the server is ending, and a camera opened now would
  // outlive the shut-down's closing of the clients' cameras.
  void RefuseOpens() REQUIRES(core::Process().server_lock) { refusing_opens_ = true; }
  void CloseCamera(CameraClient& client) override REQUIRES(core::Process().server_lock);

  device::DeviceRecord* Record(runtime::VideoDevice& device) override
      REQUIRES(core::Process().server_lock);
  bool IsOpen(runtime::VideoDevice& device) override;
  bool IsRecording(runtime::VideoDevice& device, std::int32_t* kind) override
      REQUIRES(core::Process().server_lock);
  bool HasCameraDevice(runtime::VideoDevice& device) override REQUIRES(core::Process().server_lock);

  bool SetProperty(CameraClient& client, std::int32_t number, std::int32_t value) override
      REQUIRES(core::Process().server_lock);
  bool GetProperty(CameraClient& client, std::int32_t number, std::int32_t* value) override
      REQUIRES(core::Process().server_lock);
  bool AcceptsProperty(runtime::VideoDevice& device, std::int32_t number) override
      REQUIRES(core::Process().server_lock);
  bool SetVideoSize(CameraClient& client, std::int32_t width, std::int32_t height) override
      REQUIRES(core::Process().server_lock);
  bool SetCameraStillSize(runtime::VideoDevice& device, std::int32_t width,
                          std::int32_t height) override REQUIRES(core::Process().server_lock);
  bool IsSizeSupported(runtime::VideoDevice& device, std::int32_t width,
                       std::int32_t height) override REQUIRES(core::Process().server_lock);
  bool IsStillSizeSupported(runtime::VideoDevice& device, std::int32_t width,
                            std::int32_t height) override REQUIRES(core::Process().server_lock);
  bool CountSmallFormats(runtime::VideoDevice& device, std::int32_t* count) override
      REQUIRES(core::Process().server_lock);
  bool GetSmallFormat(runtime::VideoDevice& device, std::int32_t index,
                      VideoFormatRecord* format) override REQUIRES(core::Process().server_lock);
  void ResetMotion(runtime::VideoDevice& device) override REQUIRES(core::Process().server_lock);

  bool AttachPreview(CameraClient& client, const PreviewPlacement& placement) override
      REQUIRES(core::Process().server_lock);
  bool DetachPreview(CameraClient& client) override REQUIRES(core::Process().server_lock);
  bool MovePreview(CameraClient& client, const PreviewPlacement& placement) override
      REQUIRES(core::Process().server_lock);
  bool FindPreview(CameraClient& client, PreviewPlacement* placement) override
      REQUIRES(core::Process().server_lock);
  void ResizePreview(CameraClient& client) override REQUIRES(core::Process().server_lock);

  bool StartCapture(CameraClient& client) override REQUIRES(core::Process().server_lock);
  bool StopCapture(CameraClient& client) override REQUIRES(core::Process().server_lock);
  bool CaptureFrame(CameraClient& client) override EXCLUDES(core::Process().server_lock);
  bool SnapshotToFile(CameraClient& client, const std::string& path) override
      EXCLUDES(core::Process().server_lock);
  bool SnapshotToMemory(CameraClient& client, std::uint8_t* destination, std::size_t size) override
      EXCLUDES(core::Process().server_lock);
  bool SnapshotStill(CameraClient& client, std::uint8_t* destination, std::size_t size) override
      EXCLUDES(core::Process().server_lock);
  bool SetKeepStreaming(CameraClient& client, bool on) override
      REQUIRES(core::Process().server_lock);

  bool ShowPropertiesAsync(runtime::VideoDevice& device) override
      REQUIRES(core::Process().server_lock);
  bool IsAudioMonitorOn(runtime::VideoDevice& device) override
      REQUIRES(core::Process().server_lock);
  com::HRESULT SetAudioMonitor(runtime::VideoDevice& device, bool on) override
      REQUIRES(core::Process().server_lock);
  bool PassKsProperty(runtime::VideoDevice& device, std::int32_t sub, const std::uint8_t* in,
                      std::int32_t in_size, std::uint8_t* out, std::int32_t out_size) override
      REQUIRES(core::Process().server_lock);

  // runtime::VideoDeviceHooks
  core::WindowHandle RecordingWindow(runtime::VideoDevice& device) override
      REQUIRES(core::Process().server_lock);
  void StopAndDelete(runtime::VideoDevice* device) override REQUIRES(core::Process().server_lock);

 private:
  // Mode 3 of StartCapture: opens the client's frame-by-frame recording.
  bool StartRecording(CameraClient& client, runtime::VideoDevice& device)
      REQUIRES(core::Process().server_lock);
  bool StartFrameCapture(CameraClient& client, runtime::VideoDevice& device)
      REQUIRES(core::Process().server_lock);
  // Properties 19 and 20.
  bool SetMotionDetection(CameraClient& client, bool on) REQUIRES(core::Process().server_lock);
  bool SetMotionSensitivity(CameraClient& client, std::int32_t value)
      REQUIRES(core::Process().server_lock);
  // Switches motion detection on for the client: the motion clock restarts, the client's preview
  // window becomes the motion window, a new detector runs with the client's sensitivity.
  void ArmMotion(runtime::VideoDevice& device, CameraClient& client)
      REQUIRES(core::Process().server_lock);
  // Takes the VideoDevices out of VideoDeviceList one by one, ending each, and collects the
  // preview windows to carry over and those beyond kCarriedPreviewWindows, which are dropped;
  // false when it meets one that records, which stays.
  bool EndVideoDevices(std::vector<runtime::PreviewWindow>* carried,
                       std::vector<core::WindowHandle>* dropped)
      REQUIRES(core::Process().server_lock);

  const runtime::VideoDevice::Services services_;
  bool refusing_opens_ GUARDED_BY(core::Process().server_lock) = false;
};

}  // namespace vidane::clients
