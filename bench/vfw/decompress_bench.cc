// Decoding camera frames to 24-bit RGB: the codec layer against libjpeg-turbo called directly
// (goal: the codec within 15 % of it for 1280 × 720 MJPG), and the YUV decoders (goal: YUY2
// 640 × 480 under 1 ms).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "vfw/codec_registry.h"
#include "vfw/yuv_decompressor.h"

namespace vidane::vfw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Something like a camera picture: smooth gradients with a little texture, 4:2:2 as most cameras
// send it.
Bytes CameraLikeJpeg(int width, int height) {
  const int stride = static_cast<int>(Rgb24Stride(width));
  Bytes rgb(static_cast<std::size_t>(stride) * height);
  std::uint32_t seed = 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1103515245 + 12345;
      int grain = static_cast<int>(seed >> 28);
      std::uint8_t* p = rgb.data() + y * stride + 3 * x;
      p[0] = static_cast<std::uint8_t>((x * 255 / width + grain) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y * 255 / height + grain) & 0xFF);
      p[2] = static_cast<std::uint8_t>(((x + y) * 127 / (width + height) + 64 + grain) & 0xFF);
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), width, stride, height, TJPF_BGR, &jpeg, &size, TJSAMP_422, 85,
                  0) != 0) {
    throw std::runtime_error("bench JPEG not made");
  }
  Bytes out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

Bytes WithoutTables(const Bytes& jpeg) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  std::size_t pos = 2;
  while (jpeg[pos + 1] != 0xDA) {
    std::size_t length = static_cast<std::size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
    if (jpeg[pos + 1] != 0xC4) out.insert(out.end(), &jpeg[pos], &jpeg[pos] + 2 + length);
    pos += 2 + length;
  }
  out.insert(out.end(), jpeg.begin() + pos, jpeg.end());
  return out;
}

constexpr int kHdWidth = 1280;
constexpr int kHdHeight = 720;

void BM_MjpgTurboJpegDirect(benchmark::State& state) {
  const Bytes jpeg = CameraLikeJpeg(kHdWidth, kHdHeight);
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
  DecodeWithCodec(state, CameraLikeJpeg(kHdWidth, kHdHeight), kHdWidth, kHdHeight, kFourCCMjpg);
}
BENCHMARK(BM_MjpgCodec)->Unit(benchmark::kMillisecond);

void BM_MjpgCodecWithoutHuffmanTables(benchmark::State& state) {
  DecodeWithCodec(state, WithoutTables(CameraLikeJpeg(kHdWidth, kHdHeight)), kHdWidth, kHdHeight,
                  kFourCCMjpg);
}
BENCHMARK(BM_MjpgCodecWithoutHuffmanTables)->Unit(benchmark::kMillisecond);

// A camera buffer is larger than the frame in it; the codec finds the frame's end.
void BM_MjpgCodecInLargeBuffer(benchmark::State& state) {
  Bytes buffer = CameraLikeJpeg(kHdWidth, kHdHeight);
  buffer.resize(Rgb24ImageSize(kHdWidth, kHdHeight), 0);
  DecodeWithCodec(state, buffer, kHdWidth, kHdHeight, kFourCCMjpg);
}
BENCHMARK(BM_MjpgCodecInLargeBuffer)->Unit(benchmark::kMillisecond);

void BM_Yuv(benchmark::State& state, YuvLayout layout, FourCC code) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  Bytes frame(YuvDecompressor::FrameSize(layout, w, h));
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
