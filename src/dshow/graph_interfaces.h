// The interfaces of the filter graph: membership and connection (IFilterGraph, IGraphBuilder,
// IFilterGraph2), running (IMediaControl) and events (IMediaEvent). See dshow/filter_graph.h for
// the implementation and its threading rules.
#pragma once

#include <cstdint>
#include <string_view>

#include "dshow/filter_interfaces.h"

namespace vidane::dshow {

struct IFilterGraph : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{56A8689F-0AD4-11CE-B03A-0020AF0BA770}");
  // An empty name makes the graph choose one; a taken name is made unique (VFW_S_DUPLICATE_NAME
  // is not reported).
  virtual HRESULT AddFilter(IBaseFilter* filter, std::string_view name) = 0;
  virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;
  virtual HRESULT EnumFilters(IEnumFilters** out) = 0;
  virtual HRESULT FindFilterByName(std::string_view name, IBaseFilter** filter) = 0;
  // Connects two pins directly, with `type` when given; no filter is inserted.
  virtual HRESULT ConnectDirect(IPin* output, IPin* input, const MediaType* type) = 0;
  // Breaks and remakes the connection of `pin` (either end), keeping the same peer.
  virtual HRESULT Reconnect(IPin* pin) = 0;
  virtual HRESULT Disconnect(IPin* pin) = 0;
  virtual HRESULT SetDefaultSyncSource() = 0;
};

struct IGraphBuilder : IFilterGraph {
  static constexpr IID kIid = com::GuidLiteral("{56A868A9-0AD4-11CE-B03A-0020AF0BA770}");
  // Intelligent connection: directly, else through one registered converter filter.
  virtual HRESULT Connect(IPin* output, IPin* input) = 0;
};

struct IFilterGraph2 : IGraphBuilder {
  static constexpr IID kIid = com::GuidLiteral("{36B73882-C2C8-11CF-8B46-00805F6CEF60}");
  // Reconnect with a given type (null: any agreed type).
  virtual HRESULT ReconnectEx(IPin* pin, const MediaType* type) = 0;
};

struct IMediaControl : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{56A868B1-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT Run() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT GetState(std::int32_t timeout_ms, FilterState* state) = 0;
};

struct IMediaEvent : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{56A868B6-0AD4-11CE-B03A-0020AF0BA770}");
  // The oldest event the filters sent; E_ABORT when none came within `timeout_ms`.
  virtual HRESULT GetEvent(std::int32_t* code, std::intptr_t* param1, std::intptr_t* param2,
                           std::int32_t timeout_ms) = 0;
};

}  // namespace vidane::dshow
