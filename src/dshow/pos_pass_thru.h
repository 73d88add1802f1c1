// Seeking pass-through: an IMediaSeeking that a filter's output pin (or a renderer) exposes and
// that forwards every call to the pin connected upstream of one of its input pins. Without an
// upstream pin that seeks, calls fail with E_NOTIMPL (VFW_E_NOT_CONNECTED when unconnected).
// Aggregated into the object that exposes it (usually the output pin); keeps the input pin
// without a reference, as the pin's filter owns both.
// Threads: any thread; each call looks the upstream pin up afresh.
#pragma once

#include "com/object.h"
#include "dshow/filter_interfaces.h"

namespace vidane::dshow {

class PosPassThru final : public IMediaSeeking, public com::ObjectBase {
 public:
  PosPassThru(IUnknown* outer, bool renderer, IPin* pin)
      : ObjectBase(outer), renderer_(renderer), pin_(pin) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;

  HRESULT GetCapabilities(std::uint32_t* capabilities) override;
  HRESULT CheckCapabilities(std::uint32_t* capabilities) override;
  HRESULT IsFormatSupported(const Guid& format) override;
  HRESULT QueryPreferredFormat(Guid* format) override;
  HRESULT GetTimeFormat(Guid* format) override;
  HRESULT IsUsingTimeFormat(const Guid& format) override;
  HRESULT SetTimeFormat(const Guid& format) override;
  HRESULT GetDuration(std::int64_t* duration) override;
  HRESULT GetStopPosition(std::int64_t* stop) override;
  HRESULT GetCurrentPosition(std::int64_t* current) override;
  HRESULT ConvertTimeFormat(std::int64_t* target, const Guid* target_format, std::int64_t source,
                            const Guid* source_format) override;
  HRESULT SetPositions(std::int64_t* current, std::uint32_t current_flags, std::int64_t* stop,
                       std::uint32_t stop_flags) override;
  HRESULT GetPositions(std::int64_t* current, std::int64_t* stop) override;
  HRESULT GetAvailable(std::int64_t* earliest, std::int64_t* latest) override;
  HRESULT SetRate(double rate) override;
  HRESULT GetRate(double* rate) override;
  HRESULT GetPreroll(std::int64_t* preroll) override;

  bool IsRenderer() const { return renderer_; }

 private:
  ~PosPassThru() override = default;
  HRESULT PeerSeeking(ComPtr<IMediaSeeking>* out);

  const bool renderer_;
  IPin* const pin_;
};

// Makes a pass-through for `pin` aggregated into `outer`; `out` receives its inner unknown, which
// the outer object keeps and asks for IMediaSeeking.
HRESULT CreatePosPassThru(IUnknown* outer, bool renderer, IPin* pin, ComPtr<IUnknown>* out);

}  // namespace vidane::dshow
