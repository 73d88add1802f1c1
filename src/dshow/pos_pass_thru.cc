/*
 * Answers seeking calls by handing them to whatever pin_ is connected to at that moment. Each
 * forwarding method is one expansion of VIDANE_PASS_THROUGH, which finds the peer's IMediaSeeking
 * through PeerSeeking, returns the error if there is none, and otherwise returns the peer's own
 * result unchanged. No peer is remembered between calls, so a reconnected input pin needs no
 * notice here.
 */
#include "dshow/pos_pass_thru.h"

namespace vidane::dshow {

HRESULT CreatePosPassThru(IUnknown* outer, bool renderer, IPin* pin, ComPtr<IUnknown>* out) {
  if (!pin || !out) return com::E_POINTER;
  PosPassThru* object = com::MakeObject<PosPassThru>(outer, renderer, pin);
  // MakeObject's reference is on the inner unknown whatever `outer` is.
  *out = ComPtr<IUnknown>::Adopt(object->InnerUnknown());
  return com::S_OK;
}

HRESULT PosPassThru::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == IMediaSeeking::kIid) return GetInterface(static_cast<IMediaSeeking*>(this), out);
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

HRESULT PosPassThru::PeerSeeking(ComPtr<IMediaSeeking>* out) {
  ComPtr<IPin> peer;
  // pin_ is borrowed and must still be alive here. The peer's IPin reference lasts only for this
  // lookup; the caller goes on with the IMediaSeeking reference in `out`.
  if (com::Failed(pin_->ConnectedTo(peer.ReleaseAndGetAddressOf())) || !peer) {
    return VFW_E_NOT_CONNECTED;
  }
  // Whatever error the query gives, the caller sees E_NOTIMPL, which sets a peer that cannot seek
  // apart from a missing connection.
  if (com::Failed(peer->QueryInterface(IMediaSeeking::kIid, out->ReleaseAndGetVoidAddressOf()))) {
    return com::E_NOTIMPL;
  }
  return com::S_OK;
}

// Declares `peer` and `hr` and always returns, so it has to be the whole body of a method whose
// parameters use neither name. The local `peer` holds its reference until the forwarded call is
// done.
#define VIDANE_PASS_THROUGH(call)  \
  ComPtr<IMediaSeeking> peer;      \
  HRESULT hr = PeerSeeking(&peer); \
  if (com::Failed(hr)) return hr;  \
  return peer->call;

// If the peer exposes a pass-through of its own, the call climbs one more filter, and so on until
// an object that handles seeking itself answers. On a failed lookup the output arguments stay
// untouched.
HRESULT PosPassThru::GetCapabilities(std::uint32_t* c){VIDANE_PASS_THROUGH(
    GetCapabilities(c))} HRESULT PosPassThru::CheckCapabilities(std::uint32_t* c){
    VIDANE_PASS_THROUGH(
        CheckCapabilities(c))} HRESULT PosPassThru::IsFormatSupported(const Guid& f){
    VIDANE_PASS_THROUGH(IsFormatSupported(f))} HRESULT PosPassThru::QueryPreferredFormat(Guid* f){
    VIDANE_PASS_THROUGH(QueryPreferredFormat(f))} HRESULT PosPassThru::GetTimeFormat(Guid* f){
    VIDANE_PASS_THROUGH(GetTimeFormat(f))} HRESULT PosPassThru::IsUsingTimeFormat(const Guid& f){
    VIDANE_PASS_THROUGH(IsUsingTimeFormat(f))} HRESULT PosPassThru::SetTimeFormat(const Guid& f){
    VIDANE_PASS_THROUGH(SetTimeFormat(f))} HRESULT PosPassThru::GetDuration(std::int64_t* d){
    VIDANE_PASS_THROUGH(GetDuration(d))} HRESULT PosPassThru::GetStopPosition(std::int64_t* s){
    VIDANE_PASS_THROUGH(GetStopPosition(s))} HRESULT
    PosPassThru::GetCurrentPosition(std::int64_t* c){VIDANE_PASS_THROUGH(GetCurrentPosition(
        c))} HRESULT PosPassThru::ConvertTimeFormat(std::int64_t* target, const Guid* target_format,
                                                    std::int64_t source, const Guid* source_format){
        VIDANE_PASS_THROUGH(ConvertTimeFormat(target, target_format, source,
                                              source_format))} HRESULT
    PosPassThru::SetPositions(std::int64_t* current, std::uint32_t current_flags,
                              std::int64_t* stop, std::uint32_t stop_flags){
        VIDANE_PASS_THROUGH(SetPositions(current, current_flags, stop, stop_flags))} HRESULT
    PosPassThru::GetPositions(std::int64_t* current, std::int64_t* stop){
        VIDANE_PASS_THROUGH(GetPositions(current, stop))} HRESULT
    PosPassThru::GetAvailable(std::int64_t* earliest, std::int64_t* latest){
        VIDANE_PASS_THROUGH(GetAvailable(earliest,
                                         latest))} HRESULT PosPassThru::SetRate(double rate){
        VIDANE_PASS_THROUGH(SetRate(rate))} HRESULT PosPassThru::GetRate(double* rate){
        VIDANE_PASS_THROUGH(GetRate(rate))} HRESULT PosPassThru::GetPreroll(std::int64_t* preroll) {
  VIDANE_PASS_THROUGH(GetPreroll(preroll))
}

#undef VIDANE_PASS_THROUGH

}  // namespace vidane::dshow
