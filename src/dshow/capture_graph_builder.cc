/*
 * Walks the pins and filters of a graph to find interfaces, join a capture source to other filters
 * and time streams. Methods that work on the graph obtain it through Graph, which creates one if
 * none is set, so SetFiltergraph has to come before them. Categories are matched by HasCategory on
 * top of GetPinCategory, and FindInterface leaves its walk to an InterfaceSearch that lives for
 * one call.
 */
#include "dshow/capture_graph_builder.h"

#include <set>

#include "dshow/filter_graph.h"
#include "dshow/media_guids.h"
#include "dshow/pin_utils.h"

namespace vidane::dshow {

HRESULT GetPinCategory(IPin* pin, Guid* category) {
  if (!pin || !category) return com::E_POINTER;
  ComPtr<IKsPropertySet> props;
  HRESULT hr = pin->QueryInterface(IKsPropertySet::kIid, props.ReleaseAndGetVoidAddressOf());
  if (com::Failed(hr)) return hr;
  Guid value;
  std::uint32_t returned = 0;
  hr = props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &value, sizeof value,
                  &returned);
  if (com::Failed(hr)) return hr;
  // A shorter answer would leave `value` only partly filled, so it counts as a failure;
  // `*category` is written only after this check.
  if (returned < sizeof value) return com::E_FAIL;
  *category = value;
  return com::S_OK;
}

namespace {

bool HasCategory(IPin* pin, const Guid* category) {
  // A null category matches every pin. With one given, a pin that cannot report its category is a
  // mismatch, not an error.
  if (!category) return true;
  Guid c;
  return com::Succeeded(GetPinCategory(pin, &c)) && c == *category;
}

// Searches outward from filters: each filter, its pins, then its neighbours in one direction.
class InterfaceSearch {
 public:
  InterfaceSearch(const IID& iid, void** out) : iid_(iid), out_(out) {}

  bool Ask(IUnknown* object) {
    // Success leaves an interface pointer in `*out_`, so the search must stop at the first true;
    // asking on would overwrite the pointer and lose its reference.
    return object && com::Succeeded(object->QueryInterface(iid_, out_));
  }
  // The filter, its pins, then every filter on the `dir` side of it.
  bool Filter(IBaseFilter* filter, PinDirection dir) {
    // The set prevents repeated visits: where two branches rejoin at one filter, the second
    // arrival returns false at once.
    if (!filter || !visited_.insert(filter).second) return false;
    if (Ask(filter)) return true;
    auto pins = PinsOf(filter);
    for (auto& pin : pins) {
      if (Ask(pin.Get())) return true;
    }
    // The walk goes deeper only after all of this filter's own pins have declined, and follows one
    // branch to its end before the next.
    for (auto& pin : pins) {
      if (DirectionOf(pin.Get()) == dir && Beyond(pin.Get(), dir)) return true;
    }
    return false;
  }
  // The pin connected to `pin`, then its filter and onwards.
  bool Beyond(IPin* pin, PinDirection dir) {
    ComPtr<IPin> peer = PeerOf(pin);
    if (!peer) return false;
    if (Ask(peer.Get())) return true;
    ComPtr<IBaseFilter> next = FilterOf(peer.Get());
    return next && Filter(next.Get(), dir);
  }

 private:
  const IID& iid_;
  void** out_;
  std::set<IBaseFilter*> visited_;
};

}  // namespace

ComPtr<ICaptureGraphBuilder> CaptureGraphBuilder::Create(FileWriterRegistry* writers) {
  return ComPtr<ICaptureGraphBuilder>::Adopt(com::MakeObject<CaptureGraphBuilder>(writers));
}

HRESULT CaptureGraphBuilder::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == ICaptureGraphBuilder::kIid) {
    // The cast selects the interface base; with two base classes, the object's own address need
    // not be the pointer the caller expects.
    return GetInterface(static_cast<ICaptureGraphBuilder*>(this), out);
  }
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

IGraphBuilder* CaptureGraphBuilder::Graph() {
  if (!graph_) graph_ = FilterGraph::Create();
  return graph_.Get();
}

HRESULT CaptureGraphBuilder::SetFiltergraph(IGraphBuilder* graph) {
  if (!graph) return com::E_POINTER;
  // Also refuses once Graph has made a graph of its own, since filters may already have been added
  // to that one.
  if (graph_) return com::E_UNEXPECTED;
  graph_ = ComPtr<IGraphBuilder>(graph);
  return com::S_OK;
}

HRESULT CaptureGraphBuilder::GetFiltergraph(IGraphBuilder** graph) {
  if (!graph) return com::E_POINTER;
  *graph = ComPtr<IGraphBuilder>(Graph()).Detach();
  return com::S_OK;
}

HRESULT CaptureGraphBuilder::SetOutputFileName(const Guid* type, std::string_view path,
                                               IBaseFilter** multiplexer, IFileSinkFilter** sink) {
  if (!type || !multiplexer) return com::E_POINTER;
  *multiplexer = nullptr;
  if (sink) *sink = nullptr;
  if (path.empty()) return com::E_INVALIDARG;
  FileWriterFactory factory = writers_->Find(*type);
  if (!factory) return com::E_NOTIMPL;
  ComPtr<IBaseFilter> mux;
  ComPtr<IFileSinkFilter> writer;
  // Results stay in local holders until the checks pass, so a failing factory leaves the caller's
  // pointers null. The multiplexer is required; a missing writer just leaves `*sink` null.
  HRESULT hr = factory(path, Graph(), &mux, &writer);
  if (com::Failed(hr)) return hr;
  if (!mux) return com::E_FAIL;
  *multiplexer = mux.Detach();
  if (sink) *sink = writer.Detach();
  return com::S_OK;
}

HRESULT CaptureGraphBuilder::FindInterface(const Guid* category, IBaseFilter* filter,
                                           const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  if (!filter) return com::E_POINTER;
  InterfaceSearch search(iid, out);
  if (!category) {
    if (search.Filter(filter, PINDIR_OUTPUT)) return com::S_OK;
    // The downstream pass has already put the start filter in the visited set, so calling Filter
    // on it again would return false at once. The upstream pass therefore enters through its input
    // pins.
    for (auto& pin : PinsOf(filter)) {
      if (DirectionOf(pin.Get()) == PINDIR_INPUT && search.Beyond(pin.Get(), PINDIR_INPUT)) {
        return com::S_OK;
      }
    }
    return com::E_NOINTERFACE;
  }
  for (auto& pin : PinsOf(filter)) {
    if (DirectionOf(pin.Get()) != PINDIR_OUTPUT || !HasCategory(pin.Get(), category)) continue;
    if (search.Ask(pin.Get()) || search.Beyond(pin.Get(), PINDIR_OUTPUT)) return com::S_OK;
  }
  return com::E_NOINTERFACE;
}

HRESULT CaptureGraphBuilder::RenderStream(const Guid* category, IUnknown* source,
                                          IBaseFilter* intermediate, IBaseFilter* sink) {
  if (!source) return com::E_POINTER;
  if (!intermediate && !sink) return VFW_E_CANNOT_RENDER;
  IGraphBuilder* graph = Graph();
  ComPtr<IPin> out;
  // A pin is tried first and then used as it is, without a look at the category.
  if (com::Failed(source->QueryInterface(IPin::kIid, out.ReleaseAndGetVoidAddressOf()))) {
    ComPtr<IBaseFilter> filter;
    HRESULT hr = source->QueryInterface(IBaseFilter::kIid, filter.ReleaseAndGetVoidAddressOf());
    if (com::Failed(hr)) return com::E_INVALIDARG;
    for (auto& pin : PinsOf(filter.Get())) {
      if (DirectionOf(pin.Get()) == PINDIR_OUTPUT && !PeerOf(pin.Get()) &&
          HasCategory(pin.Get(), category)) {
        out = pin;
        break;
      }
    }
    if (!out) return com::E_FAIL;
  } else if (DirectionOf(out.Get()) != PINDIR_OUTPUT) {
    return VFW_E_INVALID_DIRECTION;
  }

  // Connects `from` to the first free input pin of `to` that accepts it.
  auto join = [graph](IPin* from, IBaseFilter* to) {
    // Returned when `to` has no free input pin; otherwise the caller gets the code of the last
    // refusal.
    HRESULT result = VFW_E_CANNOT_CONNECT;
    for (auto& in : PinsOf(to)) {
      if (DirectionOf(in.Get()) != PINDIR_INPUT || PeerOf(in.Get())) continue;
      result = graph->Connect(from, in.Get());
      if (com::Succeeded(result)) return result;
    }
    return result;
  };

  if (intermediate) {
    HRESULT hr = join(out.Get(), intermediate);
    if (com::Failed(hr)) return hr;
    if (!sink) return com::S_OK;
    // Looked up after the join, because a filter may offer output pins only once its input is
    // connected. The category plays no part here.
    out = FirstFreePin(intermediate, PINDIR_OUTPUT);
    if (!out) return com::E_FAIL;
  }
  return join(out.Get(), sink);
}

HRESULT CaptureGraphBuilder::ControlStream(const Guid* category, IBaseFilter* filter,
                                           const ReferenceTime* start, const ReferenceTime* stop,
                                           std::uint16_t start_cookie, std::uint16_t stop_cookie) {
  std::vector<ComPtr<IBaseFilter>> filters;
  if (filter) {
    filters.emplace_back(filter);
  } else {
    ComPtr<IEnumFilters> e;
    HRESULT hr = Graph()->EnumFilters(e.ReleaseAndGetAddressOf());
    if (com::Failed(hr)) return hr;
    IBaseFilter* f = nullptr;
    ULONG fetched = 0;
    while (e->Next(1, &f, &fetched) == com::S_OK && fetched == 1) {
      // Next hands over a reference, which Adopt takes without adding another.
      filters.push_back(ComPtr<IBaseFilter>::Adopt(f));
    }
  }
  // Counts pins that offer the interface: with three output pins, two in the category and one of
  // those offering it, the count is 1 and the result S_OK.
  int controlled = 0;
  for (auto& f : filters) {
    for (auto& pin : PinsOf(f.Get())) {
      if (DirectionOf(pin.Get()) != PINDIR_OUTPUT || !HasCategory(pin.Get(), category)) continue;
      ComPtr<IAMStreamControl> control;
      if (com::Failed(
              pin->QueryInterface(IAMStreamControl::kIid, control.ReleaseAndGetVoidAddressOf()))) {
        continue;
      }
      control->StartAt(start, start_cookie);
      control->StopAt(stop, false, stop_cookie);
      ++controlled;
    }
  }
  return controlled ? com::S_OK : com::E_FAIL;
}

}  // namespace vidane::dshow
