// An output pin of a simulated camera: the capture, preview or still pin.
//
// Formats: the pin offers the camera's format list (IAMStreamConfig capabilities, each a
// VIDEOINFOHEADER type) and accepts, for a connection or SetFormat, every listed format, and any
// listed size as 24-bit RGB unless the camera converts only the sizes it lists as RGB24; anything
// else is refused. Each pin keeps its own format: a format set on one pin leaves the others as
// they are, as on a real camera. What is asked for is
// read from the bitmap header, whatever the type's subtype says. A frame interval
// outside 1/120 s .. 1 s is brought inside it, and none (0) takes the listed one. SetFormat on a
// connected pin reconnects it through the graph, after asking the connected pin whether it takes
// the new type (VFW_E_INVALIDMEDIATYPE when it does not, with nothing changed).
//
// Frames: the capture and preview pins deliver one frame per frame interval while the filter
// runs, time-stamped with the graph's stream time (start = n × interval, stop = start +
// interval, media times n and n + 1, where n counts frame intervals since the stream began);
// when the stream falls behind by a whole interval it skips to the present slot and marks the
// next frame as a discontinuity. The still pin delivers one frame per trigger (SetMode with
// VideoControlFlag_Trigger), stamped with the stream time at which it was made; a camera whose
// trigger is set to fail refuses the trigger (E_FAIL), one set to never accepts it and delivers
// nothing. Nothing is
// delivered while paused, or while the camera is absent.
//
// The pin answers its category through IKsPropertySet (AMPROPSETID_Pin), hands out the camera's
// kernel-streaming handle through IKsObject, and passes IAMVideoControl on to its filter.
//
// Threads: as dshow::SourceStream; SetMode and the queries from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "drivers/frame_encoder.h"
#include "drivers/scene.h"
#include "drivers/sim_camera_device.h"
#include "drivers/sim_config.h"
#include "dshow/capture_interfaces.h"
#include "dshow/ks_interfaces.h"
#include "dshow/live_stream.h"
#include "platform/lock.h"

namespace vidane::drivers {

class SimCameraFilter;

// The media type of a listed format: video, FORMAT_VideoInfo, the subtype of its compression.
dshow::MediaType MakeSimVideoType(const SimFormat& format);

class SimVideoPin final : public dshow::LiveStream,
                          public dshow::IAMStreamConfig,
                          public dshow::IKsObject {
 public:
  // `rgb24_any_size`: every listed size is offered as RGB24 too.
  SimVideoPin(SimCameraFilter* filter, SimPinRole role, std::vector<SimFormat> formats,
              SimScene scene, bool rgb24_any_size = true);

  VIDANE_DSHOW_PIN_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override;

  // Negotiation.
  com::HRESULT GetMediaType(int position, dshow::MediaType* type) override;
  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  com::HRESULT SetMediaType(const dshow::MediaType& type) override;
  com::HRESULT DecideBufferSize(dshow::IMemAllocator* allocator,
                                dshow::AllocatorProperties* request) override;

  // Streaming.
  com::HRESULT Active() override;
  com::HRESULT FillBuffer(dshow::IMediaSample* sample) override;

  // IAMStreamConfig
  com::HRESULT SetFormat(const dshow::MediaType* type) override;
  com::HRESULT GetFormat(dshow::MediaType* type) override;
  com::HRESULT GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) override;
  com::HRESULT GetStreamCaps(std::int32_t index, dshow::MediaType* type,
                             std::uint8_t* caps) override;

  // IKsObject
  dshow::IKsHandle* KsGetObjectHandle() override;

  SimPinRole role() const { return role_; }
  const dshow::Guid& Category() const override;
  const std::vector<SimFormat>& Formats() const { return formats_; }
  SimFormat CurrentFormat() EXCLUDES(lock_);

  // The video control's view of the pin: the flags it offers (VideoControlFlag_Trigger and
  // VideoControlFlag_ExternalTriggerEnable on the still pin, none elsewhere) and its mode. A mode
  // with VideoControlFlag_Trigger triggers one still while the filter runs.
  std::int32_t ControlCaps() const;
  com::HRESULT SetMode(std::int32_t mode) EXCLUDES(lock_);
  std::int32_t Mode() EXCLUDES(lock_);

 private:
  // The listed format that `type` asks for, with its interval brought into range.
  std::optional<SimFormat> Match(const dshow::MediaType& type) const;
  // Frame `index` of the scene, stamped `start`.
  com::HRESULT FillFrame(dshow::IMediaSample* sample, dshow::ReferenceTime start,
                         std::int64_t index);
  std::chrono::milliseconds Step() override;

  SimCameraFilter* const camera_;
  const SimPinRole role_;
  const std::vector<SimFormat> formats_;
  const SimScene scene_kind_;
  const bool rgb24_any_size_;

  platform::Lock lock_;
  SimFormat current_ GUARDED_BY(lock_);
  std::int32_t mode_ GUARDED_BY(lock_) = 0;
  int pending_stills_ GUARDED_BY(lock_) = 0;
  // A late trigger's picture, held back until the trigger is withdrawn.
  bool late_still_ GUARDED_BY(lock_) = false;

  // Streaming thread only.
  SceneRenderer scene_;
  FrameEncoder encoder_;
  std::vector<std::uint8_t> rgb_;
};

}  // namespace vidane::drivers
