// Capture interfaces: stream format and capabilities (IAMStreamConfig), camera trigger and still
// modes (IAMVideoControl), timed stream start and stop (IAMStreamControl), buffer negotiation,
// dropped frames, video compression, the source dialog of a wrapped legacy driver, the capture
// graph builder, and the multiplexer and file sink interfaces of the recording path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dshow/filter_interfaces.h"
#include "dshow/graph_interfaces.h"

namespace vidane::dshow {

// A native window handle, as the platform layer defines windows.
using WindowHandle = std::uintptr_t;

struct IAMStreamConfig : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{C6E13340-30AC-11D0-A18C-00A0C9118956}");
  virtual HRESULT SetFormat(const MediaType* type) = 0;
  virtual HRESULT GetFormat(MediaType* type) = 0;
  // `size` receives the byte size of one capability record (VideoStreamConfigCaps: 128).
  virtual HRESULT GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) = 0;
  // `caps` points to a record of the size GetNumberOfCapabilities gave.
  virtual HRESULT GetStreamCaps(std::int32_t index, MediaType* type, std::uint8_t* caps) = 0;
};

inline constexpr std::int32_t VideoControlFlag_FlipHorizontal = 0x1;
inline constexpr std::int32_t VideoControlFlag_FlipVertical = 0x2;
inline constexpr std::int32_t VideoControlFlag_ExternalTriggerEnable = 0x4;
inline constexpr std::int32_t VideoControlFlag_Trigger = 0x8;

struct IAMVideoControl : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{6A2E0670-28E4-11D0-A18C-00A0C9118956}");
  virtual HRESULT GetCaps(IPin* pin, std::int32_t* flags) = 0;
  virtual HRESULT SetMode(IPin* pin, std::int32_t mode) = 0;
  virtual HRESULT GetMode(IPin* pin, std::int32_t* mode) = 0;
  virtual HRESULT GetCurrentActualFrameRate(IPin* pin, std::int64_t* interval) = 0;
  virtual HRESULT GetMaxAvailableFrameRate(IPin* pin, std::int32_t index, Size dimensions,
                                           std::int64_t* interval) = 0;
  virtual HRESULT GetFrameRateList(IPin* pin, std::int32_t index, Size dimensions,
                                   std::vector<std::int64_t>* intervals) = 0;
};

inline constexpr std::uint32_t AM_STREAM_INFO_START_DEFINED = 0x1;
inline constexpr std::uint32_t AM_STREAM_INFO_STOP_DEFINED = 0x2;
inline constexpr std::uint32_t AM_STREAM_INFO_DISCARDING = 0x4;
inline constexpr std::uint32_t AM_STREAM_INFO_STOP_SEND_EXTRA = 0x10;

struct StreamInfo {
  ReferenceTime tStart = 0;
  ReferenceTime tStop = 0;
  std::uint32_t dwStartCookie = 0;
  std::uint32_t dwStopCookie = 0;
  std::uint32_t dwFlags = 0;
};

struct IAMStreamControl : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{36B73881-C2C8-11CF-8B46-00805F6CEF60}");
  // Null: at once. kMaxTime: cancels an earlier request.
  virtual HRESULT StartAt(const ReferenceTime* start, std::uint32_t cookie) = 0;
  virtual HRESULT StopAt(const ReferenceTime* stop, bool send_extra, std::uint32_t cookie) = 0;
  virtual HRESULT GetInfo(StreamInfo* info) = 0;
};

struct IAMBufferNegotiation : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{56ED71A0-AF5F-11D0-B3F0-00AA003761C5}");
  virtual HRESULT SuggestAllocatorProperties(const AllocatorProperties* props) = 0;
  virtual HRESULT GetAllocatorProperties(AllocatorProperties* props) = 0;
};

struct IAMDroppedFrames : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{C6E13344-30AC-11D0-A18C-00A0C9118956}");
  virtual HRESULT GetNumDropped(std::int32_t* dropped) = 0;
  virtual HRESULT GetNumNotDropped(std::int32_t* not_dropped) = 0;
  virtual HRESULT GetDroppedInfo(std::int32_t size, std::int32_t* frames, std::int32_t* copied) = 0;
  virtual HRESULT GetAverageFrameSize(std::int32_t* average) = 0;
};

struct IAMVideoCompression : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{C6E13343-30AC-11D0-A18C-00A0C9118956}");
  virtual HRESULT put_KeyFrameRate(std::int32_t rate) = 0;
  virtual HRESULT get_KeyFrameRate(std::int32_t* rate) = 0;
  virtual HRESULT put_PFramesPerKeyFrame(std::int32_t count) = 0;
  virtual HRESULT get_PFramesPerKeyFrame(std::int32_t* count) = 0;
  virtual HRESULT put_Quality(double quality) = 0;
  virtual HRESULT get_Quality(double* quality) = 0;
  virtual HRESULT put_WindowSize(std::uint64_t size) = 0;
  virtual HRESULT get_WindowSize(std::uint64_t* size) = 0;
  // Strings are UTF-16; `*version_bytes` and `*description_bytes` give the buffer sizes in bytes
  // and receive the sizes the strings need, terminator included.
  virtual HRESULT GetInfo(char16_t* version, std::int32_t* version_bytes, char16_t* description,
                          std::int32_t* description_bytes, std::int32_t* default_key_frame_rate,
                          std::int32_t* default_p_frames_per_key, double* default_quality,
                          std::int32_t* capabilities) = 0;
  virtual HRESULT OverrideKeyFrame(std::int32_t frame) = 0;
  virtual HRESULT OverrideFrameSize(std::int32_t frame, std::int32_t size) = 0;
};

inline constexpr std::int32_t VfwCaptureDialog_Source = 0x01;
inline constexpr std::int32_t VfwCaptureDialog_Format = 0x02;
inline constexpr std::int32_t VfwCaptureDialog_Display = 0x04;

struct IAMVfwCaptureDialogs : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{D8D715A0-6E5E-11D0-B3F0-00AA003761C5}");
  virtual HRESULT HasDialog(std::int32_t dialog) = 0;  // S_OK or S_FALSE
  // Modal: returns when the dialog is closed.
  virtual HRESULT ShowDialog(std::int32_t dialog, WindowHandle owner) = 0;
  virtual HRESULT SendDriverMessage(std::int32_t dialog, std::int32_t message, std::intptr_t param1,
                                    std::intptr_t param2) = 0;
};

// The AVI multiplexer's settings.
struct IConfigAviMux : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{5ACD6AA0-F482-11CE-8B67-00AA00A3F1A6}");
  virtual HRESULT SetMasterStream(std::int32_t stream) = 0;  // -1: none
  virtual HRESULT GetMasterStream(std::int32_t* stream) = 0;
  virtual HRESULT SetOutputCompatibilityIndex(bool old_index) = 0;
  virtual HRESULT GetOutputCompatibilityIndex(bool* old_index) = 0;
};

// A filter that writes to a file.
struct IFileSinkFilter : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{A2104830-7C70-11CF-8BCE-00AA00A3F1A6}");
  virtual HRESULT SetFileName(std::string_view path, const MediaType* type) = 0;
  virtual HRESULT GetCurFile(std::string* path, MediaType* type) = 0;
};

// The capture graph builder (first generation). See dshow/capture_graph_builder.h.
struct ICaptureGraphBuilder : IUnknown {
  static constexpr IID kIid = com::GuidLiteral("{BF87B6E0-8C27-11D0-B3F0-00AA003761C5}");
  virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
  virtual HRESULT GetFiltergraph(IGraphBuilder** graph) = 0;
  virtual HRESULT SetOutputFileName(const Guid* type, std::string_view path,
                                    IBaseFilter** multiplexer, IFileSinkFilter** sink) = 0;
  virtual HRESULT FindInterface(const Guid* category, IBaseFilter* filter, const IID& iid,
                                void** out) = 0;
  virtual HRESULT RenderStream(const Guid* category, IUnknown* source, IBaseFilter* intermediate,
                               IBaseFilter* sink) = 0;
  virtual HRESULT ControlStream(const Guid* category, IBaseFilter* filter,
                                const ReferenceTime* start, const ReferenceTime* stop,
                                std::uint16_t start_cookie, std::uint16_t stop_cookie) = 0;
};

}  // namespace vidane::dshow
