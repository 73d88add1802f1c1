// The capture graph builder (first generation): helps build capture graphs around a filter graph.
//
// FindInterface: without a category, asks the filter, then each of its pins, then the filters
// downstream of it (each filter, then its pins, further downstream), then the filters upstream;
// with a category, asks each output pin of that category, then what lies downstream of it.
// E_NOINTERFACE when nothing answers.
// RenderStream: the source is a pin or a filter (then its first unconnected output pin of the
// category, or of any category when none is given); connects it (intelligent connection) to the
// first input pin of the intermediate filter that accepts it, and the intermediate's first free
// output pin (or the source pin, without an intermediate) to the first input pin of the sink that
// accepts it. Without a sink only the intermediate is joined; with neither, VFW_E_CANNOT_RENDER.
// SetOutputFileName: the factory registered for the subtype adds the writing filters
// (dshow/file_writer_registry.h); E_NOTIMPL without one.
// ControlStream: StartAt and StopAt on every output pin of the category (every output pin without
// one) that offers IAMStreamControl, on the filter or on every filter of the graph; E_FAIL when no
// pin offers it.
// Without SetFiltergraph the builder makes a graph of its own on first need.
// Threads: one caller at a time (the graph itself is thread-safe).
#pragma once

#include "com/object.h"
#include "dshow/capture_interfaces.h"
#include "dshow/file_writer_registry.h"
#include "dshow/ks_interfaces.h"

namespace vidane::dshow {

class CaptureGraphBuilder final : public ICaptureGraphBuilder, public com::ObjectBase {
 public:
  static ComPtr<ICaptureGraphBuilder> Create(
      FileWriterRegistry* writers = &FileWriterRegistry::Global());
  explicit CaptureGraphBuilder(FileWriterRegistry* writers) : writers_(writers) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;

  HRESULT SetFiltergraph(IGraphBuilder* graph) override;
  HRESULT GetFiltergraph(IGraphBuilder** graph) override;
  HRESULT SetOutputFileName(const Guid* type, std::string_view path, IBaseFilter** multiplexer,
                            IFileSinkFilter** sink) override;
  HRESULT FindInterface(const Guid* category, IBaseFilter* filter, const IID& iid,
                        void** out) override;
  HRESULT RenderStream(const Guid* category, IUnknown* source, IBaseFilter* intermediate,
                       IBaseFilter* sink) override;
  HRESULT ControlStream(const Guid* category, IBaseFilter* filter, const ReferenceTime* start,
                        const ReferenceTime* stop, std::uint16_t start_cookie,
                        std::uint16_t stop_cookie) override;

 private:
  ~CaptureGraphBuilder() override = default;
  IGraphBuilder* Graph();

  FileWriterRegistry* const writers_;
  ComPtr<IGraphBuilder> graph_;
};

// A pin's category, read through its IKsPropertySet (AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY).
HRESULT GetPinCategory(IPin* pin, Guid* category);

}  // namespace vidane::dshow
