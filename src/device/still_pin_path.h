// StillPinPath: the camera's own still pin, for cameras whose driver lets software trigger it.
// At open the pin is connected to a StillFrameSink ("StillTee" in the camera graph); a picture is
// taken by arming a destination, triggering the pin through the camera's video control and
// waiting for the one frame the sink hands on.
//
// A picture buffer is a 40-byte bitmap information header followed by the pixel area. The header
// gets the still format's size at 24 bits (biSizeImage = stride × height); the pixel area takes
// the frame's bytes when they fit in it and in the buffer the caller gave. A larger frame is
// dropped and the wait runs into its time-out.
//
// Life: Setup at each open builds the path (or leaves none); Release at each close takes it down
// and ends a picture being waited for, which then fails.
//
// Threads: Setup, Release and the format operations are called by the CameraDevice's owner (under
// ServerLock, or on the thread that opens the camera). TakeHardwareStill is called without
// ServerLock on a command thread and may run while the camera is closed: it works on references
// it took under the path's lock. OnFrame runs on the still sink's streaming thread (with the
// sink's filter lock held, which is taken before the path's lock, never after it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <span>

#include "com/com_ptr.h"
#include "dshow/capture_interfaces.h"
#include "dshow/filter_interfaces.h"
#include "dshow/graph_interfaces.h"
#include "filters/frame_hooks.h"
#include "filters/frame_sink.h"
#include "platform/lock.h"
#include "vfw/codec_registry.h"

namespace vidane::device {

// How long a picture is waited for after the trigger, and how often the wait looks.
inline constexpr std::uint32_t kHardwareStillTimeoutMs = 12000;
inline constexpr std::uint32_t kHardwareStillPollMs = 100;
// Capability records larger than this are not read.
inline constexpr std::int32_t kMaxStillCapsBytes = 128;

class StillPinPath final : private filters::FrameListener {
 public:
  StillPinPath() = default;
  ~StillPinPath() override;
  StillPinPath(const StillPinPath&) = delete;
  StillPinPath& operator=(const StillPinPath&) = delete;

  // Builds the path for `filter` in `graph`: the camera's video control, the still pin's stream
  // configuration and the pin itself, a trigger offering both external trigger and trigger, and
  // the still sink connected to the pin. Afterwards the path exists or there is no still pin.
  void Setup(dshow::ICaptureGraphBuilder* builder, dshow::IGraphBuilder* graph,
             dshow::IBaseFilter* filter, const vfw::CodecRegistry& codecs);
  // Takes the path down; a picture being waited for fails at once.
  void Release();

  // The still pin is connected to the sink (already, or now).
  bool ConnectStillPin();
  bool HasStillPin();
  bool HasStillPath();
  // The still pin's current size.
  bool GetStillSize(std::int32_t* width, std::int32_t* height);
  // Whether a capability of the still pin has exactly that size.
  bool IsStillSizeSupported(std::int32_t width, std::int32_t height);
  // 24-bit RGB of that size on the still pin, falling back to changing the size alone.
  bool SetStillFormat(std::int32_t width, std::int32_t height);

  // One picture into `picture` (header and pixel area): true when a frame arrived within
  // kHardwareStillTimeoutMs and was copied.
  bool TakeHardwareStill(std::span<std::uint8_t> picture);

 private:
  struct Parts {
    com::ComPtr<dshow::IGraphBuilder> graph;
    com::ComPtr<dshow::IAMStreamConfig> config;
    com::ComPtr<dshow::IAMVideoControl> control;
    com::ComPtr<dshow::IPin> pin;
    com::ComPtr<filters::FrameSink> sink;
  };
  Parts Snapshot() EXCLUDES(lock_);
  static bool Connect(const Parts& parts);
  static bool StillSize(const Parts& parts, std::int32_t* width, std::int32_t* height);

  com::HRESULT OnFrame(const dshow::BitmapInfoHeader& input_header, dshow::IMediaSample* sample,
                       const dshow::BitmapInfoHeader& frame_header, const filters::FrameData& data,
                       const dshow::ReferenceTime& run_start) override EXCLUDES(lock_);

  platform::Lock lock_;
  std::condition_variable done_changed_;
  Parts parts_ GUARDED_BY(lock_);
  // Counts Setups and Releases: a picture armed under one generation ends with it.
  std::uint64_t generation_ GUARDED_BY(lock_) = 0;
  // Where the next frame goes (null: no picture is awaited) and how many bytes fit there.
  std::uint8_t* destination_ GUARDED_BY(lock_) = nullptr;
  std::size_t capacity_ GUARDED_BY(lock_) = 0;
  bool done_ GUARDED_BY(lock_) = true;
};

}  // namespace vidane::device
