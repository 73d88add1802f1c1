// What a VideoDevice asks of the camera it owns: the device layer's CameraDevice (the camera's
// capture graph, its formats and its kernel-streaming controls) as seen from the runtime. The
// device layer implements it; tests give fakes.
//
// The hardware still path, the audio monitor and the settings dialog have defaults that describe
// a camera without them, so an implementation overrides them only once it offers them.
//
// Threads: a CameraDeviceApi has no lock of its own. Its owner calls it under ServerLock, or on the
// VideoThread while the thread that holds ServerLock waits for the open to finish. The frame
// callback is called on the camera graph's streaming thread. TakeHardwareStill is the exception:
// it runs on a command thread without ServerLock, also while CloseCamera runs (which makes it
// fail at once); the owner keeps the object alive until it has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "com/hresult.h"
#include "device/device_record.h"
#include "dshow/formats.h"
#include "filters/frame_hooks.h"
#include "runtime/core_names.h"

namespace vidane::runtime {

class CameraDeviceApi {
 public:
  virtual ~CameraDeviceApi() = default;

  // Stored for every later open; given at once to a sink that exists.
  virtual void SetFrameCallback(filters::FrameCallback callback) = 0;

  // Closes whatever was open, resolves `record` to the camera, builds and starts its graph at
  // the requested size; device events go to `notify_window`. True only when the graph runs.
  virtual bool OpenCamera(const device::DeviceRecord& record, WindowHandle notify_window,
                          std::uint16_t width, std::uint16_t height) = 0;
  // Stops and dismantles everything; may be called when nothing is open.
  virtual void CloseCamera() = 0;

  // Changes the capture size (stopping and restarting a running graph); always true.
  virtual bool SetImageSize(std::int32_t width, std::int32_t height) = 0;
  // Position of the first entry of the format list with exactly that size; nothing when there
  // is none (or no stream configuration or chosen pin).
  virtual std::optional<std::int32_t> FindFormatIndex(std::int32_t width, std::int32_t height) = 0;
  // The current format header, normalised to uncompressed 24-bit RGB; nothing before the first
  // open.
  virtual std::optional<dshow::BitmapInfoHeader> CurrentFormat() const = 0;
  // The formats the camera offers, in the order of its capabilities.
  virtual std::vector<dshow::VideoInfoHeader> Formats() const = 0;
  // The frame time of the format the camera streams now (100 ns units); 0 when unknown.
  virtual dshow::ReferenceTime CurrentFrameTime() const { return 0; }
  // The graph clock's time when the graph last started running (100 ns units).
  virtual dshow::ReferenceTime GetRunStartTime() const = 0;
  // 0, 1 or 2 for cameras of family 11 (read at open); 1 otherwise.
  virtual std::int32_t Family11Mode() const = 0;

  // A client's property type, translated to the camera's properties, for the camera `record`
  // names: true when the type is supported (whatever the camera answered). A get writes the
  // value for the types that have one.
  virtual bool SetPropertyByType(const device::DeviceRecord* record, std::int32_t type,
                                 std::int32_t value) = 0;
  virtual bool GetPropertyByType(const device::DeviceRecord* record, std::int32_t type,
                                 std::int32_t* value) = 0;
  // A client's raw property request, its buffers passed as they are: 1 when the driver took it,
  // -1 otherwise.
  virtual std::int32_t PassKsProperty(const std::uint8_t* in, std::uint32_t in_size,
                                      std::uint8_t* out, std::uint32_t out_size) = 0;

  // The hardware still path: none by default.
  virtual bool HasStillPath() { return false; }
  virtual bool IsStillSizeSupported(std::int32_t /*width*/, std::int32_t /*height*/) {
    return false;
  }
  virtual bool GetStillSize(std::int32_t* /*width*/, std::int32_t* /*height*/) { return false; }
  virtual bool SetStillSize(std::int32_t /*width*/, std::int32_t /*height*/) { return false; }
  // One picture from the still pin into `picture` (a 40-byte header and the pixel rows, never
  // written past its end); waits up to 12 s for the frame.
  virtual bool TakeHardwareStill(std::span<std::uint8_t> /*picture*/) { return false; }

  // The audio monitor: cameras without one ignore every switch (result 0). A client's switch
  // acts only when the state differs and passes on the monitor's status (1 when switched off).
  virtual bool IsAudioMonitorOn() { return false; }
  virtual com::HRESULT SwitchAudioMonitor(bool /*on*/) { return com::S_OK; }
  // Around a recording: the path is taken out of the camera's graph, and put back afterwards to
  // the process-wide state (both restart the graph; nothing for a camera without the monitor).
  virtual void RemoveAudioMonitor() {}
  virtual void RestoreAudioMonitor() {}

  // Shows the camera's settings dialog owned by `owner` and returns once it is closed: 1, or 0
  // when no camera is open. By default the camera has no pages and nothing is shown.
  virtual std::int32_t ShowPropertyPages(WindowHandle /*owner*/) { return 1; }
};

// Makes the CameraDevice of a VideoDevice that opens its camera; null when none can be made.
using CameraDeviceFactory = std::function<std::unique_ptr<CameraDeviceApi>()>;

}  // namespace vidane::runtime
