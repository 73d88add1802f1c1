/*
 * Queries filters and pins through their COM interfaces and returns what it finds in owning
 * pointers, turning a failed lookup into an empty list or null.
 */
#include "dshow/pin_utils.h"

namespace vidane::dshow {

std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter) {
  std::vector<ComPtr<IPin>> pins;
  ComPtr<IEnumPins> e;
  if (!filter || com::Failed(filter->EnumPins(e.ReleaseAndGetAddressOf())) || !e) return pins;
  for (;;) {
    IPin* pin = nullptr;
    ULONG fetched = 0;
    if (e->Next(1, &pin, &fetched) != com::S_OK || fetched != 1) break;
    // Next hands over a reference of its own, so Adopt takes it without adding a second one that
    // would leak.
    pins.push_back(ComPtr<IPin>::Adopt(pin));
  }
  return pins;
}

PinDirection DirectionOf(IPin* pin) {
  // The query's result is not looked at, so a pin that fails without writing counts as an input.
  PinDirection dir = PINDIR_INPUT;
  pin->QueryDirection(&dir);
  return dir;
}

ComPtr<IBaseFilter> FilterOf(IPin* pin) {
  PinInfo info;
  if (com::Failed(pin->QueryPinInfo(&info))) return nullptr;
  return info.filter;
}

ComPtr<IPin> PeerOf(IPin* pin) {
  ComPtr<IPin> peer;
  if (com::Failed(pin->ConnectedTo(peer.ReleaseAndGetAddressOf()))) return nullptr;
  return peer;
}

void DisconnectBoth(IPin* pin) {
  // The peer is looked up first, since a disconnected pin can no longer name it.
  if (ComPtr<IPin> peer = PeerOf(pin)) peer->Disconnect();
  pin->Disconnect();
}

ComPtr<IPin> FirstFreePin(IBaseFilter* filter, PinDirection dir) {
  for (auto& pin : PinsOf(filter)) {
    if (DirectionOf(pin.Get()) == dir && !PeerOf(pin.Get())) return pin;
  }
  return nullptr;
}

}  // namespace vidane::dshow
