// Base of source filters: a filter whose pins are SourceStreams, each with a worker thread that
// produces samples. The filter owns its pins; a derived filter creates them (usually in its
// constructor) and hands them over with AddPin.
// Threads: as BaseFilter; AddPin and RemovePin while the filter is stopped.
#pragma once

#include <memory>
#include <vector>

#include "dshow/base_filter.h"
#include "dshow/source_stream.h"

namespace vidane::dshow {

class SourceFilter : public BaseFilter {
 public:
  SourceFilter(IUnknown* outer, const CLSID& clsid) : BaseFilter(outer, clsid) {}

  int GetPinCount() override;
  BasePin* GetPin(int index) override;

  // Takes ownership of `pin`, which must belong to this filter.
  void AddPin(std::unique_ptr<SourceStream> pin) EXCLUDES(FilterLock());
  // Destroys `pin`. E_INVALIDARG when it is not one of this filter's.
  HRESULT RemovePin(SourceStream* pin) EXCLUDES(FilterLock());
  // The state lock of the filter (its filter lock).
  RecursiveLock& StateLock() RETURN_CAPABILITY(FilterLock()) { return FilterLock(); }

 protected:
  ~SourceFilter() override;

 private:
  // Changed only while stopped, under the filter lock.
  std::vector<std::unique_ptr<SourceStream>> pins_;
};

}  // namespace vidane::dshow
