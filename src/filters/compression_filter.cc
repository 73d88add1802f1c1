/*
 * Sends video frames from the input to the output, through a codec once StartCompressor has
 * succeeded and unchanged otherwise. Whether settings_.output is filled decides this everywhere:
 * GetMediaType labels the output from it, Transform chooses its path by it, and Skip restarts the
 * codec only when it is present. The compressor should therefore be started before the output type
 * is agreed. Compressor, settings and skip count are shared under compressor_lock_.
 */
#include "filters/compression_filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "com/object.h"
#include "dshow/media_type.h"
#include "dshow/status.h"
#include "platform/log.h"

namespace vidane::filters {

using com::HRESULT;

// Running out of memory gives a null pointer and E_OUTOFMEMORY instead of an exception. The caller
// may pass a null result.
com::ComPtr<CompressionFilter> CompressionFilter::Create(com::IUnknown* outer, HRESULT* result) {
  CompressionFilter* filter = nullptr;
  try {
    filter = com::MakeObject<CompressionFilter>(outer);
  } catch (const std::bad_alloc&) {
    VIDANE_LOG_ERROR("recording", "compression filter: out of memory");
  }
  if (result != nullptr) *result = filter != nullptr ? com::S_OK : com::E_OUTOFMEMORY;
  return com::ComPtr<CompressionFilter>::Adopt(filter);
}

CompressionFilter::CompressionFilter(com::IUnknown* outer)
    : TransformFilter(outer, kClsidCompressionFilter) {}

CompressionFilter::~CompressionFilter() {
  platform::LockHolder h(compressor_lock_);
  compressor_.EndCompressor();
}

bool CompressionFilter::StartCompressor(vfw::FourCC handler, std::int32_t key_interval,
                                        std::int32_t data_rate, std::int32_t quality,
                                        const vfw::BitmapInfoHeader& input) {
  platform::LockHolder h(compressor_lock_);
  // The settings are stored with an empty output first, so a failed start leaves the filter
  // passing frames through. They are kept because Skip needs them to start the codec again.
  settings_ = StartSettings{handler, key_interval, data_rate, quality, input, std::nullopt};
  if (!compressor_.StartCompressor(handler, key_interval, data_rate, quality, input)) return false;
  settings_.output = *compressor_.output_format();
  return true;
}

bool CompressionFilter::IsCompressorStarted() {
  platform::LockHolder h(compressor_lock_);
  return compressor_.IsStarted();
}

std::uint32_t CompressionFilter::SkippedFrames() {
  platform::LockHolder h(compressor_lock_);
  return skipped_;
}

HRESULT CompressionFilter::CheckInputType(const dshow::MediaType& type) {
  return type.VideoInfo() != nullptr ? com::S_OK : com::E_INVALIDARG;
}

HRESULT CompressionFilter::CheckTransform(const dshow::MediaType& in, const dshow::MediaType& out) {
  if (HRESULT hr = CheckInputType(in); hr != com::S_OK) return hr;
  return out.VideoInfo() != nullptr ? com::S_OK : com::E_INVALIDARG;
}

HRESULT CompressionFilter::GetMediaType(int position, dshow::MediaType* type) {
  HRESULT hr = com::S_OK;
  const dshow::VideoInfoHeader* in = InputVideoInfoForOutputType(position, type, &hr);
  // Without a header the helper has already put the answer for this position into hr.
  if (in == nullptr) return hr;

  // Starting from a copy carries over the input's frame time and rectangles; only the bitmap
  // header is adjusted.
  dshow::VideoInfoHeader vih = *in;
  dshow::BitmapInfoHeader& bmi = vih.bmiHeader;
  bmi.biSize = sizeof bmi;
  bmi.biPlanes = 1;
  bmi.biXPelsPerMeter = 0;
  bmi.biYPelsPerMeter = 0;
  bmi.biClrUsed = 0;
  bmi.biClrImportant = 0;
  bool compressed = false;
  {
    platform::LockHolder h(compressor_lock_);
    if (settings_.output) {
      // Labelled as what the codec writes, so that players pick the right decoder.
      compressed = true;
      bmi.biCompression = settings_.output->biCompression;
      bmi.biBitCount = settings_.output->biBitCount;
      bmi.biWidth = settings_.output->biWidth;
      bmi.biHeight = settings_.output->biHeight;
    }
    // Without a compressor the frames pass through as they come, labelled as the input.
  }
  dshow::MediaType t;
  t.major_type = dshow::MEDIATYPE_Video;
  t.subtype = dshow::BitmapSubtype(bmi);
  t.SetFormat(dshow::FORMAT_VideoInfo, vih);
  // Three bytes a pixel: 640 by 480 gives 921600. The product is formed in 64 bits so that large
  // frames cannot overflow, and the height's sign is dropped for top-down bitmaps.
  t.sample_size = static_cast<std::uint32_t>(
      std::min<std::int64_t>(std::int64_t{bmi.biWidth} * std::abs(bmi.biHeight) * 3, 0xFFFFFFFF));
  t.fixed_size_samples = false;
  t.temporal_compression = compressed;
  *type = std::move(t);
  return com::S_OK;
}

HRESULT CompressionFilter::DecideBufferSize(dshow::IMemAllocator* allocator,
                                            dshow::AllocatorProperties* request) {
  if (allocator == nullptr || request == nullptr) return com::E_POINTER;
  // The buffer size comes from the input's type, so the input has to be connected first.
  if (!Input()->IsConnected()) return com::E_UNEXPECTED;
  const dshow::MediaType& in = Input()->CurrentMediaType();
  // A fixed-size input sets the buffer to its own sample size, capped to fit a signed 32-bit
  // value; other inputs get a constant size. Transform skips a frame that turns out larger.
  const std::int32_t size =
      in.fixed_size_samples
          ? static_cast<std::int32_t>(std::min<std::uint32_t>(in.sample_size, 0x7FFFFFFF))
          : kCompressionVariableBufferSize;
  request->cBuffers = 1;
  request->cbBuffer = size;
  request->cbAlign = std::max(request->cbAlign, 1);
  dshow::AllocatorProperties actual;
  if (HRESULT hr = allocator->SetProperties(*request, &actual); com::Failed(hr)) return hr;
  // An allocator may succeed and still grant less than was asked for, so the actual values are
  // checked.
  if (actual.cBuffers < 1 || actual.cbBuffer < size) return com::E_FAIL;
  return com::S_OK;
}

// Expects compressor_lock_ to be held, as Transform does, because it changes the count and may
// restart the codec. It returns S_FALSE, not an error code, so one lost frame does not count as a
// failure.
HRESULT CompressionFilter::Skip(const char* why, std::int64_t bytes, std::int32_t capacity) {
  ++skipped_;
  VIDANE_LOG_RATE_LIMITED(
      log::Level::kWarning, "recording",
      "compression filter: frame skipped (%s: %lld bytes, buffer %d); %u so far", why,
      static_cast<long long>(bytes), capacity, skipped_);
  // A predicted frame after the gap would refer to the frame that was not delivered.
  if (settings_.output) {
    compressor_.StartCompressor(settings_.handler, settings_.key_interval, settings_.data_rate,
                                settings_.quality, settings_.input);
  }
  return com::S_FALSE;
}

HRESULT CompressionFilter::Transform(dshow::IMediaSample* in, dshow::IMediaSample* out) {
  if (in == nullptr || out == nullptr) return com::E_POINTER;
  bool preroll = false;
  // IsPreroll answers yes with S_OK and no with S_FALSE; anything else is an error and not a no.
  switch (in->IsPreroll()) {
    case com::S_OK:
      preroll = true;
      break;
    case com::S_FALSE:
      break;
    default:
      return com::E_UNEXPECTED;
  }
  std::uint8_t* src = nullptr;
  std::uint8_t* dst = nullptr;
  if (com::Failed(in->GetPointer(&src)) || com::Failed(out->GetPointer(&dst))) return com::E_FAIL;
  const auto length = static_cast<std::size_t>(std::max(in->GetActualDataLength(), 0));
  const std::int32_t capacity = std::max(out->GetSize(), 0);

  std::span<const std::uint8_t> frame;
  // Frames passed through unchanged all count as key frames; only the codec can say otherwise.
  bool key = true;
  // Held to the end, because frame is only a view of the compressor's data and a restart on
  // another thread must not disturb it before the copy.
  platform::LockHolder h(compressor_lock_);
  if (settings_.output) {
    const media::CompressedFrame compressed = compressor_.CompressFrame({src, length});
    if (compressed.data == nullptr) return Skip("no data from the compressor", 0, capacity);
    frame = {compressed.data, static_cast<std::size_t>(std::max(compressed.length, 0))};
    key = compressed.key_frame();
  } else {
    frame = {src, length};
  }
  if (frame.size() > static_cast<std::size_t>(capacity)) {
    return Skip("larger than the output buffer", static_cast<std::int64_t>(frame.size()), capacity);
  }
  // An empty frame may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!frame.empty()) std::memcpy(dst, frame.data(), frame.size());
  // The base copied the times and media times from the input sample.
  out->SetSyncPoint(key);
  out->SetDiscontinuity(key);
  out->SetPreroll(preroll);
  // The cast cannot overflow, since the size was checked against a capacity that is itself 32-bit.
  out->SetActualDataLength(static_cast<std::int32_t>(frame.size()));
  return com::S_OK;
}

}  // namespace vidane::filters
