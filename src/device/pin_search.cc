/*
 * Walks a filter's pins in enumerator order and returns the first one that passes a test. Both
 * public searches supply only the test, as a lambda, and share the walk and the direction check.
 */
#include "device/pin_search.h"

#include "dshow/ks_interfaces.h"
#include "dshow/media_guids.h"

namespace vidane::device {

using com::ComPtr;
using dshow::IPin;

namespace {

// Calls `fn` with each pin of the filter in order until it returns true; that pin is returned.
template <class Fn>
ComPtr<IPin> FirstPin(dshow::IBaseFilter* filter, Fn&& fn) {
  ComPtr<dshow::IEnumPins> pins;
  if (com::Failed(filter->EnumPins(pins.ReleaseAndGetAddressOf())) || !pins) return {};
  ComPtr<IPin> pin;
  com::ULONG fetched = 0;
  // Each round drops the previous pin's reference before fetching the next, so only the pin that
  // is returned keeps one. The test gets a borrowed pointer.
  while (pins->Next(1, pin.ReleaseAndGetAddressOf(), &fetched) == com::S_OK && fetched == 1) {
    if (pin && fn(pin.Get())) return pin;
  }
  return {};
}

bool HasDirection(IPin* pin, dshow::PinDirection wanted) {
  dshow::PinDirection direction = dshow::PINDIR_INPUT;
  // The direction is compared only after the call succeeded, so the initial PINDIR_INPUT cannot
  // match by itself.
  return com::Succeeded(pin->QueryDirection(&direction)) && direction == wanted;
}

}  // namespace

ComPtr<IPin> FindPinByCategory(dshow::IBaseFilter* filter, const com::Guid& category) {
  if (!filter) return {};
  return FirstPin(filter, [&](IPin* pin) {
    if (!HasDirection(pin, dshow::PINDIR_OUTPUT)) return false;
    ComPtr<dshow::IKsPropertySet> properties;
    if (com::Failed(com::QueryInterfaceAs(pin, properties.ReleaseAndGetAddressOf())) ||
        !properties) {
      return false;
    }
    com::Guid pin_category;
    std::uint32_t returned = 0;
    if (com::Failed(properties->Get(dshow::AMPROPSETID_Pin, dshow::AMPROPERTY_PIN_CATEGORY, nullptr,
                                    0, &pin_category, sizeof pin_category, &returned))) {
      return false;
    }
    return pin_category == category;
  });
}

com::HRESULT FindUnconnectedPin(dshow::IBaseFilter* filter, dshow::PinDirection direction,
                                IPin** out) {
  if (!filter || !out) return com::E_FAIL;
  ComPtr<IPin> found = FirstPin(filter, [&](IPin* pin) {
    if (!HasDirection(pin, direction)) return false;
    ComPtr<IPin> peer;
    (void)pin->ConnectedTo(peer.ReleaseAndGetAddressOf());
    // The peer pointer decides, not the HRESULT, since ConnectedTo reports an unconnected pin as a
    // failure. The reference to a peer is released when the lambda returns.
    return !peer;
  });
  // A filter whose pins cannot be enumerated also ends here.
  if (!found) return com::S_FALSE;
  *out = found.Detach();
  return com::S_OK;
}

}  // namespace vidane::device
