// TeeFilter: copies one input stream to any number of output pins. It starts with the input pin
// "Input" and one free output pin "Output1"; whenever an output pin connects while no other one
// is free, a new one is made ("Output2", ...; numbers are never reused), up to 1000 output pins,
// so exactly one output pin stays free. An output pin that is let go of (its last outside
// reference released) while another free pin exists is deleted.
//
// Every output receives the same sample (one more reference each, no copy) through an output
// queue of its own that, with queueing off, delivers on the calling thread; the first output that
// refuses a sample stops the fan-out for that sample and its result goes upstream. Each output
// passes on only types its peer, the upstream pin and every other connected output accept, and
// uses the upstream pin's allocator read-only. The owner controls the filter through ITeeControl
// (filters/tee_control.h): the buffer size imposed on the upstream allocator (11025 bytes at
// construction), the mute switch (while on, audio and untyped samples are swallowed with S_OK,
// so upstream keeps streaming) and the level meter, which posts kAudioLevelMessage with the
// level of each audio buffer (filters/audio_level.h) to the meter window.
//
// Threads: the filter lock serialises its state changes, every input pin call (Receive included)
// and the output pins' calls; the upstream streaming thread delivers through the outputs. The
// seeking pass-through is handed to the first output pin that asks (an atomic flag).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "com/com_ptr.h"
#include "dshow/base_filter.h"
#include "dshow/input_pin.h"
#include "dshow/output_pin.h"
#include "dshow/output_queue.h"
#include "filters/tee_control.h"

namespace vidane::filters {

inline constexpr com::CLSID kTeeFilterClsid =
    com::GuidLiteral("{6A1D3F70-58C2-4E9B-A3D4-0C7E15B2F948}");
inline constexpr char kTeeFilterName[] = "Zentrava Video/Audio Tee";
inline constexpr std::int32_t kMaxTeeOutputPins = 1000;
inline constexpr std::int32_t kTeeDefaultBufferSize = 11025;

// The filter's setup data, as a filter registry would list it (the server never registers the
// tee; it makes it directly).
struct TeeSetupPin {
  const char* name;
  bool output;
  dshow::Guid major_type;
  dshow::Guid subtype;
  const char* connects_to;
};
inline constexpr std::uint32_t kTeeFilterMerit = dshow::MERIT_DO_NOT_USE;
inline constexpr TeeSetupPin kTeeSetupPins[] = {
    {"Input", false, dshow::GUID_NULL, dshow::GUID_NULL, "Output"},
    {"Output", true, dshow::GUID_NULL, dshow::GUID_NULL, "Input"},
};

class TeeFilter;

class TeeInputPin final : public dshow::BaseInputPin {
 public:
  explicit TeeInputPin(TeeFilter* tee);

  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  com::HRESULT SetMediaType(const dshow::MediaType& type) override;
  com::HRESULT CompleteConnect(dshow::IPin* receive_pin) override;
  com::HRESULT BreakConnect() override;
  com::HRESULT NotifyAllocator(dshow::IMemAllocator* allocator, bool read_only) override;
  com::HRESULT Receive(dshow::IMediaSample* sample) override;
  com::HRESULT EndOfStream() override;
  com::HRESULT BeginFlush() override;
  com::HRESULT EndFlush() override;
  com::HRESULT NewSegment(dshow::ReferenceTime start, dshow::ReferenceTime stop,
                          double rate) override;

 private:
  // Audio when the stored type is wave audio with a format block; untyped without one.
  bool StoredTypeIsAudio() const;

  TeeFilter* const tee_;
  // The type the first sample that carried one reported, kept until disconnection.
  std::optional<dshow::MediaType> sample_type_;
  bool checking_ = false;
};

class TeeOutputPin final : public dshow::BaseOutputPin {
 public:
  TeeOutputPin(TeeFilter* tee, std::string_view name);
  ~TeeOutputPin() override;

  VIDANE_DSHOW_PIN_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override;
  // The pin counts its own references (the filter's list holds one); outside references also
  // keep the filter alive.
  com::ULONG NonDelegatingAddRef() override;
  com::ULONG NonDelegatingRelease() override;

  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  com::HRESULT SetMediaType(const dshow::MediaType& type) override;
  com::HRESULT CompleteConnect(dshow::IPin* receive_pin) override;
  com::HRESULT EnumMediaTypes(dshow::IEnumMediaTypes** out) override;
  com::HRESULT DecideAllocator(dshow::IMemInputPin* pin, dshow::IMemAllocator** allocator) override;
  com::HRESULT DecideBufferSize(dshow::IMemAllocator* allocator,
                                dshow::AllocatorProperties* request) override;
  com::HRESULT Active() override;
  com::HRESULT Inactive() override;
  com::HRESULT Notify(dshow::IBaseFilter* sender, dshow::Quality quality) override;

  // Through the pin's output queue; S_OK without one.
  com::HRESULT Deliver(dshow::IMediaSample* sample);
  com::HRESULT DeliverEndOfStream();
  com::HRESULT DeliverBeginFlush();
  com::HRESULT DeliverEndFlush();
  com::HRESULT DeliverNewSegment(dshow::ReferenceTime start, dshow::ReferenceTime stop,
                                 double rate);

  bool HoldsSeeking() const { return holds_seeking_; }
  void ReleaseSeeking();

 private:
  TeeFilter* const tee_;
  std::atomic<com::ULONG> refs_{1};
  com::ComPtr<dshow::IUnknown> seeking_;
  bool holds_seeking_ = false;
  std::unique_ptr<dshow::OutputQueue> queue_;
  bool checking_ = false;
};

class TeeFilter final : public dshow::BaseFilter, public ITeeControl {
 public:
  // The filter with its first output pin; *hr receives S_OK. Null when it cannot be made.
  static com::ComPtr<dshow::IBaseFilter> Create(IUnknown* outer, com::HRESULT* hr,
                                                TeeFilter** self = nullptr);
  explicit TeeFilter(IUnknown* outer);

  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override;

  // The input pin first, then the output pins in creation order.
  int GetPinCount() override;
  dshow::BasePin* GetPin(int index) override;
  com::HRESULT Stop() override;
  com::HRESULT Pause() override;
  com::HRESULT Run(dshow::ReferenceTime start) override;

  // ITeeControl
  com::HRESULT GetBufferSize(std::int32_t* size) override;
  com::HRESULT SetBufferSize(std::int32_t size) override;
  com::HRESULT GetActualBufferSize(std::int32_t* size) override;
  com::HRESULT SetMeterEnabled(std::int32_t enabled) override;
  com::HRESULT GetMeterEnabled(std::int32_t* enabled) override;
  com::HRESULT SetMeterWindow(dshow::WindowHandle window) override;
  com::HRESULT GetMeterWindow(dshow::WindowHandle* window) override;
  com::HRESULT SetAudioMute(std::int32_t mute) override;
  com::HRESULT IsAudioMuted() override;

  TeeInputPin& Input() { return input_; }
  std::int32_t OutputPinCount() const { return static_cast<std::int32_t>(outputs_.size()); }

 private:
  friend class TeeInputPin;
  friend class TeeOutputPin;
  ~TeeFilter() override;

  // Makes, lists and counts the next output pin ("Output<n+1>").
  bool AddNextOutputPin();
  // Takes the pin out of the list (the seeking pass-through freed when it held it).
  std::unique_ptr<TeeOutputPin> DetachOutputPin(TeeOutputPin* pin);
  std::int32_t FreeOutputPins() const;
  // Posts the level of the sample's buffer to the meter window: audio of the sample's own type,
  // else of the input's connection type.
  void MeterSample(dshow::IMediaSample* sample);

  TeeInputPin input_;
  std::vector<std::unique_ptr<TeeOutputPin>> outputs_;
  std::int32_t next_output_number_ = 0;
  std::atomic<std::int32_t> seeking_available_{1};
  com::ComPtr<dshow::IMemAllocator> upstream_allocator_;
  std::atomic<std::int32_t> buffer_size_{kTeeDefaultBufferSize};
  std::atomic<std::int32_t> actual_buffer_size_{0};
  std::atomic<std::int32_t> meter_enabled_{0};
  std::atomic<dshow::WindowHandle> meter_window_{0};
  std::atomic<std::int32_t> audio_mute_{0};
};

}  // namespace vidane::filters
