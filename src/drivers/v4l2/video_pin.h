// The capture pin of a V4L2 camera.
//
// Formats: the camera's formats (formats.h) as IAMStreamConfig capabilities; a connection or
// SetFormat takes a listed format (size and code from the bitmap header, the interval brought to
// the nearest listed one) and the camera is set to it with S_FMT and S_PARM; a format the camera
// does not list, or one it changes on the way, is refused (VFW_E_TYPE_NOT_ACCEPTED, or
// VFW_E_INVALIDMEDIATYPE from SetFormat). A camera that another program streams from answers
// EBUSY: refused the same way, with a log line that says the camera is in use.
//
// Streaming: when the filter leaves Stopped the pin asks for memory-mapped buffers, queues them
// and starts the stream; its streaming thread waits for a filled buffer in poll (at most 40 ms,
// so that a stalled camera never holds up a stop), and while the filter runs hands each frame on
// in a sample that points into the mapped buffer (24-bit RGB is turned upright into a sample of
// its own); the buffer goes back to the camera when the last reference to the sample goes. Time
// stamps come from the buffers, counted from the first frame on the graph's stream time. A
// buffer the camera marks erroneous is dropped and counted. ENODEV (the camera was unplugged)
// or a poll error ends the stream: the thread delivers nothing more and waits for the stop.
//
// Threads: as dshow::SourceStream; SetFormat and the queries from any thread.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "drivers/v4l2/camera.h"
#include "dshow/capture_interfaces.h"
#include "dshow/ks_interfaces.h"
#include "dshow/live_stream.h"
#include "platform/lock.h"

namespace vidane::drivers::v4l2 {

class V4l2CameraFilter;
struct MappedBuffers;

class V4l2VideoPin final : public dshow::LiveStream,
                           public dshow::IAMStreamConfig,
                           public dshow::IKsObject {
 public:
  // How long the streaming thread waits in poll at most.
  static constexpr int kPollWaitMs = 40;
  // Buffers asked of the camera.
  static constexpr std::uint32_t kBufferCount = 4;

  V4l2VideoPin(V4l2CameraFilter* filter, std::shared_ptr<V4l2Camera> camera);
  ~V4l2VideoPin() override;

  VIDANE_DSHOW_PIN_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override;

  com::HRESULT GetMediaType(int position, dshow::MediaType* type) override;
  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  com::HRESULT SetMediaType(const dshow::MediaType& type) override;
  com::HRESULT DecideBufferSize(dshow::IMemAllocator* allocator,
                                dshow::AllocatorProperties* request) override;

  com::HRESULT Active() override;
  com::HRESULT Inactive() override;
  com::HRESULT FillBuffer(dshow::IMediaSample*) override { return com::S_FALSE; }

  // IAMStreamConfig
  com::HRESULT SetFormat(const dshow::MediaType* type) override;
  com::HRESULT GetFormat(dshow::MediaType* type) override;
  com::HRESULT GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) override;
  com::HRESULT GetStreamCaps(std::int32_t index, dshow::MediaType* type,
                             std::uint8_t* caps) override;

  // IKsObject
  dshow::IKsHandle* KsGetObjectHandle() override { return handle_.Get(); }
  const dshow::Guid& Category() const override;

  // Frames dropped because the camera marked them erroneous, since the pin was made.
  std::int64_t DroppedFrames() const { return dropped_.load(); }
  // Frames handed on, since the pin was made.
  std::int64_t DeliveredFrames() const { return delivered_.load(); }
  // The stream ended because the camera went away.
  bool StreamEnded() const { return ended_.load(); }

 private:
  struct Chosen {
    CameraFormat format;
    std::int64_t interval = 0;
  };
  std::optional<Chosen> Match(const dshow::MediaType& type) const;
  // S_FMT and S_PARM; a failure's HRESULT (the caller's refusal code) with a log line.
  com::HRESULT Apply(const Chosen& chosen, com::HRESULT refusal);
  std::chrono::milliseconds Step() override;
  void EndStream(const char* why, int error);
  void Requeue();
  void DeliverFrame(std::uint32_t index, const v4l2_buffer& buffer);

  const std::shared_ptr<V4l2Camera> camera_;
  const com::ComPtr<dshow::IKsHandle> handle_;

  platform::Lock lock_;
  Chosen current_ GUARDED_BY(lock_);

  // Set up by Active, taken down by Inactive (filter thread, while the streaming thread is not
  // running); the buffers outlive both while a sample still holds them.
  std::shared_ptr<MappedBuffers> buffers_;
  // Streaming thread only.
  bool first_frame_ = true;
  std::int64_t first_stamp_ = 0;
  dshow::ReferenceTime first_stream_time_ = 0;

  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> delivered_{0};
  std::atomic<bool> ended_{false};
};

}  // namespace vidane::drivers::v4l2
