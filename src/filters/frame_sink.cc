/*
 * Receives camera frames on one input pin, chooses for each whether to pass, convert or decode it,
 * and calls the hooks with the result. The pin's Receive takes the filter lock and leaves the work
 * to ReceiveLocked, which goes from the state checks through the time stamps to the hooks. Holding
 * that one recursive lock throughout keeps the connection format, the converter's buffer and the
 * hooks from changing under a frame.
 */
#include "filters/frame_sink.h"

#include <span>
#include <utility>

#include "dshow/media_guids.h"
#include "dshow/status.h"
#include "platform/clock.h"
#include "vfw/bitmap_info.h"

namespace vidane::filters {
namespace {

using com::HRESULT;
using dshow::RecursiveLockHolder;
using dshow::ReferenceTime;

// The four-character code that the still sink converts like uncompressed 32-bit frames.
constexpr std::uint32_t kFourccRgb5 = dshow::MakeFourcc('R', 'G', 'B', '5');

}  // namespace

FramePath ChooseFramePath(FrameSinkKind kind, const dshow::BitmapInfoHeader& header) {
  if (kind == FrameSinkKind::kVideo) {
    // Bit-field RGB (RGB565 and its kin) is as uncompressed as BI_RGB: it is drawn and converted
    // downstream, there is no decompressor for it.
    return header.biCompression == dshow::BI_RGB || header.biCompression == dshow::BI_BITFIELDS
               ? FramePath::kPass
               : FramePath::kDecode;
  }
  if (header.biCompression == dshow::BI_RGB && header.biBitCount == 24) return FramePath::kPass;
  // The bit count matters only for BI_RGB; RGB5 is converted whatever its bit count, and
  // ConvertRgb32 then refuses a frame with fewer than 4 bytes per pixel. A 16-bit BI_RGB frame
  // matches neither test and goes to a decompressor.
  if ((header.biCompression == dshow::BI_RGB && header.biBitCount == 32) ||
      header.biCompression == kFourccRgb5) {
    return FramePath::kConvert;
  }
  return FramePath::kDecode;
}

// ---- pin ----

FrameSinkPin::FrameSinkPin(FrameSink* sink)
    : BaseInputPin(sink, sink->FilterLock(), kFrameSinkPinName), sink_(sink) {}

HRESULT FrameSinkPin::CheckMediaType(const dshow::MediaType&) { return com::S_OK; }

HRESULT FrameSinkPin::SetMediaType(const dshow::MediaType& type) {
  // ReceiveLocked holds a reference into the current media type while it handles a frame, so the
  // type must not be replaced without this lock.
  RecursiveLockHolder h(sink_->FilterLock());
  return BaseInputPin::SetMediaType(type);
}

HRESULT FrameSinkPin::BreakConnect() {
  RecursiveLockHolder h(sink_->FilterLock());
  sink_->allocator_ = nullptr;
  BaseInputPin::BreakConnect();
  return com::S_OK;
}

HRESULT FrameSinkPin::NotifyAllocator(dshow::IMemAllocator* allocator, bool read_only) {
  RecursiveLockHolder h(sink_->FilterLock());
  if (!allocator) return com::E_FAIL;
  sink_->allocator_ = com::ComPtr<dshow::IMemAllocator>(allocator);
  return BaseInputPin::NotifyAllocator(allocator, read_only);
}

HRESULT FrameSinkPin::Receive(dshow::IMediaSample* sample) {
  RecursiveLockHolder h(sink_->FilterLock());
  return sink_->ReceiveLocked(sample);
}

HRESULT FrameSinkPin::EndOfStream() {
  // Waits for a frame in progress; nothing goes downstream or to the graph.
  RecursiveLockHolder h(sink_->FilterLock());
  return com::S_OK;
}

HRESULT FrameSinkPin::BeginFlush() {
  RecursiveLockHolder h(sink_->FilterLock());
  return BaseInputPin::BeginFlush();
}

HRESULT FrameSinkPin::EndFlush() {
  RecursiveLockHolder h(sink_->FilterLock());
  return BaseInputPin::EndFlush();
}

HRESULT FrameSinkPin::NewSegment(ReferenceTime start, ReferenceTime stop, double rate) {
  RecursiveLockHolder h(sink_->FilterLock());
  return BaseInputPin::NewSegment(start, stop, rate);
}

// ---- filter ----

com::ComPtr<FrameSink> FrameSink::CreateVideoFrameSink(const vfw::CodecRegistry& codecs) {
  return com::ComPtr<FrameSink>::Adopt(com::MakeObject<FrameSink>(FrameSinkKind::kVideo, codecs));
}

com::ComPtr<FrameSink> FrameSink::CreateStillFrameSink(const vfw::CodecRegistry& codecs) {
  return com::ComPtr<FrameSink>::Adopt(com::MakeObject<FrameSink>(FrameSinkKind::kStill, codecs));
}

// The base is built first, so pin_ can already take FilterLock() from the unfinished sink; the
// pin's constructor must not touch the members declared after it.
FrameSink::FrameSink(FrameSinkKind kind, const vfw::CodecRegistry& codecs)
    : BaseFilter(nullptr,
                 kind == FrameSinkKind::kVideo ? kClsidVideoFrameSink : kClsidStillFrameSink),
      kind_(kind),
      pin_(this),
      converter_(codecs) {}

void FrameSink::SetFrameCallback(FrameCallback callback) {
  RecursiveLockHolder h(FilterLock());
  callback_ = std::move(callback);
}

// Called from another thread, this waits for the frame in progress, so once it returns the old
// listener is no longer in use and can be destroyed.
void FrameSink::SetFrameListener(FrameListener* listener) {
  RecursiveLockHolder h(FilterLock());
  listener_ = listener;
}

ReferenceTime FrameSink::RunStartTime() {
  RecursiveLockHolder h(FilterLock());
  return run_start_;
}

HRESULT FrameSink::Stop() {
  RecursiveLockHolder h(FilterLock());
  BaseFilter::Stop();
  return com::S_OK;
}

HRESULT FrameSink::Pause() {
  RecursiveLockHolder h(FilterLock());
  return BaseFilter::Pause();
}

HRESULT FrameSink::Run(ReferenceTime start) {
  RecursiveLockHolder h(FilterLock());
  run_start_ = start;
  return BaseFilter::Run(start);
}

HRESULT FrameSink::ReceiveLocked(dshow::IMediaSample* sample) {
  if (!pin_.IsConnected() || IsStopped()) return com::E_FAIL;
  // Names the base version because FrameSinkPin::Receive would come back to this method without
  // end. Any result but S_OK, other success codes included, ends the frame and goes to the caller
  // unchanged.
  HRESULT hr = pin_.BaseInputPin::Receive(sample);
  if (hr != com::S_OK) return hr;

  const dshow::VideoInfoHeader* format = pin_.CurrentMediaType().VideoInfo();
  if (!format) return com::S_OK;
  const dshow::BitmapInfoHeader& input_header = format->bmiHeader;

  ReferenceTime start = 0;
  ReferenceTime stop = 0;
  if (com::Succeeded(sample->GetTime(&start, &stop))) {
    last_start_ = start;
    last_stop_ = stop;
  }
  // Integer division truncates toward zero, so starts from -9999 to 9999 units take this branch.
  if (last_start_ / dshow::kUnitsPerMillisecond == 0) {
    // Cameras that stamp nothing (or stream time 0) get the millisecond clock relative to the
    // run start, which is what the recording side expects.
    const std::uint64_t now = platform::TickCount();
    // At tick 5000 with a run start of 20,000,000 units, the start is 50,000,000 - 20,000,000 =
    // 30,000,000, or 3 s; with 333,333 units per frame the stop is 30,333,333. If the run start is
    // later than the clock, the unsigned subtraction wraps and the cast gives a negative time.
    last_start_ =
        static_cast<ReferenceTime>(now * static_cast<std::uint64_t>(dshow::kUnitsPerMillisecond) -
                                   static_cast<std::uint64_t>(run_start_));
    last_stop_ = last_start_ + format->AvgTimePerFrame;
    // Written back because the hooks get the sample itself and would otherwise read the old times
    // from it.
    sample->SetTime(&last_start_, &last_stop_);
  }

  std::uint8_t* data = nullptr;
  hr = sample->GetPointer(&data);
  if (com::Failed(hr)) return hr;
  const std::int32_t size = sample->GetSize();
  // A negative size becomes 0; cast directly, it would turn into a huge byte count.
  const auto sample_bytes = static_cast<std::uint32_t>(size > 0 ? size : 0);

  FrameData frame;
  const dshow::BitmapInfoHeader* frame_header = &input_header;
  switch (ChooseFramePath(kind_, input_header)) {
    case FramePath::kPass:
      frame = FrameData{data, sample_bytes, sample_bytes};
      break;
    case FramePath::kConvert:
      hr = converter_.Prepare(input_header, /*decoder=*/false);
      if (com::Failed(hr)) return hr;
      hr = converter_.ConvertRgb32(std::span<const std::uint8_t>(data, sample_bytes));
      if (com::Failed(hr)) return hr;
      frame = converter_.Output();
      break;
    case FramePath::kDecode: {
      if (com::Failed(converter_.Prepare(input_header, /*decoder=*/true))) return com::E_FAIL;
      // The codec reads only the bytes the camera wrote, when it said how many.
      const std::int32_t actual = sample->GetActualDataLength();
      // With a 614,400-byte buffer, a reported length of 48,213 is used as it is, while 0 or
      // 700,000 falls back to 614,400.
      const std::uint32_t length =
          actual > 0 && actual <= size ? static_cast<std::uint32_t>(actual) : sample_bytes;
      if (com::Failed(converter_.Decode(std::span<const std::uint8_t>(data, length)))) {
        return com::E_FAIL;
      }
      frame = converter_.Output();
      if (kind_ == FrameSinkKind::kVideo) frame_header = &converter_.OutputHeader();
      break;
    }
  }

  // Calling an empty std::function throws, hence the test. Both hooks run when both are set,
  // whichever kind the sink is.
  if (callback_) callback_(input_header, sample, *frame_header, frame, run_start_);
  if (listener_) listener_->OnFrame(input_header, sample, *frame_header, frame, run_start_);
  return com::S_OK;
}

}  // namespace vidane::filters
