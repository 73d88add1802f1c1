// The table of converter filters that intelligent connection may insert between two pins that do
// not connect directly. A codec layer registers a factory per converter with a merit; the graph
// tries higher merits first (registration order among equal merits) and never tries a merit of
// MERIT_DO_NOT_USE or below.
// The process-wide table (Global) is filled at start; a graph may also be given a table of its
// own. Any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dshow/filter_interfaces.h"
#include "platform/lock.h"

namespace vidane::dshow {

// Makes a new converter filter.
using FilterFactory = std::function<HRESULT(ComPtr<IBaseFilter>* filter)>;

class ConverterRegistry {
 public:
  struct Entry {
    std::string name;  // the name the filter gets in the graph
    std::uint32_t merit = 0;
    FilterFactory factory;
    int token = 0;
  };

  ConverterRegistry() = default;
  ConverterRegistry(const ConverterRegistry&) = delete;
  ConverterRegistry& operator=(const ConverterRegistry&) = delete;

  // The process-wide table.
  static ConverterRegistry& Global();

  // Returns a token for Unregister.
  int Register(std::string name, std::uint32_t merit, FilterFactory factory) EXCLUDES(lock_);
  void Unregister(int token) EXCLUDES(lock_);
  // The converters to try, best first.
  std::vector<Entry> Candidates() const EXCLUDES(lock_);

 private:
  mutable platform::Lock lock_;
  std::vector<Entry> entries_ GUARDED_BY(lock_);
  int next_token_ GUARDED_BY(lock_) = 1;
};

}  // namespace vidane::dshow
