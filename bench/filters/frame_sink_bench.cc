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
#include "vfw/test_frames.h"

namespace vidane::filters {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Header;
using testing::PushSource;
using testing::VideoType;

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
  const Bytes jpeg = vfw::testing::CameraLikeJpeg(1280, 720);
  dshow::BitmapInfoHeader h = Header(1280, 720, 24, dshow::MakeFourcc('M', 'J', 'P', 'G'));
  Rig rig(h, static_cast<std::int32_t>(jpeg.size()));
  for (auto _ : state) {
    if (rig.Push(jpeg) != com::S_OK) state.SkipWithError("frame refused");
  }
}
BENCHMARK(BM_Mjpg720pThroughSink)->Unit(benchmark::kMillisecond);

void BM_Mjpg720pTurboJpegDirect(benchmark::State& state) {
  const Bytes jpeg = vfw::testing::CameraLikeJpeg(1280, 720);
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
