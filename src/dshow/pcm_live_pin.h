// Base of live sound sources' capture pins: the pin's PCM format and IAMStreamConfig over it.
//
// The pin takes PCM at 8000 to 48000 samples a second, 8 or 16 bits, one or two channels, with
// its block alignment and byte rate consistent, and of those only what the device itself accepts
// (DeviceAccepts). Until SetFormat picks another, the format is the one given at construction,
// which is also the one capability GetStreamCaps shows. SetFormat while connected reconnects the
// pin with the new format, and puts the old connection back when the peer refuses it.
// Threads: as LiveStream; Format from any thread.
#pragma once

#include <string_view>

#include "dshow/capture_interfaces.h"
#include "dshow/live_stream.h"
#include "dshow/media_guids.h"
#include "platform/lock.h"

namespace vidane::dshow {

inline constexpr std::uint32_t kMinPcmRate = 8000;
inline constexpr std::uint32_t kMaxPcmRate = 48000;

class PcmLivePin : public LiveStream, public IAMStreamConfig {
 public:
  PcmLivePin(SourceFilter* filter, std::string_view name, const WaveFormatEx& initial);

  VIDANE_DSHOW_PIN_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;

  HRESULT GetMediaType(MediaType* type) override;
  using LiveStream::GetMediaType;
  HRESULT CheckMediaType(const MediaType& type) override;
  HRESULT SetMediaType(const MediaType& type) override;

  // IAMStreamConfig: one capability covering every PCM shape the pin may take.
  HRESULT SetFormat(const MediaType* type) override;
  HRESULT GetFormat(MediaType* type) override;
  HRESULT GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) override;
  HRESULT GetStreamCaps(std::int32_t index, MediaType* type, std::uint8_t* caps) override;

  // Sound capture pins are capture pins.
  const Guid& Category() const override { return PIN_CATEGORY_CAPTURE; }
  WaveFormatEx Format() EXCLUDES(lock_);

 protected:
  // Whether the device takes `format` (one the pin accepts); SetFormat asks before it changes
  // anything.
  virtual bool DeviceAccepts(const WaveFormatEx&) const { return true; }

 private:
  void KeepFormat(const WaveFormatEx& format) EXCLUDES(lock_);

  const WaveFormatEx initial_;
  platform::Lock lock_;
  WaveFormatEx format_ GUARDED_BY(lock_);
};

}  // namespace vidane::dshow
