// A converter filter that intelligent connection can put between a camera pin and a filter that
// wants 24-bit RGB: it decodes every format an installed decompressor reads (MJPG, YUY2, UYVY,
// I420, NV12) to bottom-up 24-bit RGB of the same size, one output sample per input sample.
//
// Negotiation: the input takes FORMAT_VideoInfo video types with a compression code some codec
// decompresses; the output offers one type, RGB24 of the input's width and height (bottom-up),
// and also accepts the top-down form. The decompressor is opened when streaming starts and closed
// when it stops; a sample that brings a new input format gets a decompressor for that format.
// A frame that does not decode (damaged camera data) is dropped and the stream goes on; the next
// delivered sample is marked as a discontinuity.
//
// Threads: as the transform base (dshow/transform_filter.h). The open decompressor is guarded by
// the filter's codec lock, which is taken after the filter lock and the receive lock.
#pragma once

#include <memory>

#include "dshow/converter_registry.h"
#include "dshow/transform_filter.h"
#include "platform/lock.h"
#include "platform/thread_annotations.h"
#include "vfw/bitmap_info.h"
#include "vfw/codec.h"
#include "vfw/codec_registry.h"

namespace vidane::vfw {

inline constexpr com::Guid kClsidDecompressorFilter =
    com::GuidLiteral("{10E9EE8D-E9A5-4728-9A7B-F6F9CDC2E4FE}");
inline constexpr char kDecompressorFilterName[] = "Video Decompressor";

class DecompressorFilter final : public dshow::TransformFilter {
 public:
  // A new filter with one reference, decoding with the codecs of `codecs` (which must outlive it).
  static dshow::ComPtr<dshow::IBaseFilter> Create(
      const CodecRegistry& codecs = CodecRegistry::Installed());

  explicit DecompressorFilter(const CodecRegistry& codecs);

  com::HRESULT CheckInputType(const dshow::MediaType& type) override;
  com::HRESULT CheckTransform(const dshow::MediaType& in, const dshow::MediaType& out) override;
  com::HRESULT GetMediaType(int position, dshow::MediaType* type) override;
  com::HRESULT DecideBufferSize(dshow::IMemAllocator* allocator,
                                dshow::AllocatorProperties* request) override;
  com::HRESULT StartStreaming() override;
  com::HRESULT StopStreaming() override;
  com::HRESULT Transform(dshow::IMediaSample* in, dshow::IMediaSample* out) override;

 protected:
  ~DecompressorFilter() override;

 private:
  // Opens and begins a decompressor for in → out, replacing the open one.
  com::HRESULT Prepare(const BitmapInfoHeader& in, const BitmapInfoHeader& out)
      REQUIRES(codec_lock_);
  void Close() REQUIRES(codec_lock_);

  const CodecRegistry& codecs_;
  platform::Lock codec_lock_;
  std::unique_ptr<Codec> codec_ GUARDED_BY(codec_lock_);
  BitmapInfoHeader in_ GUARDED_BY(codec_lock_);
  BitmapInfoHeader out_ GUARDED_BY(codec_lock_);
};

// Lists the filter among the converters of `registry` (normal merit) so that intelligent
// connection may insert it; returns the registration token. The server does this once at start.
int RegisterDecompressorFilter(
    dshow::ConverterRegistry& registry = dshow::ConverterRegistry::Global());

}  // namespace vidane::vfw
