/*
 * Maps a class identifier to one of four framework objects, creates it and hands back the
 * requested interface.
 */
#include "dshow/framework_classes.h"

#include "dshow/capture_graph_builder.h"
#include "dshow/device_enum.h"
#include "dshow/filter_graph.h"
#include "dshow/media_guids.h"
#include "dshow/system_clock.h"

namespace vidane::dshow {

HRESULT CreateFrameworkObject(const CLSID& clsid, IUnknown* outer, const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  ComPtr<IUnknown> object;
  if (clsid == CLSID_FilterGraph) {
    object = FilterGraph::Create();
  } else if (clsid == CLSID_CaptureGraphBuilder) {
    object = CaptureGraphBuilder::Create();
  } else if (clsid == CLSID_SystemDeviceEnum) {
    object = SystemDeviceEnum::Create();
  } else if (clsid == CLSID_SystemClock) {
    object = SystemClock::Create();
  } else {
    return com::REGDB_E_CLASSNOTREG;
  }
  // Checked after the lookup, so an unknown class reports REGDB_E_CLASSNOTREG even with an outer
  // object.
  if (outer) return com::CLASS_E_NOAGGREGATION;
  // The caller's reference comes from this query; the local one is dropped on return.
  return object->QueryInterface(iid, out);
}

}  // namespace vidane::dshow
