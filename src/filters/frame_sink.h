// The frame sinks: the filters at the end of the camera graph that take every frame from a camera
// pin and hand it to server code (filters/frame_hooks.h). Both are one design with one input pin,
// "Input", that accepts every media type, and no output pin:
//
//                          VideoFrameSink                 StillFrameSink
//   passed on as they are  every uncompressed format      uncompressed 24-bit only
//                          (BI_RGB or BI_BITFIELDS)
//   converted here         none                           uncompressed 32-bit and "RGB5":
//                                                         RGB32 to RGB24
//   decoded to RGB24       every compressed format        every other format
//   frame header           the connection's for passed    always the connection's
//                          frames, the RGB24 output
//                          header for decoded ones
//   hook                   FrameCallback                  FrameListener
//
// Receive runs under the filter lock for its whole length, the hooks included, so Run, Pause and
// Stop wait for the frame in progress. A sample is refused with E_FAIL while the pin is
// unconnected or the filter stopped. Connections whose format is not FORMAT_VideoInfo are accepted
// and their samples swallowed. A sample stamped with less than 1 ms is restamped from the
// millisecond tick count: start = now × 10000 − run start time, stop = start + AvgTimePerFrame.
// Decoding and conversion keep their decompressor and buffer from frame to frame
// (filters/frame_converter.h). End of stream is swallowed: nothing goes to the graph.
//
// Threads: Receive, EndOfStream, NewSegment on the camera's streaming thread; state changes,
// connections and the hook setters on the graph owner's thread. Everything takes the filter lock.
// Lifetime: a component object; the graph that holds it keeps it alive.
#pragma once

#include <cstdint>

#include "com/com_ptr.h"
#include "dshow/base_filter.h"
#include "dshow/input_pin.h"
#include "filters/frame_converter.h"
#include "filters/frame_hooks.h"
#include "vfw/codec_registry.h"

namespace vidane::filters {

inline constexpr com::CLSID kClsidVideoFrameSink =
    com::GuidLiteral("{B3E74A19-2D6F-4C80-9A51-E86C0D37F2B4}");
inline constexpr com::CLSID kClsidStillFrameSink =
    com::GuidLiteral("{F4A06B2D-7C95-4E1A-BD38-590E3C7A12F6}");

inline constexpr char kFrameSinkPinName[] = "Input";
// The still sink's name in the camera graph.
inline constexpr char kStillSinkGraphName[] = "StillTee";

enum class FrameSinkKind { kVideo, kStill };

// How a frame of a connection whose bitmap header is `header` reaches the hooks.
enum class FramePath { kPass, kConvert, kDecode };
FramePath ChooseFramePath(FrameSinkKind kind, const dshow::BitmapInfoHeader& header);

class FrameSink;

class FrameSinkPin final : public dshow::BaseInputPin {
 public:
  explicit FrameSinkPin(FrameSink* sink);

  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  com::HRESULT SetMediaType(const dshow::MediaType& type) override;
  com::HRESULT BreakConnect() override;
  com::HRESULT NotifyAllocator(dshow::IMemAllocator* allocator, bool read_only) override;
  com::HRESULT Receive(dshow::IMediaSample* sample) override;
  com::HRESULT EndOfStream() override;
  com::HRESULT BeginFlush() override;
  com::HRESULT EndFlush() override;
  com::HRESULT NewSegment(dshow::ReferenceTime start, dshow::ReferenceTime stop,
                          double rate) override;

 private:
  FrameSink* const sink_;
};

class FrameSink final : public dshow::BaseFilter {
 public:
  // A new sink with one reference; `codecs` (which must outlive it) supplies the decompressors.
  static com::ComPtr<FrameSink> CreateVideoFrameSink(
      const vfw::CodecRegistry& codecs = vfw::CodecRegistry::Installed());
  static com::ComPtr<FrameSink> CreateStillFrameSink(
      const vfw::CodecRegistry& codecs = vfw::CodecRegistry::Installed());

  FrameSink(FrameSinkKind kind, const vfw::CodecRegistry& codecs);

  // An empty callback and a null listener are not called. The listener must stay alive until it
  // is replaced or the sink is gone.
  void SetFrameCallback(FrameCallback callback) EXCLUDES(FilterLock());
  void SetFrameListener(FrameListener* listener) EXCLUDES(FilterLock());

  FrameSinkKind Kind() const { return kind_; }
  dshow::ReferenceTime RunStartTime() EXCLUDES(FilterLock());
  FrameSinkPin* InputPin() { return &pin_; }

  // IMediaFilter
  com::HRESULT Stop() override;
  com::HRESULT Pause() override;
  com::HRESULT Run(dshow::ReferenceTime start) override;

  int GetPinCount() override { return 1; }
  dshow::BasePin* GetPin(int index) override { return index == 0 ? &pin_ : nullptr; }

 protected:
  ~FrameSink() override = default;

 private:
  friend class FrameSinkPin;

  com::HRESULT ReceiveLocked(dshow::IMediaSample* sample) REQUIRES(FilterLock());

  const FrameSinkKind kind_;
  FrameSinkPin pin_;
  com::ComPtr<dshow::IMemAllocator> allocator_ GUARDED_BY(FilterLock());
  FrameCallback callback_ GUARDED_BY(FilterLock());
  FrameListener* listener_ GUARDED_BY(FilterLock()) = nullptr;
  dshow::ReferenceTime run_start_ GUARDED_BY(FilterLock()) = 0;
  // The times of the last sample that carried them.
  dshow::ReferenceTime last_start_ GUARDED_BY(FilterLock()) = 0;
  dshow::ReferenceTime last_stop_ GUARDED_BY(FilterLock()) = 0;
  FrameConverter converter_ GUARDED_BY(FilterLock());
};

}  // namespace vidane::filters
