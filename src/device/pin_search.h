// Pin searches on a filter, for discovery and for the graph code: a pin by its category (capture,
// preview, still), read through the pin's property set, and the first pin of a direction that is
// not connected yet.
//
// Threads: any thread that may call the filter.
#pragma once

#include "com/com_ptr.h"
#include "com/guid.h"
#include "com/hresult.h"
#include "dshow/filter_interfaces.h"

namespace vidane::device {

// The first output pin whose category (AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, 16 bytes) is
// `category`, with a reference; null when there is none. Input pins, pins without a property
// set and pins whose category cannot be read are passed over.
com::ComPtr<dshow::IPin> FindPinByCategory(dshow::IBaseFilter* filter, const com::Guid& category);

// The first pin of `direction` that is connected to nothing goes to *out with a reference, and
// the result is S_OK. When no pin qualifies *out is left as the caller set it and the result is
// S_FALSE. E_FAIL when `filter` or `out` is null.
com::HRESULT FindUnconnectedPin(dshow::IBaseFilter* filter, dshow::PinDirection direction,
                                dshow::IPin** out);

}  // namespace vidane::device
