// Decoding camera frames to 24-bit RGB: the codec layer against libjpeg-turbo called directly
// (goal: the codec within 15 % of it for 1280 × 720 MJPG), and the YUV decoders (goal: YUY2
// 640 × 480 under 1 ms).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "vfw/codec_registry.h"
#include "vfw/test_frames.h"
#include "vfw/yuv_decompressor.h"

namespace vidane::vfw {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kHdWidth = 1280;
constexpr int kHdHeight = 720;

// Baseline for BM_MjpgCodec, decoding the same generated JPEG. The handle and the image buffer are
// made once before the loop, so neither setup nor allocation is measured.
void BM_MjpgTurboJpegDirect(benchmark::State& state) {
  const Bytes jpeg = testing::CameraLikeJpeg(kHdWidth, kHdHeight);
  Bytes image(Rgb24ImageSize(kHdWidth, kHdHeight));
  tjhandle tj = tjInitDecompress();
  for (auto _ : state) {
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), image.data(), kHdWidth,
                      static_cast<int>(Rgb24Stride(kHdWidth)), kHdHeight, TJPF_BGR,
                      TJFLAG_BOTTOMUP) != 0) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(image.data());
  }
  tjDestroy(tj);
}
BENCHMARK(BM_MjpgTurboJpegDirect)->Unit(benchmark::kMillisecond);

// Finds a decompressor for the two headers, begins it once and then times only the Decompress
// calls. The size of `frame` is passed on whole, including any padding after the compressed data.
void DecodeWithCodec(benchmark::State& state, const Bytes& frame, int width, int height,
                     FourCC code) {
  BitmapInfoHeader in;
  in.biWidth = width;
  in.biHeight = height;
  in.biBitCount = code == kFourCCMjpg ? 24 : 16;
  in.biCompression = code;
  in.biSizeImage = static_cast<std::uint32_t>(frame.size());
  BitmapInfoHeader out = Rgb24Header(width, height);
  auto codec = LocateCodec(kCodecTypeVideo, code, in, &out, CodecMode::kDecompress);
  // The test on `codec` comes first because value() may be used only when a codec was found.
  if (!codec || codec.value()->DecompressBegin(in, out) != ICERR_OK) {
    state.SkipWithError("no decompressor");
    return;
  }
  Bytes image(out.biSizeImage);
  for (auto _ : state) {
    if (codec.value()->Decompress(0, in, frame, out, image) != ICERR_OK) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(image.data());
  }
}

void BM_MjpgCodec(benchmark::State& state) {
  DecodeWithCodec(state, testing::CameraLikeJpeg(kHdWidth, kHdHeight), kHdWidth, kHdHeight,
                  kFourCCMjpg);
}
BENCHMARK(BM_MjpgCodec)->Unit(benchmark::kMillisecond);

// The picture is the one BM_MjpgCodec decodes, so the difference between the two times is what a
// frame without its own Huffman tables costs.
void BM_MjpgCodecWithoutHuffmanTables(benchmark::State& state) {
  DecodeWithCodec(state,
                  testing::WithoutHuffmanTables(testing::CameraLikeJpeg(kHdWidth, kHdHeight)),
                  kHdWidth, kHdHeight, kFourCCMjpg);
}
BENCHMARK(BM_MjpgCodecWithoutHuffmanTables)->Unit(benchmark::kMillisecond);

// A camera buffer is larger than the frame in it; the codec finds the frame's end.
void BM_MjpgCodecInLargeBuffer(benchmark::State& state) {
  Bytes buffer = testing::CameraLikeJpeg(kHdWidth, kHdHeight);
  // Zeros fill the buffer up to the size of the raw picture, 1280 × 3 × 720 = 2,764,800 bytes. The
  // JPEG has to be smaller than that, as resize would otherwise cut off its end.
  buffer.resize(Rgb24ImageSize(kHdWidth, kHdHeight), 0);
  DecodeWithCodec(state, buffer, kHdWidth, kHdHeight, kFourCCMjpg);
}
BENCHMARK(BM_MjpgCodecInLargeBuffer)->Unit(benchmark::kMillisecond);

// `layout` only sets the frame's size while `code` selects the codec, so both must name the same
// format.
void BM_Yuv(benchmark::State& state, YuvLayout layout, FourCC code) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  Bytes frame(YuvDecompressor::FrameSize(layout, w, h));
  // Any byte is a usable sample, so a pattern replaces a real picture. The cast wraps modulo 256:
  // index 36 gives 252, index 37 gives 259 - 256 = 3.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  DecodeWithCodec(state, frame, w, h, code);
}
BENCHMARK_CAPTURE(BM_Yuv, YUY2, YuvLayout::kYuy2, kFourCCYuy2)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Yuv, UYVY, YuvLayout::kUyvy, kFourCCUyvy)
    ->Args({640, 480})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Yuv, I420, YuvLayout::kI420, kFourCCI420)
    ->Args({640, 480})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Yuv, NV12, YuvLayout::kNv12, kFourCCNv12)
    ->Args({640, 480})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vidane::vfw
