// The camera side of the client operations: what a CameraClient asks of the shared VideoDevice
// (the open camera, its threads, preview windows, captures and stills). The camera layer supplies
// the implementation; a server built without it has none, and then no client ever gets a camera:
// every operation that needs one takes its no-camera path.
//
// Every call is made with ServerLock held by the calling thread, and only for a client whose
// device is set, except the frame capture and the snapshots, which take it themselves and release
// it while they wait for the camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "clients/client_records.h"
#include "com/hresult.h"
#include "core/process_state.h"
#include "device/device_record.h"

namespace vidane::clients {

class CameraClient;

// A preview window as a client registers it: handle, destination rectangle, visible flag.
struct PreviewPlacement {
  core::WindowHandle window = 0;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::int32_t visible = 0;
};

// The frame-by-frame recorder a mode-3 capture owns.
class CaptureRecorder {
 public:
  virtual ~CaptureRecorder() = default;
  virtual std::int32_t Mode() const = 0;
};

class CameraBackend {
 public:
  virtual ~CameraBackend() = default;

  // Opening and closing. OpenCamera runs the open from the matching DeviceList entry on: reuse
  // or replace the VideoDevice, attach the client and every client that follows a newly opened
  // camera, load and share their preferences. False with the client's error code set on failure.
  virtual bool OpenCamera(CameraClient& client, device::DeviceRecord& known) = 0;
  // Detaches the client from its VideoDevice (preview window, recorder), destroying the
  // VideoDevice when no client and no preview window is left.
  virtual void CloseCamera(CameraClient& client) = 0;

  // The VideoDevice's state.
  virtual device::DeviceRecord* Record(runtime::VideoDevice& device) = 0;
  virtual bool IsOpen(runtime::VideoDevice& device) = 0;
  // True with the recording's kind while a recording graph runs.
  virtual bool IsRecording(runtime::VideoDevice& device, std::int32_t* kind) = 0;
  virtual bool HasCameraDevice(runtime::VideoDevice& device) = 0;

  // Properties and sizes.
  virtual bool SetProperty(CameraClient& client, std::int32_t number, std::int32_t value) = 0;
  virtual bool GetProperty(CameraClient& client, std::int32_t number, std::int32_t* value) = 0;
  virtual bool AcceptsProperty(runtime::VideoDevice& device, std::int32_t number) = 0;
  virtual bool SetVideoSize(CameraClient& client, std::int32_t width, std::int32_t height) = 0;
  virtual bool SetCameraStillSize(runtime::VideoDevice& device, std::int32_t width,
                                  std::int32_t height) = 0;
  virtual bool IsSizeSupported(runtime::VideoDevice& device, std::int32_t width,
                               std::int32_t height) = 0;
  virtual bool IsStillSizeSupported(runtime::VideoDevice& device, std::int32_t width,
                                    std::int32_t height) = 0;
  virtual bool CountSmallFormats(runtime::VideoDevice& device, std::int32_t* count) = 0;
  virtual bool GetSmallFormat(runtime::VideoDevice& device, std::int32_t index,
                              VideoFormatRecord* format) = 0;
  virtual void ResetMotion(runtime::VideoDevice& device) = 0;

  // Preview windows.
  virtual bool AttachPreview(CameraClient& client, const PreviewPlacement& placement) = 0;
  virtual bool DetachPreview(CameraClient& client) = 0;
  virtual bool MovePreview(CameraClient& client, const PreviewPlacement& placement) = 0;
  virtual bool FindPreview(CameraClient& client, PreviewPlacement* placement) = 0;
  // After a shared size change: the client's preview entry takes its new video size and the
  // window's visibility.
  virtual void ResizePreview(CameraClient& client) = 0;

  // Captures and stills.
  virtual bool StartCapture(CameraClient& client) = 0;
  virtual bool StopCapture(CameraClient& client) = 0;
  // The frame capture and the stills are called without ServerLock: they take it for the state they read and let it
  // go while the camera is awaited (the frame they wait for is processed under it).
  virtual bool CaptureFrame(CameraClient& client) = 0;
  virtual bool SnapshotToFile(CameraClient& client, const std::string& path) = 0;
  virtual bool SnapshotToMemory(CameraClient& client, std::uint8_t* destination,
                                std::size_t size) = 0;
  virtual bool SnapshotStill(CameraClient& client, std::uint8_t* destination, std::size_t size) = 0;
  virtual bool SetKeepStreaming(CameraClient& client, bool on) = 0;

  // Dialog, audio monitor and the raw kernel-streaming pass-through.
  virtual bool ShowPropertiesAsync(runtime::VideoDevice& device) = 0;
  virtual bool IsAudioMonitorOn(runtime::VideoDevice& device) = 0;
  virtual com::HRESULT SetAudioMonitor(runtime::VideoDevice& device, bool on) = 0;
  virtual bool PassKsProperty(runtime::VideoDevice& device, std::int32_t sub,
                              const std::uint8_t* in, std::int32_t in_size, std::uint8_t* out,
                              std::int32_t out_size) = 0;
};

}  // namespace vidane::clients
