// The recording graph's hand-off: a 1280 x 720 camera frame (decoded from MJPG by the camera
// graph, so the push source copies it) from the frame callback until the multiplexer has taken
// it, through the MJPG compressor; a new frame period every frame. Reports the median and the
// 99th percentile of the hand-off, and the frames the push source dropped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "dshow/mem_allocator.h"
#include "dshow/system_clock.h"
#include "media/recording_graph.h"
#include "vfw/bitmap_info.h"

namespace vidane::media {
namespace {

constexpr std::int32_t kWidth = 1280, kHeight = 720;
constexpr dshow::ReferenceTime kFrameTime = 333'333;

void BM_RecordingHandOff(benchmark::State& state) {
  const bool compress = state.range(0) != 0;
  const std::string path =
      (std::filesystem::temp_directory_path() / "vidane-handoff-bench.avi").string();
  dshow::VideoInfoHeader format{};
  format.bmiHeader = vfw::Rgb24Header(kWidth, kHeight);
  const dshow::BitmapInfoHeader& h = format.bmiHeader;
  format.AvgTimePerFrame = kFrameTime;
  dshow::BitmapInfoHeader input = h;
  input.biCompression = dshow::MakeFourcc('M', 'J', 'P', 'G');

  RecordingGraph graph(0);
  RecordingRequest request{path, false};
  RecordingCompression compression{compress ? dshow::MakeFourcc('M', 'J', 'P', 'G') : 0u, -1, 0};
  if (graph.StartRecordingGraph(format, request, dshow::WaveFormatEx{}, compression) != 0) {
    state.SkipWithError("the recording graph did not start");
    return;
  }
  auto allocator = dshow::MemAllocator::Create();
  dshow::AllocatorProperties want{2, 64, 1, 0}, got;
  allocator->SetProperties(want, &got);
  allocator->Commit();
  std::vector<std::uint8_t> pixels(h.biSizeImage);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  filters::FrameData data{pixels.data(), h.biSizeImage, h.biSizeImage};
  const dshow::ReferenceTime camera_start = 0;
  const dshow::ReferenceTime t0 = dshow::SteadyNow();
  std::int64_t k = 0;
  std::vector<double> micros;
  for (auto _ : state) {
    com::ComPtr<dshow::IMediaSample> sample;
    allocator->GetBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
    dshow::ReferenceTime start = t0 + (k++) * kFrameTime, stop = start + kFrameTime;
    sample->SetTime(&start, &stop);
    const auto begin = std::chrono::steady_clock::now();
    graph.RecordFrame(input, sample.Get(), &camera_start, h, data);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.counters["dropped"] = graph.DroppedFrames();
  graph.StopRecordingGraph();
  allocator->Decommit();
  std::filesystem::remove(path);
}
BENCHMARK(BM_RecordingHandOff)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vidane::media
