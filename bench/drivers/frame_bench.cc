// What one simulated camera frame costs: drawing the scene, then encoding it in each format.
// A camera at 30 frames a second has 33 ms per frame for all of it.
#include <benchmark/benchmark.h>

#include <vector>

#include "drivers/frame_encoder.h"
#include "drivers/scene.h"

namespace vidane::drivers {
namespace {

void BM_RenderScene(benchmark::State& state) {
  const auto width = static_cast<std::int32_t>(state.range(0));
  const auto height = static_cast<std::int32_t>(state.range(1));
  // Rows are padded to the DIB stride. At 24 bits, 640 pixels take 1920 bytes, already a multiple
  // of four, so the 640 x 480 buffer holds 921,600 bytes.
  std::vector<std::uint8_t> rgb(dshow::DibStride(width, 24) * static_cast<std::size_t>(height));
  SceneRenderer renderer;
  std::int64_t frame = 0;
  for (auto _ : state) {
    // The frame number advances on each pass, so the timing covers successive moments of the
    // moving scene, not one picture drawn repeatedly.
    renderer.Render(SimScene::kMoving, frame++, width, height, rgb);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rgb.size()));
}
BENCHMARK(BM_RenderScene)->Args({640, 480})->Args({1280, 720});

// The scene is drawn once, before the loop, so only encoding is timed and each pass gets the same
// pixels.
void BM_EncodeFrame(benchmark::State& state) {
  const SimFormat format{static_cast<std::int32_t>(state.range(0)),
                         static_cast<std::int32_t>(state.range(1)),
                         static_cast<std::uint32_t>(state.range(2)), kDefaultFrameInterval};
  std::vector<std::uint8_t> rgb(dshow::DibStride(format.width, 24) *
                                static_cast<std::size_t>(format.height));
  SceneRenderer renderer;
  renderer.Render(SimScene::kMoving, 7, format.width, format.height, rgb);
  // Sized for the largest frame of the format; Encode returns how many bytes it really wrote.
  std::vector<std::uint8_t> out(MaxFrameBytes(format));
  FrameEncoder encoder;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto written = encoder.Encode(format, rgb, out);
    if (!written.ok()) {
      state.SkipWithError(written.error().message.c_str());
      break;
    }
    bytes = written.value();
    benchmark::DoNotOptimize(out.data());
  }
  // Holds the last successful pass's size, or 0 if the first one failed.
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
// The third argument is the pixel format, read back through state.range(2).
BENCHMARK(BM_EncodeFrame)
    ->Args({640, 480, dshow::BI_RGB})
    ->Args({640, 480, kFourccYuy2})
    ->Args({640, 480, kFourccMjpg})
    ->Args({1280, 720, kFourccMjpg});

}  // namespace
}  // namespace vidane::drivers
