/*
 * Negotiates and holds one pin's connection. The connecting side walks the candidate types through
 * AgreeMediaType and TryMediaTypes, and AttemptConnection tries each one; the other side answers
 * in ReceiveConnection with the same checks in the same order. Derived pins take part through
 * CheckConnect, CheckMediaType, SetMediaType, CompleteConnect and BreakConnect. Connecting and
 * disconnecting need a stopped filter and run under the lock.
 */
#include "dshow/base_pin.h"

#include "dshow/enumerators.h"

namespace vidane::dshow {

HRESULT BasePin::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  // IUnknown is answered with the IPin pointer, so that clients comparing IUnknown pointers for
  // identity get one fixed value.
  if (iid == IUnknown::kIid || iid == IPin::kIid) {
    *out = static_cast<IPin*>(this);
  } else if (iid == IQualityControl::kIid) {
    *out = static_cast<IQualityControl*>(this);
  } else {
    *out = nullptr;
    return com::E_NOINTERFACE;
  }
  NonDelegatingAddRef();
  return com::S_OK;
}

HRESULT BasePin::Connect(IPin* receive_pin, const MediaType* type) {
  if (!receive_pin) return com::E_POINTER;
  RecursiveLockHolder h(lock_);
  if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return AgreeMediaType(receive_pin, type);
}

// A fully specified type gets a single attempt with no fallback. A null or partial type goes
// through both pins' lists, and a more telling error outlives VFW_E_NO_ACCEPTABLE_TYPES: if the
// first list ends in VFW_E_TYPE_NOT_ACCEPTED and the second has no match, the former is returned.
HRESULT BasePin::AgreeMediaType(IPin* receive_pin, const MediaType* type) {
  if (type && !type->IsPartiallySpecified()) return AttemptConnection(receive_pin, *type);
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  // The receiving pin's preferences first, then ours.
  for (int pass = 0; pass < 2; ++pass) {
    ComPtr<IEnumMediaTypes> types;
    HRESULT hr = pass == 0 ? receive_pin->EnumMediaTypes(types.ReleaseAndGetAddressOf())
                           : EnumMediaTypes(types.ReleaseAndGetAddressOf());
    // A pin that cannot enumerate its types only loses its pass; the other list is still tried.
    if (com::Failed(hr) || !types) continue;
    hr = TryMediaTypes(receive_pin, type, types.Get());
    if (com::Succeeded(hr)) return hr;
    if (hr != VFW_E_NO_ACCEPTABLE_TYPES) failure = hr;
  }
  return failure;
}

HRESULT BasePin::TryMediaTypes(IPin* receive_pin, const MediaType* partial,
                               IEnumMediaTypes* types) {
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    MediaType mt;
    ULONG fetched = 0;
    HRESULT hr = types->Next(1, &mt, &fetched);
    if (hr != com::S_OK || fetched != 1) break;
    if (partial && !mt.MatchesPartial(*partial)) continue;
    hr = AttemptConnection(receive_pin, mt);
    if (com::Succeeded(hr)) return hr;
    // Only the last attempt's error is kept. If no type matched the partial one, nothing was
    // attempted and VFW_E_NO_ACCEPTABLE_TYPES stands.
    failure = hr;
  }
  return failure;
}

HRESULT BasePin::AttemptConnection(IPin* receive_pin, const MediaType& type) {
  HRESULT hr = CheckConnect(receive_pin);
  if (com::Failed(hr)) {
    // CheckConnect may be overridden and may have acquired something by the time it fails, so
    // BreakConnect runs even though no peer is recorded yet.
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(type);
  // Only S_OK accepts. S_FALSE, E_FAIL and E_INVALIDARG all become VFW_E_TYPE_NOT_ACCEPTED below,
  // while an error such as E_OUTOFMEMORY is passed on unchanged.
  if (hr == com::S_OK) {
    // Recorded before SetMediaType and CompleteConnect so that overrides can already reach the
    // peer.
    connected_ = ComPtr<IPin>(receive_pin);
    hr = SetMediaType(type);
    if (com::Succeeded(hr)) {
      hr = receive_pin->ReceiveConnection(this, type);
      if (com::Succeeded(hr)) {
        hr = CompleteConnect(receive_pin);
        if (com::Succeeded(hr)) return hr;
        // The peer has accepted by now and regards itself as connected, so it must be undone too.
        // When ReceiveConnection itself fails, the peer has to clean up its own side, as the
        // version here does.
        receive_pin->Disconnect();
      }
    }
  } else if (com::Succeeded(hr) || hr == com::E_FAIL || hr == com::E_INVALIDARG) {
    hr = VFW_E_TYPE_NOT_ACCEPTED;
  }
  // BreakConnect comes before the peer is dropped, so an override can still use it.
  BreakConnect();
  connected_ = nullptr;
  return hr;
}

// Takes or refuses the one type offered; trying another is the connector's task. Each failure past
// the state checks runs BreakConnect, so the pin is ready for the next attempt.
HRESULT BasePin::ReceiveConnection(IPin* connector, const MediaType& type) {
  if (!connector) return com::E_POINTER;
  RecursiveLockHolder h(lock_);
  if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(connector);
  if (com::Failed(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(type);
  if (hr != com::S_OK) {
    BreakConnect();
    if (com::Succeeded(hr) || hr == com::E_FAIL || hr == com::E_INVALIDARG) {
      hr = VFW_E_TYPE_NOT_ACCEPTED;
    }
    return hr;
  }
  connected_ = ComPtr<IPin>(connector);
  hr = SetMediaType(type);
  if (com::Succeeded(hr)) {
    hr = CompleteConnect(connector);
    if (com::Succeeded(hr)) return com::S_OK;
  }
  BreakConnect();
  connected_ = nullptr;
  return hr;
}

HRESULT BasePin::Disconnect() {
  RecursiveLockHolder h(lock_);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

// Undoes this side only; the peer needs its own Disconnect. A second call gives S_FALSE, and if
// BreakConnect fails the pin stays connected.
HRESULT BasePin::DisconnectInternal() {
  if (!connected_) return com::S_FALSE;
  HRESULT hr = BreakConnect();
  if (com::Failed(hr)) return hr;
  connected_ = nullptr;
  return com::S_OK;
}

HRESULT BasePin::ConnectedTo(IPin** pin) {
  if (!pin) return com::E_POINTER;
  RecursiveLockHolder h(lock_);
  *pin = ComPtr<IPin>(connected_).Detach();
  return *pin ? com::S_OK : VFW_E_NOT_CONNECTED;
}

HRESULT BasePin::ConnectionMediaType(MediaType* type) {
  if (!type) return com::E_POINTER;
  RecursiveLockHolder h(lock_);
  // The peer is what tells whether a type is valid: disconnecting leaves the last type in mt_.
  if (!connected_) {
    type->Clear();
    return VFW_E_NOT_CONNECTED;
  }
  *type = mt_;
  return com::S_OK;
}

HRESULT BasePin::QueryPinInfo(PinInfo* info) {
  if (!info) return com::E_POINTER;
  info->filter = ComPtr<IBaseFilter>(filter_);
  info->dir = dir_;
  info->name = name_;
  return com::S_OK;
}

HRESULT BasePin::QueryDirection(PinDirection* direction) {
  if (!direction) return com::E_POINTER;
  *direction = dir_;
  return com::S_OK;
}

HRESULT BasePin::QueryId(std::string* id) {
  if (!id) return com::E_POINTER;
  *id = name_;
  return com::S_OK;
}

HRESULT BasePin::QueryAccept(const MediaType& type) {
  HRESULT hr = CheckMediaType(type);
  // A refusal is an answer here, not an error, so each failure turns into S_FALSE.
  return com::Failed(hr) ? com::S_FALSE : hr;
}

HRESULT BasePin::EnumMediaTypes(IEnumMediaTypes** out) {
  if (!out) return com::E_POINTER;
  *out = EnumMediaTypes::Create(this).Detach();
  return com::S_OK;
}

HRESULT BasePin::NewSegment(ReferenceTime start, ReferenceTime stop, double rate) {
  segment_start_ = start;
  segment_stop_ = stop;
  segment_rate_ = rate;
  return com::S_OK;
}

HRESULT BasePin::Notify(IBaseFilter* sender, Quality quality) {
  IQualityControl* sink = QualitySink();
  return sink ? sink->Notify(sender, quality) : com::E_NOTIMPL;
}

HRESULT BasePin::SetSink(IQualityControl* sink) {
  // Only the pointer is stored, without taking a reference, so the sink must outlive its use here;
  // null removes it.
  quality_sink_.store(sink, std::memory_order_release);
  return com::S_OK;
}

HRESULT BasePin::GetMediaType(int position, MediaType*) {
  // The base offers no types. VFW_S_NO_MORE_ITEMS is a success code, so callers must compare with
  // S_OK rather than test Succeeded.
  return position < 0 ? com::E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

HRESULT BasePin::SetMediaType(const MediaType& type) {
  mt_ = type;
  return com::S_OK;
}

HRESULT BasePin::CheckConnect(IPin* pin) {
  PinDirection theirs;
  HRESULT hr = pin->QueryDirection(&theirs);
  if (com::Failed(hr)) return hr;
  // Two outputs or two inputs cannot be joined.
  return theirs == dir_ ? VFW_E_INVALID_DIRECTION : com::S_OK;
}

HRESULT BasePin::CompleteConnect(IPin*) { return com::S_OK; }

HRESULT BasePin::Run(ReferenceTime) { return com::S_OK; }

}  // namespace vidane::dshow
