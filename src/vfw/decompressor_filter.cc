/*
 * Decodes compressed video samples to 24-bit RGB inside a filter graph, using whichever codec the
 * registry finds for the input format. While pins connect, the type checks open throwaway codecs
 * just to ask whether a conversion is possible. StartStreaming then opens the codec that Transform
 * uses for each sample, and StopStreaming closes it. The codec and its two formats are shared
 * between these calls, so codec_lock_ is held wherever they are used or replaced.
 */
#include "vfw/decompressor_filter.h"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "dshow/media_type.h"
#include "dshow/status.h"

namespace vidane::vfw {
namespace {

using com::HRESULT;

// The bitmap header of a video type with a whole VIDEOINFOHEADER, else nothing.
const dshow::VideoInfoHeader* VideoInfoOf(const dshow::MediaType& type) {
  if (!(type.major_type == dshow::MEDIATYPE_Video)) return nullptr;
  return type.VideoInfo();
}

}  // namespace

dshow::ComPtr<dshow::IBaseFilter> DecompressorFilter::Create(const CodecRegistry& codecs) {
  return dshow::ComPtr<dshow::IBaseFilter>::Adopt(com::MakeObject<DecompressorFilter>(codecs));
}

DecompressorFilter::DecompressorFilter(const CodecRegistry& codecs)
    : TransformFilter(nullptr, kClsidDecompressorFilter), codecs_(codecs) {}

DecompressorFilter::~DecompressorFilter() {
  // The holder is destroyed at the end of this body, before the members are, so the lock is
  // released while it still exists.
  platform::LockHolder h(codec_lock_);
  Close();
}

HRESULT DecompressorFilter::CheckInputType(const dshow::MediaType& type) {
  const dshow::VideoInfoHeader* vih = VideoInfoOf(type);
  // Uncompressed RGB is refused because there is nothing to decode.
  if (vih == nullptr || vih->bmiHeader.biCompression == dshow::BI_RGB) {
    return dshow::VFW_E_TYPE_NOT_ACCEPTED;
  }
  const BitmapInfoHeader in = vih->bmiHeader;
  // A null output format asks for any output. The codec opened here is dropped on return and
  // codec_ is untouched, so no lock is needed.
  auto codec =
      codecs_.Locate(kCodecTypeVideo, in.biCompression, in, nullptr, CodecMode::kDecompress);
  return codec ? com::S_OK : dshow::VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT DecompressorFilter::CheckTransform(const dshow::MediaType& in,
                                           const dshow::MediaType& out) {
  // Must come first: it proves that the input has a video header, which is dereferenced below
  // without another test.
  if (CheckInputType(in) != com::S_OK) return dshow::VFW_E_TYPE_NOT_ACCEPTED;
  const dshow::VideoInfoHeader* out_vih = VideoInfoOf(out);
  if (out_vih == nullptr || !(out.subtype == dshow::MEDIASUBTYPE_RGB24)) {
    return dshow::VFW_E_TYPE_NOT_ACCEPTED;
  }
  const BitmapInfoHeader in_header = in.VideoInfo()->bmiHeader;
  const BitmapInfoHeader out_header = out_vih->bmiHeader;
  auto codec = codecs_.Locate(kCodecTypeVideo, in_header.biCompression, in_header, &out_header,
                              CodecMode::kDecompress);
  return codec ? com::S_OK : dshow::VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT DecompressorFilter::GetMediaType(int position, dshow::MediaType* type) {
  HRESULT hr = com::S_OK;
  const dshow::VideoInfoHeader* in = InputVideoInfoForOutputType(position, type, &hr);
  if (in == nullptr) return hr;
  dshow::VideoInfoHeader vih = *in;
  // The offered picture is always bottom-up: an input height of -480 becomes 480.
  const BitmapInfoHeader rgb = Rgb24Header(in->bmiHeader.biWidth, std::abs(in->bmiHeader.biHeight));
  vih.bmiHeader = rgb;
  vih.dwBitErrorRate = 0;
  vih.dwBitRate = 0;
  if (in->AvgTimePerFrame > 0) {
    // Frame times are in units of 100 ns, 10,000,000 to the second. A 640 × 480 picture takes
    // 921,600 bytes, so at 400,000 units per frame the rate is 184,320,000 bits per second. The
    // product is formed in 64 bits and capped to fit the 32-bit field.
    vih.dwBitRate = static_cast<std::uint32_t>(std::min<std::int64_t>(
        std::int64_t{rgb.biSizeImage} * 8 * 10'000'000 / in->AvgTimePerFrame, 0xFFFFFFFF));
  }
  *type = dshow::MakeVideoType(vih);
  return com::S_OK;
}

HRESULT DecompressorFilter::DecideBufferSize(dshow::IMemAllocator* allocator,
                                             dshow::AllocatorProperties* request) {
  if (allocator == nullptr || request == nullptr) return com::E_POINTER;
  const dshow::VideoInfoHeader* out = Output()->CurrentMediaType().VideoInfo();
  if (!Input()->IsConnected() || out == nullptr) return com::E_UNEXPECTED;
  const auto size =
      static_cast<std::int32_t>(Rgb24ImageSize(out->bmiHeader.biWidth, out->bmiHeader.biHeight));
  request->cBuffers = std::max(request->cBuffers, 1);
  // Only raises what was requested, so a larger size already asked for is kept.
  request->cbBuffer = std::max(request->cbBuffer, size);
  request->cbAlign = std::max(request->cbAlign, 1);
  dshow::AllocatorProperties actual;
  HRESULT hr = allocator->SetProperties(*request, &actual);
  if (com::Failed(hr)) return hr;
  // The allocator may grant something other than the request, so the result is checked against
  // what one whole picture needs.
  if (actual.cBuffers < 1 || actual.cbBuffer < size) return com::E_FAIL;
  return com::S_OK;
}

HRESULT DecompressorFilter::Prepare(const BitmapInfoHeader& in, const BitmapInfoHeader& out) {
  // Callers hold codec_lock_. The old codec is closed first, so a failure below leaves none open
  // and Transform answers VFW_E_WRONG_STATE until a later Prepare succeeds.
  Close();
  auto codec = codecs_.Locate(kCodecTypeVideo, in.biCompression, in, &out, CodecMode::kDecompress);
  // A codec whose begin fails is destroyed with the local variable and never reaches codec_, so
  // Close calls DecompressEnd only after a successful begin.
  if (!codec || codec.value()->DecompressBegin(in, out) != ICERR_OK) {
    return dshow::VFW_E_TYPE_NOT_ACCEPTED;
  }
  codec_ = std::move(codec.value());
  in_ = in;
  out_ = out;
  return com::S_OK;
}

void DecompressorFilter::Close() {
  // The test makes repeated calls harmless, such as a stop followed by destruction.
  if (codec_) codec_->DecompressEnd();
  codec_.reset();
}

HRESULT DecompressorFilter::StartStreaming() {
  const dshow::VideoInfoHeader* in = Input()->CurrentMediaType().VideoInfo();
  const dshow::VideoInfoHeader* out = Output()->CurrentMediaType().VideoInfo();
  if (in == nullptr || out == nullptr) return com::E_UNEXPECTED;
  platform::LockHolder h(codec_lock_);
  return Prepare(in->bmiHeader, out->bmiHeader);
}

HRESULT DecompressorFilter::StopStreaming() {
  platform::LockHolder h(codec_lock_);
  Close();
  return com::S_OK;
}

HRESULT DecompressorFilter::Transform(dshow::IMediaSample* in, dshow::IMediaSample* out) {
  std::uint8_t* src = nullptr;
  std::uint8_t* dst = nullptr;
  if (com::Failed(in->GetPointer(&src)) || com::Failed(out->GetPointer(&dst))) return com::E_FAIL;
  // Negative lengths become 0; cast to size_t unchanged, they would turn into huge spans.
  const std::int32_t length = std::max(in->GetActualDataLength(), 0);
  const std::int32_t capacity = std::max(out->GetSize(), 0);

  // Held until the frame is decoded, so StopStreaming cannot close the codec in the middle of it.
  platform::LockHolder h(codec_lock_);
  dshow::MediaType changed;
  if (in->GetMediaType(&changed) == com::S_OK) {
    // A new input format mid-stream: decode it from here on. The output format stays; the base
    // copied the input's type onto the output sample, which does not apply there.
    out->SetMediaType(nullptr);
    const dshow::VideoInfoHeader* vih = changed.VideoInfo();
    if (vih == nullptr) return dshow::VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT hr = Prepare(vih->bmiHeader, out_);
    if (hr != com::S_OK) return hr;
  }
  if (!codec_) return dshow::VFW_E_WRONG_STATE;
  const std::int32_t r = codec_->Decompress(
      0, in_, std::span<const std::uint8_t>(src, static_cast<std::size_t>(length)), out_,
      std::span<std::uint8_t>(dst, static_cast<std::size_t>(capacity)));
  if (r != ICERR_OK) return com::S_FALSE;  // dropped; the stream goes on
  // The length is that of the picture, not of the buffer, which may be larger.
  out->SetActualDataLength(static_cast<std::int32_t>(out_.biSizeImage));
  out->SetSyncPoint(true);  // every decoded picture stands alone
  return com::S_OK;
}

int RegisterDecompressorFilter(dshow::ConverterRegistry& registry) {
  return registry.Register(kDecompressorFilterName, dshow::MERIT_NORMAL,
                           [](dshow::ComPtr<dshow::IBaseFilter>* filter) -> HRESULT {
                             if (filter == nullptr) return com::E_POINTER;
                             *filter = DecompressorFilter::Create();
                             // A null filter from Create is reported as lack of memory.
                             return *filter ? com::S_OK : com::E_OUTOFMEMORY;
                           });
}

}  // namespace vidane::vfw
