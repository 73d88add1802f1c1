// The frame sink's cost on the camera's streaming thread: a 640 × 480 RGB24 frame from the camera
// pin to the frame callback (goal: under 50 µs of framework and sink, no pixel copy), and decoding
// through the sink (goal: 1280 × 720 MJPG within 15 % of libjpeg-turbo called directly; YUY2
// 640 × 480 under 1 ms).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "filters/frame_sink.h"
#include "filters/push_source.h"
#include "vfw/bitmap_info.h"

namespace vidane::filters {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Header;
using testing::PushSource;
using testing::VideoType;

// Smooth gradients with a little grain, 4:2:2, as cameras send it.
Bytes CameraLikeJpeg(int width, int height) {
  const int stride = static_cast<int>(vfw::Rgb24Stride(width));
  Bytes rgb(static_cast<std::size_t>(stride) * height);
  std::uint32_t seed = 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1103515245 + 12345;
      const int grain = static_cast<int>(seed >> 28);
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

// A push source wired to a running video frame sink whose callback only counts.
class Rig {
 public:
  Rig(const dshow::BitmapInfoHeader& header, std::int32_t buffer_size)
      : sink_(FrameSink::CreateVideoFrameSink()),
        source_(PushSource::Create(VideoType(header), buffer_size)) {
    const dshow::MediaType type = VideoType(header);
    if (source_->Out()->Connect(sink_->InputPin(), &type) != com::S_OK) {
      throw std::runtime_error("bench pins not connected");
    }
    sink_->SetFrameCallback([this](const dshow::BitmapInfoHeader&, dshow::IMediaSample*,
                                   const dshow::BitmapInfoHeader&, const FrameData& data,
                                   const dshow::ReferenceTime&) {
      ++frames;
      benchmark::DoNotOptimize(data.data);
    });
    sink_->Run(0);
    source_->Run(0);
  }
  ~Rig() {
    source_->Stop();
    sink_->Stop();
    source_->Out()->Disconnect();
    sink_->InputPin()->Disconnect();
  }

  com::HRESULT Push(std::span<const std::uint8_t> bytes) {
    const dshow::ReferenceTime start = 10'000'000;
    const dshow::ReferenceTime stop = start + 333'333;
    return source_->Push(bytes, &start, &stop);
  }

  std::int64_t frames = 0;

 private:
  com::ComPtr<FrameSink> sink_;
  com::ComPtr<PushSource> source_;
};

void BM_Rgb24VgaPinToCallback(benchmark::State& state) {
  const dshow::BitmapInfoHeader h = Header(640, 480, 24);
  Rig rig(h, static_cast<std::int32_t>(h.biSizeImage));
  // The camera has filled the buffer already: nothing is copied on the way to the callback.
  for (auto _ : state) {
    if (rig.Push({}) != com::S_OK) state.SkipWithError("frame refused");
  }
  state.counters["frames"] = static_cast<double>(rig.frames);
}
BENCHMARK(BM_Rgb24VgaPinToCallback)->Unit(benchmark::kMicrosecond);

void BM_Mjpg720pThroughSink(benchmark::State& state) {
  const Bytes jpeg = CameraLikeJpeg(1280, 720);
  dshow::BitmapInfoHeader h = Header(1280, 720, 24, dshow::MakeFourcc('M', 'J', 'P', 'G'));
  Rig rig(h, static_cast<std::int32_t>(jpeg.size()));
  for (auto _ : state) {
    if (rig.Push(jpeg) != com::S_OK) state.SkipWithError("frame refused");
  }
}
BENCHMARK(BM_Mjpg720pThroughSink)->Unit(benchmark::kMillisecond);

void BM_Mjpg720pTurboJpegDirect(benchmark::State& state) {
  const Bytes jpeg = CameraLikeJpeg(1280, 720);
  Bytes image(vfw::Rgb24ImageSize(1280, 720));
  tjhandle tj = tjInitDecompress();
  for (auto _ : state) {
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), image.data(), 1280,
                      static_cast<int>(vfw::Rgb24Stride(1280)), 720, TJPF_BGR,
                      TJFLAG_BOTTOMUP) != 0) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(image.data());
  }
  tjDestroy(tj);
}
BENCHMARK(BM_Mjpg720pTurboJpegDirect)->Unit(benchmark::kMillisecond);

void BM_Yuy2VgaThroughSink(benchmark::State& state) {
  Bytes yuy2(640 * 480 * 2);
  for (std::size_t i = 0; i < yuy2.size(); ++i) yuy2[i] = static_cast<std::uint8_t>(i * 13);
  Rig rig(Header(640, 480, 16, dshow::MakeFourcc('Y', 'U', 'Y', '2')),
          static_cast<std::int32_t>(yuy2.size()));
  for (auto _ : state) {
    if (rig.Push(yuy2) != com::S_OK) state.SkipWithError("frame refused");
  }
}
BENCHMARK(BM_Yuy2VgaThroughSink)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vidane::filters
