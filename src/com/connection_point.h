// Outgoing (event) interfaces of an object: the container of its connection points, their
// enumerator, and one connection point. Any thread may call.
#pragma once

#include <cstdint>

#include "com/unknown.h"

namespace vidane::com {

struct IConnectionPointContainer;

struct IConnectionPoint : IUnknown {
  static constexpr IID kIid = GuidLiteral("{B196B286-BAB4-101A-B69C-00AA00341D07}");

  // The outgoing interface this connection point calls.
  virtual HRESULT GetConnectionInterface(IID* out) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) = 0;
  // Connects `sink`; *cookie identifies the connection for Unadvise.
  virtual HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(std::uint32_t cookie) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IEnumConnectionPoints : IUnknown {
  static constexpr IID kIid = GuidLiteral("{B196B285-BAB4-101A-B69C-00AA00341D07}");

  // Hands out up to `count` connection points (each with a reference); S_OK when all `count`
  // were handed out, S_FALSE when fewer. `fetched` may be null only when `count` is 1.
  virtual HRESULT Next(ULONG count, IConnectionPoint** items, ULONG* fetched) = 0;
  // S_OK when `count` items were skipped, S_FALSE when the end came first.
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  // A new enumerator at the same position.
  virtual HRESULT Clone(IEnumConnectionPoints** out) = 0;

 protected:
  ~IEnumConnectionPoints() = default;
};

struct IConnectionPointContainer : IUnknown {
  static constexpr IID kIid = GuidLiteral("{B196B284-BAB4-101A-B69C-00AA00341D07}");

  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) = 0;
  // The connection point for outgoing interface `iid`; CONNECT_E_NOCONNECTION when there is none.
  virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

// An enumerator over no connection points, for containers that have none.
HRESULT CreateEmptyConnectionPointEnum(IEnumConnectionPoints** out);

}  // namespace vidane::com
