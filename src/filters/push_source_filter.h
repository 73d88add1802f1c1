// The video source of a recording graph. It has no device of its own: the camera graph's frame
// callback hands it every camera frame through DeliverFrame, on the camera's streaming thread.
//
// DeliverFrame stamps the frame with recording-graph times (one frame per frame period of the
// source format's AvgTimePerFrame: a frame whose period already had one, or that lies before the
// recording's start, is skipped), puts it into the pin's single pending slot, sets the frame-ready
// event ("BRLCVIDSTREAM") and waits at most kDeliverTimeoutMs for the acknowledgement
// ("B_SFILTER_EVENT"). The pin's streaming thread wakes on the frame-ready event (at least every
// kLoopWaitMs, to answer its commands), delivers the frame downstream and acknowledges it:
// - an uncompressed 24-bit camera frame of the source format's size is delivered as the camera's
//   own sample, with the recording times already on it (no copy);
// - any other frame (a frame the camera graph decoded, which belongs to the frame sink) is copied
//   into one of the pin's delivery buffers. A frame of another size than the source format's, or
//   larger than the delivery buffer, is dropped and counted, never copied past the buffer.
// A frame whose DeliverFrame gave up waiting is taken back from the slot under the slot lock: the
// streaming thread, waking later, finds it gone and never touches the released frame; the frame is
// counted as dropped. Acknowledgements carry the frame's sequence number, so a late one never
// answers a later frame.
//
// The filter is created with its pin. IPersistPropertyBag and IPersistStream create the pin of a
// filter that has none (after ReleaseResources) and refuse one that has it: InitNew gives
// E_ALREADY_INITIALIZED, Load from a bag E_UNEXPECTED, Load from a stream (which holds only the
// version, 0) E_ALREADY_INITIALIZED; saving to a bag is not supported.
//
// The pin ("Capture", PIN_CATEGORY_CAPTURE) offers one type: the source format (VIDEOINFOHEADER)
// as set by SetSourceFormat, or the type IAMStreamConfig::SetFormat chose; it accepts a type whose
// bitmap header equals the source format's. It offers IAMStreamControl, IAMStreamConfig,
// IAMVideoCompression (information only), IAMDroppedFrames, IAMBufferNegotiation (32 buffers
// unless a count was suggested) and IKsPropertySet (the category).
//
// Threads: DeliverFrame on the camera graph's streaming thread; the loop on the pin's streaming
// thread; state, formats and negotiation on the graph owner's thread (filter lock, then pin lock).
// Lifetime: a component object; the recording graph holds it and removes it from its graph, calls
// ReleaseResources and lets go of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "com/com_ptr.h"
#include "dshow/capture_interfaces.h"
#include "dshow/ks_interfaces.h"
#include "dshow/persist_interfaces.h"
#include "dshow/persist_stream.h"
#include "dshow/source_filter.h"
#include "dshow/source_stream.h"
#include "dshow/stream_control.h"
#include "filters/frame_hooks.h"
#include "platform/event.h"
#include "platform/lock.h"

namespace vidane::filters {

inline constexpr com::CLSID kClsidPushSourceFilter =
    com::GuidLiteral("{9D52C6E1-47A8-4B3D-8F06-21A9E4C7B5D0}");
inline constexpr char kPushSourceObjectName[] = "Video capture filter";
inline constexpr char kPushSourceFactoryName[] = "Broadcast Source Filter";
inline constexpr char kPushSourcePinName[] = "Capture";
inline constexpr char kFrameReadyEventName[] = "BRLCVIDSTREAM";
inline constexpr char kFrameTakenEventName[] = "B_SFILTER_EVENT";

class PushSourceFilter;

// Sample size of a bitmap: biSizeImage when set, else |bits × height × width / 8 + 1|, rounded up
// to a multiple of 4.
std::int32_t PushSourceSampleSize(const dshow::BitmapInfoHeader& header);

class PushSourcePin final : public dshow::SourceStream,
                            public dshow::IAMStreamConfig,
                            public dshow::IAMVideoCompression,
                            public dshow::IAMDroppedFrames,
                            public dshow::IAMBufferNegotiation,
                            public dshow::IKsPropertySet {
 public:
  static constexpr std::int32_t kDefaultBufferCount = 32;
  static constexpr std::uint32_t kLoopWaitMs = 50;

  explicit PushSourcePin(PushSourceFilter* filter);
  ~PushSourcePin() override;

  VIDANE_DSHOW_PIN_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override;

  com::HRESULT GetMediaType(dshow::MediaType* type) override;
  using dshow::SourceStream::GetMediaType;
  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  com::HRESULT BreakConnect() override;
  com::HRESULT DecideBufferSize(dshow::IMemAllocator* allocator,
                                dshow::AllocatorProperties* request) override;
  com::HRESULT FillBuffer(dshow::IMediaSample*) override { return com::S_OK; }
  com::HRESULT OnThreadCreate() override;
  com::HRESULT DoBufferProcessingLoop() override;

  // IAMStreamConfig
  com::HRESULT SetFormat(const dshow::MediaType* type) override;
  com::HRESULT GetFormat(dshow::MediaType* type) override;
  com::HRESULT GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) override;
  com::HRESULT GetStreamCaps(std::int32_t, dshow::MediaType*, std::uint8_t*) override {
    return com::E_NOTIMPL;
  }
  // IAMVideoCompression: information only.
  com::HRESULT put_KeyFrameRate(std::int32_t) override { return com::E_NOTIMPL; }
  com::HRESULT get_KeyFrameRate(std::int32_t*) override { return com::E_NOTIMPL; }
  com::HRESULT put_PFramesPerKeyFrame(std::int32_t) override { return com::E_NOTIMPL; }
  com::HRESULT get_PFramesPerKeyFrame(std::int32_t*) override { return com::E_NOTIMPL; }
  com::HRESULT put_Quality(double) override { return com::E_NOTIMPL; }
  com::HRESULT get_Quality(double*) override { return com::E_NOTIMPL; }
  com::HRESULT put_WindowSize(std::uint64_t) override { return com::E_NOTIMPL; }
  com::HRESULT get_WindowSize(std::uint64_t*) override { return com::E_NOTIMPL; }
  com::HRESULT GetInfo(char16_t* version, std::int32_t* version_bytes, char16_t* description,
                       std::int32_t* description_bytes, std::int32_t* default_key_frame_rate,
                       std::int32_t* default_p_frames_per_key, double* default_quality,
                       std::int32_t* capabilities) override;
  com::HRESULT OverrideKeyFrame(std::int32_t) override { return com::E_NOTIMPL; }
  com::HRESULT OverrideFrameSize(std::int32_t, std::int32_t) override { return com::E_NOTIMPL; }
  // IAMDroppedFrames
  com::HRESULT GetNumDropped(std::int32_t* dropped) override;
  com::HRESULT GetNumNotDropped(std::int32_t* not_dropped) override;
  com::HRESULT GetDroppedInfo(std::int32_t, std::int32_t*, std::int32_t*) override {
    return com::E_NOTIMPL;
  }
  com::HRESULT GetAverageFrameSize(std::int32_t* average) override;
  // IAMBufferNegotiation
  com::HRESULT SuggestAllocatorProperties(const dshow::AllocatorProperties* props) override;
  com::HRESULT GetAllocatorProperties(dshow::AllocatorProperties* props) override;
  // IKsPropertySet: the pin category, read-only.
  com::HRESULT Set(const dshow::Guid&, std::uint32_t, const void*, std::uint32_t, const void*,
                   std::uint32_t) override {
    return com::E_NOTIMPL;
  }
  com::HRESULT Get(const dshow::Guid& set, std::uint32_t id, const void* instance,
                   std::uint32_t instance_size, void* data, std::uint32_t data_size,
                   std::uint32_t* returned) override;
  com::HRESULT QuerySupported(const dshow::Guid& set, std::uint32_t id,
                              std::uint32_t* support) override;
  // IQualityControl: quality messages are ignored.
  com::HRESULT Notify(dshow::IBaseFilter*, dshow::Quality) override { return com::S_OK; }

  dshow::BaseStreamControl& stream_control() { return stream_control_; }

  // The pending-frame slot.
  struct Pending {
    std::uint64_t sequence = 0;
    bool valid = false;  // a frame waits in the slot
    com::ComPtr<dshow::IMediaSample> sample;
    dshow::BitmapInfoHeader frame_header{};
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    dshow::BitmapInfoHeader input_header{};
  };

 private:
  friend class PushSourceFilter;

  // The producer's half (DeliverFrame).
  void Deliver(const dshow::BitmapInfoHeader& input_header, dshow::IMediaSample* sample,
               const dshow::ReferenceTime* camera_start,
               const dshow::BitmapInfoHeader& frame_header, const FrameData* frame);
  // The consumer's half: one signalled frame.
  void TakeFrame();
  void Acknowledge(std::uint64_t sequence) EXCLUDES(slot_lock_);
  // Whether the recording times of the frame are kept, with them set on the sample.
  bool StampFrame(dshow::IMediaSample* sample, const dshow::ReferenceTime* camera_start)
      EXCLUDES(slot_lock_);

  PushSourceFilter* const push_;
  dshow::BaseStreamControl stream_control_;
  platform::Lock pin_lock_;
  dshow::AllocatorProperties suggested_ GUARDED_BY(pin_lock_){-1, -1, -1, -1};
  dshow::AllocatorProperties actual_ GUARDED_BY(pin_lock_);
  bool format_set_ GUARDED_BY(pin_lock_) = false;

  std::atomic<std::int32_t> dropped_{0};
  std::atomic<std::int32_t> not_dropped_{0};
  std::atomic<std::int64_t> total_bytes_{0};

  platform::Lock slot_lock_;
  Pending pending_ GUARDED_BY(slot_lock_);
  std::uint64_t next_sequence_ GUARDED_BY(slot_lock_) = 0;
  std::uint64_t acknowledged_ GUARDED_BY(slot_lock_) = 0;
};

class PushSourceFilter final : public dshow::SourceFilter,
                               public dshow::IPersistPropertyBag,
                               public dshow::PersistStream {
 public:
  static constexpr std::uint32_t kDeliverTimeoutMs = 2000;

  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override;
  // IPersist, for IBaseFilter and both persistence interfaces.
  com::HRESULT GetClassID(dshow::CLSID* clsid) override { return SourceFilter::GetClassID(clsid); }
  // IPersistPropertyBag
  com::HRESULT InitNew() override;
  com::HRESULT Load(dshow::IPropertyBag* bag) override;
  com::HRESULT Save(dshow::IPropertyBag*, bool, bool) override { return com::E_NOTIMPL; }
  using dshow::PersistStream::Load;
  using dshow::PersistStream::Save;

  // A new filter with one reference, or null with `result` E_OUTOFMEMORY.
  static com::ComPtr<PushSourceFilter> Create(com::IUnknown* outer = nullptr,
                                              com::HRESULT* result = nullptr);
  explicit PushSourceFilter(com::IUnknown* outer);

  // The recording's format (copied); before the graph is built.
  void SetSourceFormat(const dshow::VideoInfoHeader* format) EXCLUDES(source_lock_);
  dshow::VideoInfoHeader SourceFormat() EXCLUDES(source_lock_);
  // The producer side of the hand-off (see the top of this file).
  void DeliverFrame(const dshow::BitmapInfoHeader& input_header, dshow::IMediaSample* sample,
                    const dshow::ReferenceTime* camera_start,
                    const dshow::BitmapInfoHeader& frame_header, const FrameData* frame);
  // Destroys the pin and closes both events; after the filter left its graph.
  void ReleaseResources();
  PushSourcePin* pin() { return pin_; }

  com::HRESULT Run(dshow::ReferenceTime start) override;
  com::HRESULT Pause() override;
  com::HRESULT Stop() override;
  com::HRESULT GetState(std::uint32_t timeout_ms, dshow::FilterState* state) override;
  com::HRESULT SetSyncSource(dshow::IReferenceClock* clock) override;
  com::HRESULT JoinFilterGraph(dshow::IFilterGraph* graph, std::string_view name) override;

 private:
  friend class PushSourcePin;
  ~PushSourceFilter() override;

  // The stream's data after its version: none; a filter without a pin gets one.
  com::HRESULT ReadFromStream(dshow::IStream*) override;
  // S_OK, or E_ALREADY_INITIALIZED when the filter has its pin.
  com::HRESULT CreatePin() EXCLUDES(create_lock_);

  // Held while the pin is created, so that two loads never make two pins.
  platform::Lock create_lock_;
  PushSourcePin* pin_ = nullptr;  // owned by the source filter's pin list
  std::shared_ptr<platform::Event> frame_ready_;
  std::shared_ptr<platform::Event> frame_taken_;

  platform::Lock source_lock_;
  dshow::VideoInfoHeader source_format_ GUARDED_BY(source_lock_){};
  // Read by DeliverFrame on the camera thread.
  std::atomic<dshow::ReferenceTime> run_start_{0};
  std::atomic<bool> has_clock_{false};
  // The timing state of DeliverFrame, which only the camera thread changes after Run.
  std::atomic<std::int64_t> last_index_{-1};
  std::atomic<dshow::ReferenceTime> last_start_{0};
};

}  // namespace vidane::filters
