// How the capture graph builder makes the filters that write a file of a given kind: the media
// layer registers, per file subtype (MEDIASUBTYPE_Avi), a factory that adds a multiplexer and a
// file writer to the graph, joins them and names the file. Until one is registered,
// SetOutputFileName fails with E_NOTIMPL.
// The process-wide table (Global) is filled at start; a builder may be given one of its own.
// Any thread may call.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "dshow/capture_interfaces.h"
#include "platform/lock.h"

namespace vidane::dshow {

// Adds the filters that write `path` to `graph`; gives the multiplexer (the filter streams are
// rendered into) and the writer's IFileSinkFilter.
using FileWriterFactory =
    std::function<HRESULT(std::string_view path, IGraphBuilder* graph,
                          ComPtr<IBaseFilter>* multiplexer, ComPtr<IFileSinkFilter>* sink)>;

class FileWriterRegistry {
 public:
  FileWriterRegistry() = default;
  FileWriterRegistry(const FileWriterRegistry&) = delete;
  FileWriterRegistry& operator=(const FileWriterRegistry&) = delete;

  static FileWriterRegistry& Global();

  // Replaces any factory registered for `subtype`.
  void Register(const Guid& subtype, FileWriterFactory factory) EXCLUDES(lock_);
  void Unregister(const Guid& subtype) EXCLUDES(lock_);
  // The factory for `subtype`, or an empty function.
  FileWriterFactory Find(const Guid& subtype) const EXCLUDES(lock_);

 private:
  struct Entry {
    Guid subtype;
    FileWriterFactory factory;
  };
  mutable platform::Lock lock_;
  std::vector<Entry> entries_ GUARDED_BY(lock_);
};

}  // namespace vidane::dshow
