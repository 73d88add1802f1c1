/*
 * Presents one open camera as a source filter with a single video pin. Filter and pin share the
 * V4l2Camera, so property calls made here act on the same controls and button latch as those of
 * its kernel-streaming handle. Set and Get check the property set and the pointer, then pass data
 * and size to shared helpers, with the camera's SetProperty or GetProperty as the callback.
 */
#include "drivers/v4l2/camera_filter.h"

#include <cstring>

#include "drivers/camera_property_value.h"
#include "drivers/ks_sets.h"
#include "dshow/live_stream.h"

namespace vidane::drivers::v4l2 {

using com::HRESULT;

com::ComPtr<dshow::IBaseFilter> V4l2CameraFilter::Create(std::shared_ptr<V4l2Camera> camera,
                                                         V4l2CameraFilter** self) {
  V4l2CameraFilter* filter = com::MakeObject<V4l2CameraFilter>(std::move(camera));
  // A plain pointer that holds no reference, valid only while the filter lives.
  if (self) *self = filter;
  return com::ComPtr<dshow::IBaseFilter>::Adopt(filter);
}

V4l2CameraFilter::V4l2CameraFilter(std::shared_ptr<V4l2Camera> camera)
    : SourceFilter(nullptr, kV4l2CameraClsid), camera_(std::move(camera)) {
  auto pin = std::make_unique<V4l2VideoPin>(this, camera_);
  // Taken before the move, which leaves pin empty.
  pin_ = pin.get();
  AddPin(std::move(pin));
}

HRESULT V4l2CameraFilter::NonDelegatingQueryInterface(const dshow::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == dshow::IKsPropertySet::kIid) {
    return GetInterface(static_cast<dshow::IKsPropertySet*>(this), out);
  }
  return SourceFilter::NonDelegatingQueryInterface(iid, out);
}

HRESULT V4l2CameraFilter::GetState(std::uint32_t timeout_ms, dshow::FilterState* state) {
  return dshow::LiveSourceState(SourceFilter::GetState(timeout_ms, state), state);
}

HRESULT V4l2CameraFilter::Set(const dshow::Guid& set, std::uint32_t id, const void*, std::uint32_t,
                              const void* data, std::uint32_t data_size) {
  // Tested before the pointer, so a foreign set gets its own error even with null data.
  if (!(set == kCameraPropertySet)) return com::E_PROP_SET_UNSUPPORTED;
  if (!data) return com::E_POINTER;
  return TakeCameraProperty(id, data, data_size, [this](std::uint32_t i, std::uint32_t v) {
    return camera_->SetProperty(i, v);
  });
}

HRESULT V4l2CameraFilter::Get(const dshow::Guid& set, std::uint32_t id, const void*, std::uint32_t,
                              void* data, std::uint32_t data_size, std::uint32_t* returned) {
  if (!(set == kCameraPropertySet)) return com::E_PROP_SET_UNSUPPORTED;
  if (!data) return com::E_POINTER;
  return AnswerCameraProperty(
      id, data, data_size, returned,
      [this](std::uint32_t i, std::uint32_t* v) { return camera_->GetProperty(i, v); });
}

HRESULT V4l2CameraFilter::QuerySupported(const dshow::Guid& set, std::uint32_t id,
                                         std::uint32_t* support) {
  if (!(set == kCameraPropertySet)) return com::E_PROP_SET_UNSUPPORTED;
  if (!support) return com::E_POINTER;
  std::uint32_t value = 0;
  // Support is judged per camera: a control in the table that this one lacks fails the read.
  // Whatever the read's error, the caller gets E_PROP_ID_UNSUPPORTED and *support stays unwritten.
  if (com::Failed(camera_->GetProperty(id, &value))) return com::E_PROP_ID_UNSUPPORTED;
  *support = dshow::KSPROPERTY_SUPPORT_GET;
  if (id != kPropProductId) *support |= dshow::KSPROPERTY_SUPPORT_SET;
  return com::S_OK;
}

}  // namespace vidane::drivers::v4l2
