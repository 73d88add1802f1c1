// The capture filter of a V4L2 camera: a live source with one capture pin, answering the camera
// property set through IKsPropertySet (camera.h says which properties).
// Threads: as dshow::SourceFilter; the property set from any thread.
#pragma once

#include <memory>

#include "drivers/v4l2/camera.h"
#include "drivers/v4l2/video_pin.h"
#include "dshow/ks_interfaces.h"
#include "dshow/source_filter.h"

namespace vidane::drivers::v4l2 {

inline constexpr com::CLSID kV4l2CameraClsid =
    com::GuidLiteral("{9B2E7C41-5D8A-4E36-B1F0-7A4C2D9E5B13}");

class V4l2CameraFilter final : public dshow::SourceFilter, public dshow::IKsPropertySet {
 public:
  static com::ComPtr<dshow::IBaseFilter> Create(std::shared_ptr<V4l2Camera> camera,
                                                V4l2CameraFilter** self = nullptr);
  explicit V4l2CameraFilter(std::shared_ptr<V4l2Camera> camera);

  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override;
  com::HRESULT GetState(std::uint32_t timeout_ms, dshow::FilterState* state) override;

  // IKsPropertySet: the camera property set.
  com::HRESULT Set(const dshow::Guid& set, std::uint32_t id, const void* instance,
                   std::uint32_t instance_size, const void* data, std::uint32_t data_size) override;
  com::HRESULT Get(const dshow::Guid& set, std::uint32_t id, const void* instance,
                   std::uint32_t instance_size, void* data, std::uint32_t data_size,
                   std::uint32_t* returned) override;
  com::HRESULT QuerySupported(const dshow::Guid& set, std::uint32_t id,
                              std::uint32_t* support) override;

  V4l2Camera& Camera() const { return *camera_; }
  V4l2VideoPin* CapturePin() const { return pin_; }

 private:
  ~V4l2CameraFilter() override = default;
  const std::shared_ptr<V4l2Camera> camera_;
  V4l2VideoPin* pin_ = nullptr;  // owned by the base
};

}  // namespace vidane::drivers::v4l2
