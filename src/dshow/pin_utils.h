// Small helpers over any filter's and pin's interfaces (not only the base classes'), for code
// that walks graphs: the graph, the capture graph builder, tests.
#pragma once

#include <vector>

#include "dshow/filter_interfaces.h"

namespace vidane::dshow {

// The filter's pins in its order, with references.
std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter);
PinDirection DirectionOf(IPin* pin);
// The filter the pin belongs to, or null.
ComPtr<IBaseFilter> FilterOf(IPin* pin);
// The connected pin, or null.
ComPtr<IPin> PeerOf(IPin* pin);
// Breaks a connection at both ends.
void DisconnectBoth(IPin* pin);
// The first pin of `filter` in `dir` that is not connected, or null.
ComPtr<IPin> FirstFreePin(IBaseFilter* filter, PinDirection dir);

}  // namespace vidane::dshow
