/*
 * Builds the tail of an AVI recording graph: a multiplexer whose output pin feeds a file writer,
 * offered to the registry as the factory for the AVI subtype. A failed step takes out of the graph
 * whatever was added before it, and the caller's pointers are set only after the two filters are
 * connected.
 */
#include "filters/avi_file_writers.h"

#include <string>

#include "dshow/media_guids.h"
#include "dshow/pin_utils.h"
#include "filters/avi_mux_filter.h"
#include "filters/file_writer_filter.h"

namespace vidane::filters {

namespace {

com::HRESULT AddAviWriters(std::string_view path, dshow::IGraphBuilder* graph,
                           com::ComPtr<dshow::IBaseFilter>* multiplexer,
                           com::ComPtr<dshow::IFileSinkFilter>* sink) {
  com::ComPtr<AviMuxFilter> mux = AviMuxFilter::Create();
  com::ComPtr<FileWriterFilter> writer = FileWriterFilter::Create();
  // Done before the graph is touched, so a refused name leaves nothing to undo.
  com::HRESULT hr = writer->SetFileName(path, nullptr);
  if (com::Failed(hr)) return hr;
  hr = graph->AddFilter(mux.Get(), "AVI Mux");
  if (com::Failed(hr)) return hr;
  hr = graph->AddFilter(writer.Get(), "File Writer");
  if (com::Failed(hr)) {
    graph->RemoveFilter(mux.Get());
    return hr;
  }
  com::ComPtr<dshow::IPin> out = dshow::FirstFreePin(mux.Get(), dshow::PINDIR_OUTPUT);
  com::ComPtr<dshow::IPin> in = dshow::FirstFreePin(writer.Get(), dshow::PINDIR_INPUT);
  // A missing pin counts as a failed connection and takes the same way back.
  hr = out && in ? graph->ConnectDirect(out.Get(), in.Get(), nullptr) : com::E_FAIL;
  if (com::Failed(hr)) {
    graph->RemoveFilter(writer.Get());
    graph->RemoveFilter(mux.Get());
    return hr;
  }
  *multiplexer = com::ComPtr<dshow::IBaseFilter>(mux.Get());
  *sink = com::ComPtr<dshow::IFileSinkFilter>(writer.Get());
  return com::S_OK;
}

}  // namespace

void RegisterAviFileWriter(dshow::FileWriterRegistry& registry) {
  registry.Register(dshow::MEDIASUBTYPE_Avi, AddAviWriters);
}

}  // namespace vidane::filters
