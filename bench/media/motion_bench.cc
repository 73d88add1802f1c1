// Analysing one 24-bit frame for motion: 640 x 480 (20 x 15 blocks, every 4th pixel) and 352 x 288
// (22 x 18 blocks, every 2nd pixel). Two different pictures take turns, so every frame is sampled,
// transformed and compared in full. The preview drawing benchmarks of the same program give the
// cost of the rest of a frame's processing in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "media/motion_detector.h"

namespace vidane::media {
namespace {

std::vector<std::uint8_t> Picture(std::int32_t width, std::int32_t height, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t x = seed;
  for (std::uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

void BM_Analyse(benchmark::State& state) {
  const auto width = static_cast<std::int32_t>(state.range(0));
  const auto height = static_cast<std::int32_t>(state.range(1));
  dshow::BitmapInfoHeader header;
  header.biSize = 40;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  const std::vector<std::uint8_t> frames[2] = {Picture(width, height, 1),
                                               Picture(width, height, 2)};
  ReferenceRefresh refresh;
  MotionDetector detector(refresh);
  detector.SetSensitivity(kDefaultMotionSensitivity);
  std::size_t n = 0;
  std::int64_t changed = 0;
  for (auto _ : state) {
    changed += detector.Analyse(header, frames[n++ & 1]);
  }
  benchmark::DoNotOptimize(changed);
  state.counters["blocks"] = detector.grid().Blocks();
}
BENCHMARK(BM_Analyse)
    ->Args({640, 480})
    ->Args({352, 288})
    ->Args({320, 240})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vidane::media
