// The shared VideoDevice on the device layer's CameraDevice over a simulated camera: from Start to
// the first frame in the frame processing, and a size change on the running camera until frames
// of the new size are processed again.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

class Rig {
 public:
  explicit Rig(const std::string& formats) {
    (void)platform::RegisterWindowClass(core::kVideoWindowClass, platform::DefaultWindowProc);
    drivers::SimCameraConfig config = drivers::DefaultCamera("Bench Cam");
    (void)drivers::ApplyCameraOption(&config, "formats=" + formats);
    sim_ = std::make_shared<drivers::SimCameraDevice>(config);
    services_.windows = &windows_;
    services_.make_camera = testing::SimulatedCameraFactory(sim_);
  }

  // A started device whose frames are counted; null when the camera did not open.
  std::unique_ptr<VideoDevice> Start(std::int32_t width, std::int32_t height) {
    auto device = std::make_unique<VideoDevice>(services_);
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    device->motion().Start();
    if (!device->Start(&record_, width, height)) return nullptr;
    return device;
  }

  static std::uint32_t Frames(VideoDevice& device) {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return device.motion().FrameCount();
  }
  // Waits until the device has processed more than `seen` frames.
  static void WaitForFrame(VideoDevice& device, std::uint32_t seen) {
    while (Frames(device) <= seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

 private:
  ServerMutexes mutexes_;
  testing::NoClientWindows windows_;
  std::shared_ptr<drivers::SimCameraDevice> sim_;
  VideoDevice::Services services_;
  device::DeviceRecord record_;
};

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Start (the VideoThread opens the camera and runs its graph) to the first processed frame.
void BM_OpenToFirstFrame(benchmark::State& state, const char* formats) {
  Rig rig(formats);
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::unique_ptr<VideoDevice> device = rig.Start(640, 480);
    if (!device) {
      state.SkipWithError("the camera did not open");
      return;
    }
    Rig::WaitForFrame(*device, 0);
    state.SetIterationTime(Seconds(start, Clock::now()));
    device.reset();
  }
}
BENCHMARK_CAPTURE(BM_OpenToFirstFrame, Rgb24, "640x480:RGB24")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_OpenToFirstFrame, Mjpg, "640x480:MJPG")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// A size change on the running camera until the first frame of the new size is processed; the
// graph's stop costs 300 ms of fixed waits. The call alone is reported as call_ms.
void BM_SizeChange(benchmark::State& state) {
  Rig rig("320x240:RGB24,640x480:RGB24");
  std::unique_ptr<VideoDevice> device = rig.Start(320, 240);
  if (!device) {
    state.SkipWithError("the camera did not open");
    return;
  }
  Rig::WaitForFrame(*device, 0);
  bool large = false;
  double call_seconds = 0;
  for (auto _ : state) {
    large = !large;
    const Clock::time_point start = Clock::now();
    std::uint32_t seen = 0;
    {
      ServerLockGuard g(Process().server_lock);
      g.Acquire();
      device->SetCaptureSize(large ? 640 : 320, large ? 480 : 240);
      seen = device->motion().FrameCount();
    }
    call_seconds += Seconds(start, Clock::now());
    Rig::WaitForFrame(*device, seen);
    state.SetIterationTime(Seconds(start, Clock::now()));
  }
  state.counters["call_ms"] =
      benchmark::Counter(call_seconds * 1000 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SizeChange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace vidane::runtime
