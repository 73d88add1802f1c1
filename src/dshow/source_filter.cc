/*
 * Keeps the filter's pins in a vector that is read and changed under the filter lock, and raises
 * the pin version with each change so that a pin enumeration can tell it is out of date.
 */
#include "dshow/source_filter.h"

#include <algorithm>

namespace vidane::dshow {

SourceFilter::~SourceFilter() = default;

int SourceFilter::GetPinCount() {
  RecursiveLockHolder h(FilterLock());
  return static_cast<int>(pins_.size());
}

BasePin* SourceFilter::GetPin(int index) {
  RecursiveLockHolder h(FilterLock());
  if (index < 0 || index >= static_cast<int>(pins_.size())) return nullptr;
  return pins_[static_cast<std::size_t>(index)].get();
}

void SourceFilter::AddPin(std::unique_ptr<SourceStream> pin) {
  RecursiveLockHolder h(FilterLock());
  pins_.push_back(std::move(pin));
  IncrementPinVersion();
}

HRESULT SourceFilter::RemovePin(SourceStream* pin) {
  // Declared outside the locked block so that the pin is destroyed after this holder has let go of
  // the lock, as its destructor may wait for the streaming thread.
  std::unique_ptr<SourceStream> gone;
  {
    RecursiveLockHolder h(FilterLock());
    auto it = std::find_if(pins_.begin(), pins_.end(), [&](auto& p) { return p.get() == pin; });
    if (it == pins_.end()) return com::E_INVALIDARG;
    gone = std::move(*it);
    pins_.erase(it);
    IncrementPinVersion();
  }
  return com::S_OK;
}

}  // namespace vidane::dshow
