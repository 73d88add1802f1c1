/*
 * Presents one simulated camera device as a DirectShow capture filter. The constructor takes the
 * device's configuration once and builds a pin for each role it asks for; the base owns the pins,
 * and pins_ keeps plain pointers to them in the same order. Video control calls turn the caller's
 * IPin into one of those pointers through Ours, then answer from that pin. Property set calls
 * compare the set id first and then go to the device, as the source dialog does.
 */
#include "drivers/sim_camera_filter.h"

#include <cstring>

#include "drivers/camera_property_value.h"
#include "drivers/ks_sets.h"

namespace vidane::drivers {

using com::HRESULT;

// Adopt takes over the reference that comes with the new object. The pointer stored in *self has
// no reference of its own, so it is good only while something else holds the filter.
com::ComPtr<dshow::IBaseFilter> SimCameraFilter::Create(std::shared_ptr<SimCameraDevice> device,
                                                        SimCameraFilter** self) {
  SimCameraFilter* filter = com::MakeObject<SimCameraFilter>(std::move(device));
  if (self) *self = filter;
  return com::ComPtr<dshow::IBaseFilter>::Adopt(filter);
}

// Relies on device_ being declared before handle_: members are initialized in declaration order,
// and the parameter is empty once moved from, so handle_ has to be made from device_.
SimCameraFilter::SimCameraFilter(std::shared_ptr<SimCameraDevice> device)
    : SourceFilter(nullptr, kSimCameraClsid),
      device_(std::move(device)),
      handle_(SimKsHandle::Create(device_)) {
  const SimCameraConfig config = device_->Config();
  auto add = [&](bool wanted, SimPinRole role) {
    if (!wanted) return;
    // The still pin takes pictures at its own sizes, larger ones included.
    const bool still = role == SimPinRole::kStill;
    // The last argument is true for a still pin even when the configuration limits RGB24 to the
    // listed sizes.
    auto pin = std::make_unique<SimVideoPin>(
        this, role, still ? StillPinFormats(config.formats, config.still_sizes) : config.formats,
        config.scene, still || config.rgb24_any_size);
    // The plain pointer has to be taken before the move below, which leaves pin null.
    pins_.push_back(pin.get());
    AddPin(std::move(pin));
  };
  // The order of these three calls fixes the order of the pins, both in pins_ and in the base.
  add(config.pins.capture, SimPinRole::kCapture);
  add(config.pins.preview, SimPinRole::kPreview);
  add(config.pins.still, SimPinRole::kStill);
}

// Each interface is a separate base with its own address inside the object, so the cast must name
// the one asked for. Ids not matched here go to the base class.
HRESULT SimCameraFilter::NonDelegatingQueryInterface(const dshow::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == dshow::IKsPropertySet::kIid) {
    return GetInterface(static_cast<dshow::IKsPropertySet*>(this), out);
  }
  if (iid == dshow::IAMVideoControl::kIid) {
    return GetInterface(static_cast<dshow::IAMVideoControl*>(this), out);
  }
  if (iid == dshow::IAMVfwCaptureDialogs::kIid) {
    return GetInterface(static_cast<dshow::IAMVfwCaptureDialogs*>(this), out);
  }
  if (iid == dshow::ISpecifyPropertyPages::kIid) {
    return GetInterface(static_cast<dshow::ISpecifyPropertyPages*>(this), out);
  }
  if (iid == ISimCameraFilter::kIid) return GetInterface(static_cast<ISimCameraFilter*>(this), out);
  return SourceFilter::NonDelegatingQueryInterface(iid, out);
}

HRESULT SimCameraFilter::GetState(std::uint32_t timeout_ms, dshow::FilterState* state) {
  // The base call is an argument and so runs first; LiveSourceState then sees its result together
  // with what it left in *state.
  return dshow::LiveSourceState(SourceFilter::GetState(timeout_ms, state), state);
}

HRESULT SimCameraFilter::HasDialog(std::int32_t dialog) {
  // S_FALSE is a success code, so a caller has to compare with S_OK to learn whether the dialog
  // exists.
  return dialog == dshow::VfwCaptureDialog_Source ? com::S_OK : com::S_FALSE;
}

HRESULT SimCameraFilter::ShowDialog(std::int32_t dialog, dshow::WindowHandle owner) {
  if (dialog != dshow::VfwCaptureDialog_Source) return com::E_INVALIDARG;
  device_->Dialog().Run(SimCameraDialog::Kind::kSource, owner, State() == dshow::State_Running);
  return com::S_OK;
}

HRESULT SimCameraFilter::SendDriverMessage(std::int32_t, std::int32_t, std::intptr_t,
                                           std::intptr_t) {
  return com::E_NOTIMPL;
}

HRESULT SimCameraFilter::GetPages(std::vector<com::CLSID>* pages) {
  if (!pages) return com::E_POINTER;
  // Registered before the class id is handed out, because the caller creates the page from that
  // id.
  SimCameraPage::RegisterClass();
  *pages = {kSimCameraPageClsid};
  return com::S_OK;
}

HRESULT SimCameraFilter::Set(const dshow::Guid& set, std::uint32_t id, const void*, std::uint32_t,
                             const void* data, std::uint32_t data_size) {
  if (!(set == kCameraPropertySet)) return com::E_PROP_SET_UNSUPPORTED;
  if (!data) return com::E_POINTER;
  // Size and value handling belong to TakeCameraProperty; the lambda only carries the result to
  // the device.
  return TakeCameraProperty(id, data, data_size, [this](std::uint32_t i, std::uint32_t v) {
    return device_->SetProperty(i, v);
  });
}

HRESULT SimCameraFilter::Get(const dshow::Guid& set, std::uint32_t id, const void*, std::uint32_t,
                             void* data, std::uint32_t data_size, std::uint32_t* returned) {
  if (!(set == kCameraPropertySet)) return com::E_PROP_SET_UNSUPPORTED;
  if (!data) return com::E_POINTER;
  return AnswerCameraProperty(id, data, data_size, returned,
                              [this](std::uint32_t i, std::uint32_t* v) {
                                *v = device_->ReadProperty(i);
                                return com::S_OK;
                              });
}

HRESULT SimCameraFilter::QuerySupported(const dshow::Guid& set, std::uint32_t id,
                                        std::uint32_t* support) {
  if (!(set == kCameraPropertySet)) return com::E_PROP_SET_UNSUPPORTED;
  if (!support) return com::E_POINTER;
  *support = dshow::KSPROPERTY_SUPPORT_GET;
  // The product id answers with GET alone, every other id with GET and SET together.
  if (id != kPropProductId) *support |= dshow::KSPROPERTY_SUPPORT_SET;
  return com::S_OK;
}

SimVideoPin* SimCameraFilter::PinWithRole(SimPinRole role) const {
  for (SimVideoPin* pin : pins_) {
    if (pin->role() == role) return pin;
  }
  return nullptr;
}

// Compares addresses without touching the caller's pin, so a null or foreign pointer just finds no
// match. The cast brings both sides to the same base before they are compared.
SimVideoPin* SimCameraFilter::Ours(dshow::IPin* pin) const {
  for (SimVideoPin* p : pins_) {
    if (static_cast<dshow::IPin*>(p) == pin) return p;
  }
  return nullptr;
}

HRESULT SimCameraFilter::GetCaps(dshow::IPin* pin, std::int32_t* flags) {
  if (!flags) return com::E_POINTER;
  SimVideoPin* p = Ours(pin);
  if (!p) return com::E_INVALIDARG;
  *flags = p->ControlCaps();
  return com::S_OK;
}

HRESULT SimCameraFilter::SetMode(dshow::IPin* pin, std::int32_t mode) {
  SimVideoPin* p = Ours(pin);
  return p ? p->SetMode(mode) : com::E_INVALIDARG;
}

HRESULT SimCameraFilter::GetMode(dshow::IPin* pin, std::int32_t* mode) {
  if (!mode) return com::E_POINTER;
  SimVideoPin* p = Ours(pin);
  if (!p) return com::E_INVALIDARG;
  *mode = p->Mode();
  return com::S_OK;
}

// Gives the nominal interval of the current format, not a measured rate.
HRESULT SimCameraFilter::GetCurrentActualFrameRate(dshow::IPin* pin, std::int64_t* interval) {
  if (!interval) return com::E_POINTER;
  SimVideoPin* p = Ours(pin);
  if (!p) return com::E_INVALIDARG;
  *interval = p->CurrentFormat().interval;
  return com::S_OK;
}

HRESULT SimCameraFilter::GetMaxAvailableFrameRate(dshow::IPin* pin, std::int32_t index,
                                                  dshow::Size dimensions, std::int64_t* interval) {
  if (!interval) return com::E_POINTER;
  SimVideoPin* p = Ours(pin);
  // The null test must come first, since the size test goes through p.
  if (!p || index < 0 || static_cast<std::size_t>(index) >= p->Formats().size()) {
    return com::E_INVALIDARG;
  }
  const SimFormat& f = p->Formats()[static_cast<std::size_t>(index)];
  // The index alone picks the format; the dimensions must agree with it, and no other entry is
  // searched for.
  if (f.width != dimensions.cx || f.height != dimensions.cy) return com::E_INVALIDARG;
  *interval = f.interval;
  return com::S_OK;
}

HRESULT SimCameraFilter::GetFrameRateList(dshow::IPin* pin, std::int32_t index,
                                          dshow::Size dimensions,
                                          std::vector<std::int64_t>* intervals) {
  if (!intervals) return com::E_POINTER;
  std::int64_t fastest = 0;
  // Does the pin, index and size checks for this method too. On failure the caller's list is left
  // as it was.
  HRESULT hr = GetMaxAvailableFrameRate(pin, index, dimensions, &fastest);
  if (com::Failed(hr)) return hr;
  // The listed rate and the slower whole fractions of it down to one frame a second.
  intervals->clear();
  // Divisors are 1, 2 and 4. An interval of 333333 (30 frames a second) gives 333333, 666666 and
  // 1333332; one of 5000000 gives 5000000 and 10000000, as the fourfold one would exceed a second.
  for (std::int64_t divisor = 1; divisor <= 4; divisor *= 2) {
    if (fastest * divisor <= dshow::kUnitsPerSecond) intervals->push_back(fastest * divisor);
  }
  // Reached when the format itself is slower than one frame a second, so that the list has at
  // least one entry.
  if (intervals->empty()) intervals->push_back(fastest);
  return com::S_OK;
}

}  // namespace vidane::drivers
