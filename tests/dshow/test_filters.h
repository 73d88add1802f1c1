// Small filters for building real graphs in tests: a source that pushes numbered, time-stamped
// video frames, a pass-through transform, a converter from RGB32 to RGB24, and a sink that
// records what reaches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dshow/base_filter.h"
#include "dshow/capture_interfaces.h"
#include "dshow/input_pin.h"
#include "dshow/ks_interfaces.h"
#include "dshow/media_type.h"
#include "dshow/source_filter.h"
#include "dshow/source_stream.h"
#include "dshow/stream_control.h"
#include "dshow/transform_filter.h"
#include "platform/lock.h"

namespace vidane::dshow::testing {

inline const com::CLSID kTestSourceClsid =
    com::GuidLiteral("{0B7C1D2E-3F40-4A51-8C62-7D8E9FA0B1C2}");
inline const com::CLSID kTestSinkClsid = com::GuidLiteral("{1C8D2E3F-4051-4B62-9D73-8E9FA0B1C2D3}");
inline const com::CLSID kPassThroughClsid =
    com::GuidLiteral("{2D9E3F40-5162-4C73-AE84-9FA0B1C2D3E4}");
inline const com::CLSID kConverterClsid =
    com::GuidLiteral("{3EAF4051-6273-4D84-BF95-A0B1C2D3E4F5}");

// A video format: width × height at `bits` per pixel, uncompressed, one frame per 1/30 s.
VideoInfoHeader MakeVideoInfo(int width, int height, int bits,
                              ReferenceTime frame = kUnitsPerSecond / 30);

// Every frame's first four bytes hold its number; start = number × frame time, stop = start +
// frame time, media times = (number, number + 1).
class TestSourceStream : public SourceStream, public IAMStreamConfig, public IKsPropertySet {
 public:
  TestSourceStream(SourceFilter* filter, const VideoInfoHeader& format);

  VIDANE_DSHOW_PIN_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;

  HRESULT GetMediaType(MediaType* type) override;
  using SourceStream::GetMediaType;
  HRESULT DecideBufferSize(IMemAllocator* allocator, AllocatorProperties* request) override;
  HRESULT FillBuffer(IMediaSample* sample) override;

  // IAMStreamConfig: one capability, the current format. SetFormat while connected reconnects
  // through the graph, from inside the filter lock.
  HRESULT SetFormat(const MediaType* type) override;
  HRESULT GetFormat(MediaType* type) override;
  HRESULT GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) override;
  HRESULT GetStreamCaps(std::int32_t index, MediaType* type, std::uint8_t* caps) override;
  // IKsPropertySet: the pin category.
  HRESULT Set(const Guid&, std::uint32_t, const void*, std::uint32_t, const void*,
              std::uint32_t) override {
    return com::E_NOTIMPL;
  }
  HRESULT Get(const Guid& set, std::uint32_t id, const void* instance, std::uint32_t instance_size,
              void* data, std::uint32_t data_size, std::uint32_t* returned) override;
  HRESULT QuerySupported(const Guid& set, std::uint32_t id, std::uint32_t* support) override;

  void SetCategory(const Guid& category) { category_ = category; }
  void SetFrameLimit(std::int64_t limit) { limit_ = limit; }
  void SetBufferCount(int count) { buffers_ = count; }
  // Frames filled since the streaming thread started.
  std::int64_t Filled() const { return next_.load(); }
  const VideoInfoHeader& Format() const { return format_; }
  HRESULT OnThreadCreate() override;
  BaseStreamControl& StreamControl() { return stream_control_; }

 private:
  VideoInfoHeader format_;
  Guid category_;
  int buffers_ = 4;
  std::int64_t limit_ = -1;
  std::atomic<std::int64_t> next_{0};
  BaseStreamControl stream_control_{static_cast<IPin*>(this)};
};

class TestSource : public SourceFilter {
 public:
  static ComPtr<IBaseFilter> Create(const VideoInfoHeader& format, TestSource** self = nullptr);
  TestSource(const VideoInfoHeader& format);
  TestSourceStream* Stream() { return stream_; }
  // Connected output pin, for convenience.
  IPin* OutPin() { return stream_; }

 private:
  TestSourceStream* stream_;
};

// What the sink saw.
struct Received {
  std::int64_t number;
  ReferenceTime start;
  ReferenceTime stop;
  std::int32_t length;
};

class TestSink;

class TestSinkPin : public BaseInputPin {
 public:
  TestSinkPin(TestSink* sink);
  HRESULT CheckMediaType(const MediaType& type) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;

 private:
  TestSink* const sink_;
};

class TestSink : public BaseFilter {
 public:
  using Accept = std::function<bool(const MediaType&)>;
  static ComPtr<IBaseFilter> Create(TestSink** self = nullptr, Accept accept = nullptr);
  explicit TestSink(Accept accept);

  int GetPinCount() override { return 1; }
  BasePin* GetPin(int index) override { return index == 0 ? &pin_ : nullptr; }

  std::vector<Received> Samples() EXCLUDES(mu_);
  std::size_t Count() EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  int EndOfStreams() const { return eos_.load(); }
  // Called for each accepted sample before it is recorded (for tests that block the stream).
  std::function<void()> on_receive;
  TestSinkPin* In() { return &pin_; }

 private:
  friend class TestSinkPin;
  Accept accept_;
  TestSinkPin pin_;
  platform::Lock mu_;
  std::vector<Received> samples_ GUARDED_BY(mu_);
  std::atomic<int> eos_{0};
};

// Copies every sample (or, with copy off, only its length) to an output of the same type.
class PassThrough : public TransformFilter {
 public:
  static ComPtr<IBaseFilter> Create(bool copy = true, PassThrough** self = nullptr);
  explicit PassThrough(bool copy) : TransformFilter(nullptr, kPassThroughClsid), copy_(copy) {}

  HRESULT CheckInputType(const MediaType& type) override;
  HRESULT CheckTransform(const MediaType& in, const MediaType& out) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, AllocatorProperties* request) override;
  HRESULT GetMediaType(int position, MediaType* type) override;
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override;

 private:
  const bool copy_;
};

// RGB32 in, RGB24 out (drops the fourth byte of each pixel).
class Rgb32To24 : public TransformFilter {
 public:
  static ComPtr<IBaseFilter> Create();
  Rgb32To24() : TransformFilter(nullptr, kConverterClsid) {}

  HRESULT CheckInputType(const MediaType& type) override;
  HRESULT CheckTransform(const MediaType& in, const MediaType& out) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, AllocatorProperties* request) override;
  HRESULT GetMediaType(int position, MediaType* type) override;
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override;
};

// True when `type` is uncompressed video of `bits` per pixel.
bool IsVideo(const MediaType& type, int bits);

}  // namespace vidane::dshow::testing
