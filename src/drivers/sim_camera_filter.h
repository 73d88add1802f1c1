// The capture filter of a simulated camera: a live source with the pins its configuration names
// (capture, preview, still, in that order), the camera's property set and a video control.
//
// IKsPropertySet answers kCameraPropertySet: Get and Set of any 32-bit property (4-byte value,
// any instance data), the product id (45) read-only. IAMVideoControl offers the still pin's
// trigger flags (4 and 8); a mode with flag 8 makes the still pin deliver one frame. The camera's
// settings dialog comes up as its source dialog or as its property page
// (drivers/sim_camera_dialog.h).
// GetState reports VFW_S_CANT_CUE while paused: a camera delivers nothing until it runs.
//
// Threads: as dshow::SourceFilter; the property set and the video control from any thread.
#pragma once

#include <memory>
#include <vector>

#include "drivers/sim_camera_device.h"
#include "drivers/sim_camera_dialog.h"
#include "drivers/sim_video_pin.h"
#include "dshow/capture_interfaces.h"
#include "dshow/ks_interfaces.h"
#include "dshow/persist_interfaces.h"
#include "dshow/source_filter.h"

namespace vidane::drivers {

inline constexpr com::CLSID kSimCameraClsid =
    com::GuidLiteral("{6F3B0E52-2C47-4D1A-9E85-31B7C6A40D93}");

class SimCameraFilter final : public dshow::SourceFilter,
                              public dshow::IKsPropertySet,
                              public dshow::IAMVideoControl,
                              public dshow::IAMVfwCaptureDialogs,
                              public dshow::ISpecifyPropertyPages,
                              public ISimCameraFilter {
 public:
  // A filter for `device` as its configuration is now.
  static com::ComPtr<dshow::IBaseFilter> Create(std::shared_ptr<SimCameraDevice> device,
                                                SimCameraFilter** self = nullptr);
  explicit SimCameraFilter(std::shared_ptr<SimCameraDevice> device);

  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override;

  com::HRESULT GetState(std::uint32_t timeout_ms, dshow::FilterState* state) override;

  // IKsPropertySet
  com::HRESULT Set(const dshow::Guid& set, std::uint32_t id, const void* instance,
                   std::uint32_t instance_size, const void* data, std::uint32_t data_size) override;
  com::HRESULT Get(const dshow::Guid& set, std::uint32_t id, const void* instance,
                   std::uint32_t instance_size, void* data, std::uint32_t data_size,
                   std::uint32_t* returned) override;
  com::HRESULT QuerySupported(const dshow::Guid& set, std::uint32_t id,
                              std::uint32_t* support) override;

  // IAMVideoControl; E_INVALIDARG for a pin that is not this filter's.
  com::HRESULT GetCaps(dshow::IPin* pin, std::int32_t* flags) override;
  com::HRESULT SetMode(dshow::IPin* pin, std::int32_t mode) override;
  com::HRESULT GetMode(dshow::IPin* pin, std::int32_t* mode) override;
  com::HRESULT GetCurrentActualFrameRate(dshow::IPin* pin, std::int64_t* interval) override;
  com::HRESULT GetMaxAvailableFrameRate(dshow::IPin* pin, std::int32_t index,
                                        dshow::Size dimensions, std::int64_t* interval) override;
  com::HRESULT GetFrameRateList(dshow::IPin* pin, std::int32_t index, dshow::Size dimensions,
                                std::vector<std::int64_t>* intervals) override;

  // IAMVfwCaptureDialogs (reached through the capture pin): the source dialog only, shown as the
  // camera's settings dialog.
  com::HRESULT HasDialog(std::int32_t dialog) override;
  com::HRESULT ShowDialog(std::int32_t dialog, dshow::WindowHandle owner) override;
  com::HRESULT SendDriverMessage(std::int32_t dialog, std::int32_t message, std::intptr_t param1,
                                 std::intptr_t param2) override;
  // ISpecifyPropertyPages: the camera's one page.
  com::HRESULT GetPages(std::vector<com::CLSID>* pages) override;
  SimCameraFilter& Filter() override { return *this; }

  SimCameraDevice& Device() const { return *device_; }
  dshow::IKsHandle* Handle() const { return handle_.Get(); }
  // The pin of that role, or null when the camera has none.
  SimVideoPin* PinWithRole(SimPinRole role) const;

 private:
  ~SimCameraFilter() override = default;
  SimVideoPin* Ours(dshow::IPin* pin) const;

  const std::shared_ptr<SimCameraDevice> device_;
  const com::ComPtr<dshow::IKsHandle> handle_;
  std::vector<SimVideoPin*> pins_;  // owned by the base; fixed after construction
};

}  // namespace vidane::drivers
