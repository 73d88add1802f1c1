// Creation of the framework's classes by class id, for the component layer's class table and
// for code that names the classes by id: CLSID_FilterGraph (IGraphBuilder and the graph's other
// interfaces), CLSID_CaptureGraphBuilder, CLSID_SystemDeviceEnum and CLSID_SystemClock. They use
// the process-wide converter, file-writer and device-provider tables. None can be aggregated.
// Any thread may call.
#pragma once

#include "dshow/filter_interfaces.h"

namespace vidane::dshow {

// REGDB_E_CLASSNOTREG for another class id, CLASS_E_NOAGGREGATION with an outer unknown,
// E_NOINTERFACE when the object lacks `iid`.
HRESULT CreateFrameworkObject(const CLSID& clsid, IUnknown* outer, const IID& iid, void** out);

}  // namespace vidane::dshow
