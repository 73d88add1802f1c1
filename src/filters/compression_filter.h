// The video compressor of the recording graph: a transform between the capture source and the AVI
// multiplexer that compresses every frame with its own SequentialCompressor (media/), which the
// graph's builder starts (codec, key-frame interval, data rate, quality, input format) before it
// connects the filter. Pins: the transform base's "XForm In" and "XForm Out".
//
// Negotiation: any FORMAT_VideoInfo input (E_INVALIDARG otherwise); one output type, a copy of
// the input's VIDEOINFOHEADER whose bitmap header names what the samples really carry:
// - compressor started: the codec's output format (its code, bit count, width and height), the
//   input's image size; subtype from that code; variable-size samples of up to
//   width × height × 3 bytes, temporally compressed;
// - compressor not started (no codec, or one that refused the input): the frames pass through
//   unchanged and keep the input's label (uncompressed RGB for the capture source's frames).
// Output buffers: one, of the input's sample size for fixed-size input, else 100000 bytes.
//
// Transform: a sample whose preroll flag cannot be read fails with E_UNEXPECTED (before the
// compressor sees it); otherwise the frame is compressed, copied into the output sample with
// sync point and discontinuity set for key frames (and cleared for the others), and the sample
// keeps the input's times and media times. A frame the compressor gives no data for, or one
// larger than the output buffer, is skipped (not delivered) and counted; the compressor then starts
// its sequence again, so that the next frame is a key frame and no delivered frame refers to the
// skipped one.
//
// Threads: Transform on the upstream streaming thread (under the receive lock); negotiation and
// the compressor's start on the graph owner's thread. The compressor and the skip count are
// guarded by the compressor lock, taken after the filter lock and the receive lock.
// Lifetime: a component object; destroying it ends the compressor.
#pragma once

#include <cstdint>
#include <optional>

#include "com/com_ptr.h"
#include "dshow/transform_filter.h"
#include "media/sequential_compressor.h"
#include "platform/lock.h"
#include "platform/thread_annotations.h"
#include "vfw/bitmap_info.h"

namespace vidane::filters {

inline constexpr com::CLSID kClsidCompressionFilter =
    com::GuidLiteral("{74E9A2C0-5DB6-4F31-8C4A-E0F19B63D257}");
inline constexpr char kCompressionFilterName[] = "Vidane Compression";
// Output buffer size for input with variable-size samples.
inline constexpr std::int32_t kCompressionVariableBufferSize = 100000;

class CompressionFilter final : public dshow::TransformFilter {
 public:
  // A new filter with one reference and an unstarted compressor, aggregated by `outer` when it is
  // not null. `result` (when given) gets S_OK, or E_OUTOFMEMORY with a null filter.
  static com::ComPtr<CompressionFilter> Create(com::IUnknown* outer = nullptr,
                                               com::HRESULT* result = nullptr);
  explicit CompressionFilter(com::IUnknown* outer);

  // Starts the compressor (media::SequentialCompressor::StartCompressor); before connecting.
  bool StartCompressor(vfw::FourCC handler, std::int32_t key_interval, std::int32_t data_rate,
                       std::int32_t quality, const vfw::BitmapInfoHeader& input)
      EXCLUDES(compressor_lock_);
  bool IsCompressorStarted() EXCLUDES(compressor_lock_);
  // Frames skipped since the filter was made: no data from the compressor, or too large.
  std::uint32_t SkippedFrames() EXCLUDES(compressor_lock_);

  com::HRESULT CheckInputType(const dshow::MediaType& type) override;
  com::HRESULT CheckTransform(const dshow::MediaType& in, const dshow::MediaType& out) override;
  com::HRESULT GetMediaType(int position, dshow::MediaType* type) override;
  com::HRESULT DecideBufferSize(dshow::IMemAllocator* allocator,
                                dshow::AllocatorProperties* request) override;
  com::HRESULT Transform(dshow::IMediaSample* in, dshow::IMediaSample* out) override;

 protected:
  ~CompressionFilter() override;

 private:
  struct StartSettings {
    vfw::FourCC handler = 0;
    std::int32_t key_interval = 0;
    std::int32_t data_rate = 0;
    std::int32_t quality = 0;
    vfw::BitmapInfoHeader input;
    // The codec's output format after a successful start: the samples are compressed from then
    // on, even while a restart after a skip fails.
    std::optional<vfw::BitmapInfoHeader> output;
  };

  // Counts a skipped frame and restarts the sequence; S_FALSE, so the base drops the sample.
  com::HRESULT Skip(const char* why, std::int64_t bytes, std::int32_t capacity)
      REQUIRES(compressor_lock_);

  platform::Lock compressor_lock_;
  media::SequentialCompressor compressor_ GUARDED_BY(compressor_lock_);
  StartSettings settings_ GUARDED_BY(compressor_lock_);
  std::uint32_t skipped_ GUARDED_BY(compressor_lock_) = 0;
};

}  // namespace vidane::filters
