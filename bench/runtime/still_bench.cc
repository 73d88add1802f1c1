// A still at the current capture size on a simulated camera, from the request to the finished BMP
// image in the client's buffer (the file header written after the picture, as the snapshot
// operation does). Stills follow each other, so each waits for the next frame: one frame period
// is the floor. `camera_period_ms` is the period the camera really achieved on this machine
// while the benchmark ran, `mean_over_period_ms` the mean still's time beyond it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/plug_messages.h"
#include "drivers/sim_camera_device.h"
#include "drivers/sim_camera_filter.h"
#include "drivers/sim_config.h"
#include "platform/window.h"
#include "runtime/core_names.h"
#include "runtime/notify_clients.h"
#include "runtime/sim_camera_rig.h"
#include "runtime/video_device.h"
#include "runtime/video_device_camera.h"

namespace vidane::runtime {
namespace {

using Clock = std::chrono::steady_clock;

void BM_StillAtTheCurrentSize(benchmark::State& state) {
  const std::int32_t width = static_cast<std::int32_t>(state.range(0));
  const std::int32_t height = width * 3 / 4;
  const std::int64_t fps = state.range(1);
  const std::string format = std::to_string(width) + "x" + std::to_string(height) + ":" +
                             (state.range(2) ? "MJPG" : "RGB24") + "@" + std::to_string(fps);

  ServerMutexes mutexes;
  testing::NoClientWindows windows;
  (void)platform::RegisterWindowClass(core::kVideoWindowClass, platform::DefaultWindowProc);
  drivers::SimCameraConfig config = drivers::DefaultCamera("Bench Cam");
  (void)drivers::ApplyCameraOption(&config, "formats=" + format);
  auto sim = std::make_shared<drivers::SimCameraDevice>(config);
  VideoDevice::Services services;
  services.windows = &windows;
  services.make_camera = testing::SimulatedCameraFactory(sim);
  device::DeviceRecord record;
  auto device = std::make_unique<VideoDevice>(services);
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    if (!device->Start(&record, width, height)) {
      state.SkipWithError("the simulated camera did not open");
      return;
    }
  }
  // The camera's real frame period on this machine now (a loaded machine draws and encodes the
  // simulated frames late): frames reaching the processing over one second.
  auto processed = [&device] {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return device->motion().FrameCount();
  };
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    device->motion().Start();
  }
  const std::uint32_t frames_before = processed();
  const Clock::time_point sample_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double sample_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - sample_start).count();
  const std::uint32_t frames = processed() - frames_before;
  const double camera_period_ms = frames ? sample_ms / frames : 0;

  std::vector<std::uint8_t> image(VideoStills::BmpImageBytes(width, height));
  const std::span<std::uint8_t> picture(image.data() + VideoStills::kBmpFileHeaderBytes,
                                        image.size() - VideoStills::kBmpFileHeaderBytes);
  double worst_ms = 0;
  double total_ms = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!device->stills().CaptureStill(picture, static_cast<std::uint16_t>(width),
                                       static_cast<std::uint16_t>(height), 24, "", 0, 0, 0, 0)) {
      state.SkipWithError("no still");
      break;
    }
    VideoStills::WriteBmpFileHeader(image.data(), width, height);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    worst_ms = std::max(worst_ms, ms);
    total_ms += ms;
    benchmark::DoNotOptimize(image.data());
  }
  const double mean_ms =
      state.iterations() ? total_ms / static_cast<double>(state.iterations()) : 0;
  state.counters["camera_period_ms"] = camera_period_ms;
  state.counters["mean_over_period_ms"] = mean_ms - camera_period_ms;
  state.counters["worst_ms"] = worst_ms;
  device.reset();
}
BENCHMARK(BM_StillAtTheCurrentSize)
    ->ArgNames({"width", "fps", "mjpg"})
    ->Args({320, 30, 0})
    ->Args({640, 30, 0})
    ->Args({640, 30, 1})
    ->Args({640, 100, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);

}  // namespace
}  // namespace vidane::runtime
