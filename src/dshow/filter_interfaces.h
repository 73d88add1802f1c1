// The streaming interfaces between filters, pins, allocators, samples and clocks.
//
// Conventions: every method returns an HRESULT unless it says otherwise; an out-pointer that
// receives an interface receives it with a reference that the caller releases (com::ComPtr's
// ReleaseAndGetAddressOf fits); strings are UTF-8. Which threads may call a method is stated by
// the classes that implement it (dshow/base_filter.h and friends); as a rule, state changes and
// connections come from the application's thread and Receive, EndOfStream, NewSegment and the
// flush calls from the streaming thread upstream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "com/com_ptr.h"
#include "com/unknown.h"
#include "dshow/event.h"
#include "dshow/formats.h"
#include "dshow/media_type.h"
#include "dshow/status.h"

namespace vidane::dshow {

using com::CLSID;
using com::ComPtr;
using com::IID;
using com::IUnknown;
using com::ULONG;

inline constexpr ReferenceTime kMaxTime = INT64_MAX;
inline constexpr ReferenceTime kUnitsPerMillisecond = 10000;
inline constexpr ReferenceTime kUnitsPerSecond = 10000000;

enum FilterState : std::int32_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
enum PinDirection : std::int32_t { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

// Filter merits: the converter table tries higher merits first.
inline constexpr std::uint32_t MERIT_PREFERRED = 0x800000;
inline constexpr std::uint32_t MERIT_NORMAL = 0x600000;
inline constexpr std::uint32_t MERIT_UNLIKELY = 0x400000;
inline constexpr std::uint32_t MERIT_DO_NOT_USE = 0x200000;

struct AllocatorProperties {
  std::int32_t cBuffers = 0;
  std::int32_t cbBuffer = 0;
  std::int32_t cbAlign = 0;
  std::int32_t cbPrefix = 0;
};

struct Quality {
  std::int32_t Type = 0;  // 0 famine, 1 flood
  std::int32_t Proportion = 1000;
  ReferenceTime Late = 0;
  ReferenceTime TimeStamp = 0;
};

struct IBaseFilter;
struct IFilterGraph;
struct IPin;
struct PinInfo;
struct FilterInfo;

struct IPersist : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{0000010C-0000-0000-C000-000000000046}");
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

struct IMediaSample : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{56A8689A-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT GetPointer(std::uint8_t** buffer) = 0;
  virtual std::int32_t GetSize() = 0;
  // VFW_E_SAMPLE_TIME_NOT_SET without times, VFW_S_NO_STOP_TIME with a start time only.
  virtual HRESULT GetTime(ReferenceTime* start, ReferenceTime* stop) = 0;
  // Null `start` clears both times; null `stop` sets the start time only.
  virtual HRESULT SetTime(const ReferenceTime* start, const ReferenceTime* stop) = 0;
  virtual HRESULT IsSyncPoint() = 0;  // S_OK or S_FALSE, likewise the other Is methods
  virtual HRESULT SetSyncPoint(bool sync) = 0;
  virtual HRESULT IsPreroll() = 0;
  virtual HRESULT SetPreroll(bool preroll) = 0;
  virtual std::int32_t GetActualDataLength() = 0;
  virtual HRESULT SetActualDataLength(std::int32_t length) = 0;  // VFW_E_BUFFER_OVERFLOW > size
  // S_OK and a copy when the sample carries a (changed) media type, S_FALSE when it carries none.
  virtual HRESULT GetMediaType(MediaType* type) = 0;
  virtual HRESULT SetMediaType(const MediaType* type) = 0;  // null removes it
  virtual HRESULT IsDiscontinuity() = 0;
  virtual HRESULT SetDiscontinuity(bool discontinuity) = 0;
  virtual HRESULT GetMediaTime(std::int64_t* start, std::int64_t* stop) = 0;
  virtual HRESULT SetMediaTime(const std::int64_t* start, const std::int64_t* stop) = 0;
};

// GetBuffer flags.
inline constexpr std::uint32_t AM_GBF_PREVFRAMESKIPPED = 1;
inline constexpr std::uint32_t AM_GBF_NOTASYNCPOINT = 2;
inline constexpr std::uint32_t AM_GBF_NOWAIT = 4;

struct IMemAllocator : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{56A8689C-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT SetProperties(const AllocatorProperties& request,
                                AllocatorProperties* actual) = 0;
  virtual HRESULT GetProperties(AllocatorProperties* props) = 0;
  virtual HRESULT Commit() = 0;
  virtual HRESULT Decommit() = 0;
  // Blocks until a buffer is free (unless AM_GBF_NOWAIT) or the allocator is decommitted.
  virtual HRESULT GetBuffer(IMediaSample** sample, ReferenceTime* start, ReferenceTime* stop,
                            std::uint32_t flags) = 0;
  virtual HRESULT ReleaseBuffer(IMediaSample* sample) = 0;
};

// The event of an advise must outlive it: Unadvise a periodic advise, or a one-shot advise that
// has not fired, before the event goes.
struct IReferenceClock : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{56A86897-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT GetTime(ReferenceTime* time) = 0;
  // Sets `event` once the clock reaches base + stream.
  virtual HRESULT AdviseTime(ReferenceTime base, ReferenceTime stream, Event* event,
                             std::uintptr_t* cookie) = 0;
  // Sets `event` at start, start + period, ... until Unadvise.
  virtual HRESULT AdvisePeriodic(ReferenceTime start, ReferenceTime period, Event* event,
                                 std::uintptr_t* cookie) = 0;
  virtual HRESULT Unadvise(std::uintptr_t cookie) = 0;
};

struct IQualityControl : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{56A868A5-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT Notify(IBaseFilter* sender, Quality quality) = 0;
  virtual HRESULT SetSink(IQualityControl* sink) = 0;
};

// Where filters report events to their graph (EC_* codes).
struct IMediaEventSink : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{56A868A2-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT Notify(std::int32_t code, std::intptr_t param1, std::intptr_t param2) = 0;
};

struct IEnumPins : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{56A86892-0AD4-11CE-B03A-0020AF0BA770}");
  // VFW_E_ENUM_OUT_OF_SYNC when the filter's pins changed since the enumerator was made or reset.
  virtual HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumPins** out) = 0;
};

struct IEnumMediaTypes : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{89C31040-846B-11CE-97D3-00AA0055595A}");
  virtual HRESULT Next(ULONG count, MediaType* types, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMediaTypes** out) = 0;
};

struct IEnumFilters : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{56A86893-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT Next(ULONG count, IBaseFilter** filters, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumFilters** out) = 0;
};

struct IPin : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{56A86891-0AD4-11CE-B03A-0020AF0BA770}");
  // Output pins: connect to `receive_pin`, with `type` (possibly partial) or any agreed type.
  virtual HRESULT Connect(IPin* receive_pin, const MediaType* type) = 0;
  // Input pins: accept a connection from `connector` with exactly `type`.
  virtual HRESULT ReceiveConnection(IPin* connector, const MediaType& type) = 0;
  virtual HRESULT Disconnect() = 0;             // S_FALSE when not connected
  virtual HRESULT ConnectedTo(IPin** pin) = 0;  // VFW_E_NOT_CONNECTED
  virtual HRESULT ConnectionMediaType(MediaType* type) = 0;
  virtual HRESULT QueryPinInfo(PinInfo* info) = 0;
  virtual HRESULT QueryDirection(PinDirection* direction) = 0;
  virtual HRESULT QueryId(std::string* id) = 0;
  virtual HRESULT QueryAccept(const MediaType& type) = 0;  // S_OK or S_FALSE
  virtual HRESULT EnumMediaTypes(IEnumMediaTypes** out) = 0;
  virtual HRESULT EndOfStream() = 0;
  virtual HRESULT BeginFlush() = 0;
  virtual HRESULT EndFlush() = 0;
  virtual HRESULT NewSegment(ReferenceTime start, ReferenceTime stop, double rate) = 0;
};

struct PinInfo {
  ComPtr<IBaseFilter> filter;
  PinDirection dir = PINDIR_INPUT;
  std::string name;
};

struct IMemInputPin : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{56A8689D-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT GetAllocator(IMemAllocator** allocator) = 0;
  virtual HRESULT NotifyAllocator(IMemAllocator* allocator, bool read_only) = 0;
  virtual HRESULT GetAllocatorRequirements(AllocatorProperties* props) = 0;  // E_NOTIMPL: none
  virtual HRESULT Receive(IMediaSample* sample) = 0;
  virtual HRESULT ReceiveMultiple(IMediaSample** samples, std::int32_t count,
                                  std::int32_t* processed) = 0;
  virtual HRESULT ReceiveCanBlock() = 0;  // S_OK when Receive may block
};

struct IMediaFilter : IPersist {
  static constexpr IID kIid = com::GuidLiteral("{56A86899-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;
  // Runs with stream time 0 at reference time `start`.
  virtual HRESULT Run(ReferenceTime start) = 0;
  // VFW_S_STATE_INTERMEDIATE while a transition is in progress, VFW_S_CANT_CUE for a live source
  // that produces nothing while paused.
  virtual HRESULT GetState(std::uint32_t timeout_ms, FilterState* state) = 0;
  virtual HRESULT SetSyncSource(IReferenceClock* clock) = 0;
  virtual HRESULT GetSyncSource(IReferenceClock** clock) = 0;  // S_OK and null without one
};

struct IBaseFilter : IMediaFilter {
  static constexpr IID kIid = com::GuidLiteral("{56A86895-0AD4-11CE-B03A-0020AF0BA770}");
  virtual HRESULT EnumPins(IEnumPins** out) = 0;
  virtual HRESULT FindPin(std::string_view id, IPin** pin) = 0;  // VFW_E_NOT_FOUND
  virtual HRESULT QueryFilterInfo(FilterInfo* info) = 0;
  // Called by the graph when the filter is added (graph and name) or removed (null, empty).
  virtual HRESULT JoinFilterGraph(IFilterGraph* graph, std::string_view name) = 0;
};

struct FilterInfo {
  std::string name;
  ComPtr<IFilterGraph> graph;
};

// Seeking (positions in the current time format, 100 ns for TIME_FORMAT_MEDIA_TIME).
inline constexpr Guid TIME_FORMAT_NONE{};
inline constexpr Guid TIME_FORMAT_MEDIA_TIME =
    com::GuidLiteral("{7B785574-8C82-11CF-BC0C-00AA00AC74F6}");

struct IMediaSeeking : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{36B73880-C2C8-11CF-8B46-00805F6CEF60}");
  virtual HRESULT GetCapabilities(std::uint32_t* capabilities) = 0;
  virtual HRESULT CheckCapabilities(std::uint32_t* capabilities) = 0;
  virtual HRESULT IsFormatSupported(const Guid& format) = 0;
  virtual HRESULT QueryPreferredFormat(Guid* format) = 0;
  virtual HRESULT GetTimeFormat(Guid* format) = 0;
  virtual HRESULT IsUsingTimeFormat(const Guid& format) = 0;
  virtual HRESULT SetTimeFormat(const Guid& format) = 0;
  virtual HRESULT GetDuration(std::int64_t* duration) = 0;
  virtual HRESULT GetStopPosition(std::int64_t* stop) = 0;
  virtual HRESULT GetCurrentPosition(std::int64_t* current) = 0;
  virtual HRESULT ConvertTimeFormat(std::int64_t* target, const Guid* target_format,
                                    std::int64_t source, const Guid* source_format) = 0;
  virtual HRESULT SetPositions(std::int64_t* current, std::uint32_t current_flags,
                               std::int64_t* stop, std::uint32_t stop_flags) = 0;
  virtual HRESULT GetPositions(std::int64_t* current, std::int64_t* stop) = 0;
  virtual HRESULT GetAvailable(std::int64_t* earliest, std::int64_t* latest) = 0;
  virtual HRESULT SetRate(double rate) = 0;
  virtual HRESULT GetRate(double* rate) = 0;
  virtual HRESULT GetPreroll(std::int64_t* preroll) = 0;
};

}  // namespace vidane::dshow
