// Base of filters with one input and one output that turn every input sample into one output
// sample: the pins "XForm In" and "XForm Out", negotiation through CheckInputType, CheckTransform
// and GetMediaType, the output buffers through DecideBufferSize, and the work in Transform.
//
// Receive: the input pin's streaming checks (which also need the output connected), then a
// delivery buffer whose times, media times, sync point, discontinuity, preroll and media type are
// those of the input sample; Transform fills it; S_OK delivers it, S_FALSE drops it (the next
// buffer is marked as a discontinuity), a failure is returned upstream.
// Pause with an unconnected input sends one end of stream downstream. Stop makes the input
// inactive first (so that upstream stops delivering), waits for a Receive in progress, then stops
// the output and calls StopStreaming.
// Threads: Receive, EndOfStream and NewSegment on the upstream streaming thread under the receive
// lock; state and connection calls under the filter lock, which is taken before the receive lock.
#pragma once

#include <atomic>
#include <memory>

#include "dshow/base_filter.h"
#include "dshow/input_pin.h"
#include "dshow/output_pin.h"
#include "platform/lock.h"

namespace vidane::dshow {

class TransformFilter;

class TransformInputPin : public BaseInputPin {
 public:
  TransformInputPin(TransformFilter* filter, std::string_view name);

  HRESULT CheckConnect(IPin* pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* receive_pin) override;
  HRESULT CheckMediaType(const MediaType& type) override;
  HRESULT SetMediaType(const MediaType& type) override;
  HRESULT CheckStreaming() override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(ReferenceTime start, ReferenceTime stop, double rate) override;

 private:
  TransformFilter* const transform_;
};

class TransformOutputPin : public BaseOutputPin {
 public:
  TransformOutputPin(TransformFilter* filter, std::string_view name);
  ~TransformOutputPin() override;

  VIDANE_DSHOW_PIN_UNKNOWN
  // Adds IMediaSeeking, passed through to the input's upstream pin.
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;

  HRESULT CheckConnect(IPin* pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* receive_pin) override;
  HRESULT CheckMediaType(const MediaType& type) override;
  HRESULT SetMediaType(const MediaType& type) override;
  HRESULT GetMediaType(int position, MediaType* type) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, AllocatorProperties* request) override;
  // Quality messages from downstream: AlterQuality, else passed upstream.
  HRESULT Notify(IBaseFilter* sender, Quality quality) override;

 private:
  TransformFilter* const transform_;
  ComPtr<IUnknown> position_;  // the seeking pass-through, made on first request
};

class TransformFilter : public BaseFilter {
 public:
  TransformFilter(IUnknown* outer, const CLSID& clsid);

  int GetPinCount() override { return 2; }
  BasePin* GetPin(int index) override;
  HRESULT FindPin(std::string_view id, IPin** pin) override;
  HRESULT Stop() override;
  HRESULT Pause() override;

  // Work and negotiation, for the derived filter.
  virtual HRESULT Transform(IMediaSample* in, IMediaSample* out);
  virtual HRESULT CheckInputType(const MediaType& type) = 0;
  virtual HRESULT CheckTransform(const MediaType& in, const MediaType& out) = 0;
  virtual HRESULT DecideBufferSize(IMemAllocator* allocator, AllocatorProperties* request) = 0;
  virtual HRESULT GetMediaType(int position, MediaType* type) = 0;

  // Optional hooks.
  virtual HRESULT StartStreaming() { return com::S_OK; }
  virtual HRESULT StopStreaming() { return com::S_OK; }
  virtual HRESULT CheckConnect(PinDirection, IPin*) { return com::S_OK; }
  virtual HRESULT BreakConnect(PinDirection) { return com::S_OK; }
  virtual HRESULT CompleteConnect(PinDirection, IPin*) { return com::S_OK; }
  virtual HRESULT SetMediaType(PinDirection, const MediaType&) { return com::S_OK; }
  // S_OK when the filter handled a quality message itself, S_FALSE to pass it upstream.
  virtual HRESULT AlterQuality(const Quality&) { return com::S_FALSE; }

  // The streaming path; a filter may replace it (for instance to pass samples on as they are).
  virtual HRESULT Receive(IMediaSample* sample);
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();
  virtual HRESULT NewSegment(ReferenceTime start, ReferenceTime stop, double rate);

  TransformInputPin* Input() { return input_.get(); }
  TransformOutputPin* Output() { return output_.get(); }
  platform::Lock& ReceiveLock() RETURN_CAPABILITY(receive_lock_) { return receive_lock_; }

 protected:
  ~TransformFilter() override;
  // For filters that offer one video output type made from the input's: the input's
  // VIDEOINFOHEADER when `position` is 0 and the input is connected with one; otherwise null and
  // `*result` says why (E_POINTER, E_UNEXPECTED, E_INVALIDARG, VFW_S_NO_MORE_ITEMS).
  const VideoInfoHeader* InputVideoInfoForOutputType(int position, const MediaType* type,
                                                     HRESULT* result);
  // A delivery buffer carrying the input sample's properties.
  HRESULT InitializeOutputSample(IMediaSample* in, IMediaSample** out);

 private:
  friend class TransformInputPin;
  platform::Lock receive_lock_;  // taken after the filter lock
  std::unique_ptr<TransformInputPin> input_;
  std::unique_ptr<TransformOutputPin> output_;
  std::atomic<bool> sample_skipped_{false};  // the last Transform dropped its sample
  bool eos_delivered_ = false;               // under the filter lock
};

}  // namespace vidane::dshow
