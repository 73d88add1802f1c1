// The frame rate preview windows get from the real server: the simulated camera's 640 x 480 RGB24
// stream at 30 frames a second, two clients with a preview window each, and motion detection off
// or armed by the first client (its motion messages go to that client's window). Each window's
// pictures are counted by a thread of its own over the same seconds; the counters are frames per
// second per window, and motion levels per second when armed. Compare the two runs: motion on
// should leave both windows at the camera's rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server_home.h"
#include "vidane/client.h"
#include "vidane/protocol.h"

namespace vidane::libvidane {
namespace {

namespace p = protocol;

constexpr std::int32_t kWidth = 640, kHeight = 480;
constexpr auto kSettle = std::chrono::seconds(3);   // camera start and the motion detector's settling
constexpr auto kMeasure = std::chrono::seconds(5);

HRESULT Send(IVidaneCtrl* ctrl, std::int32_t command, std::int32_t sub,
             const std::vector<std::int32_t>& block) {
  return ctrl->SendCommand(command, sub, 0, reinterpret_cast<const std::uint8_t*>(block.data()),
                           static_cast<std::int32_t>(block.size() * 4), nullptr, 0);
}

// A client with the camera open and a preview window of the frame's size.
struct Viewer {
  std::unique_ptr<Client> client;
  std::unique_ptr<ClientWindow> window;

  bool Start() {
    auto c = Client::Connect();
    if (!c) return false;
    client = std::move(c.value());
    IVidaneCtrl* ctrl = client->ctrl();
    if (ctrl->SendCommand(p::command::kOpenCamera, 0, 0, nullptr, 0, nullptr, 0) != S_OK)
      return false;
    std::vector<std::int32_t> format(16, 0);  // VideoFormatRecord: size, then the bitmap header
    format[0] = 64;
    format[4] = 40;
    format[5] = kWidth;
    format[6] = kHeight;
    if (Send(ctrl, p::command::kVideoFormat, p::video_format::kSet, format) != S_OK) return false;
    auto w = client->CreateWindow();
    if (!w) return false;
    window = std::move(w.value());
    if (!window->SetSurface(kWidth, kHeight).ok()) return false;
    const HRESULT attached =
        Send(ctrl, p::command::kPreview, p::preview::kAttach,
             {sizeof(p::WindowBlock), p::WindowBlock::kKind,
              static_cast<std::int32_t>(window->handle()), 0, 0, kWidth, kHeight, 1});
    return attached == S_OK || attached == S_FALSE;
  }
};

struct Count {
  std::atomic<std::int64_t> pictures{0};
  std::atomic<std::int64_t> levels{0};
};

// Counts the window's pictures (and motion levels) until `stop`.
void CountPictures(ClientWindow& window, const std::atomic<bool>& stop, Count& count) {
  while (!stop.load()) {
    if (window.WaitPicture(std::chrono::milliseconds(100))) count.pictures.fetch_add(1);
    while (auto m = window.WaitMessage(p::targeted::kMotion, std::chrono::milliseconds(0))) {
      if (m->wparam == p::targeted::kMotionLevel) count.levels.fetch_add(1);
    }
  }
}

void BM_PreviewRate(benchmark::State& state) {
  const bool motion = state.range(0) != 0;
  ServerHome home;
  {
    Viewer viewers[2];
    for (Viewer& v : viewers) {
      if (!v.Start()) {
        state.SkipWithError("could not open the camera with a preview window");
        return;
      }
    }
    if (motion && Send(viewers[0].client->ctrl(), p::command::kSetProperty,
                       p::property::kMotionDetection, {1}) != S_OK) {
      state.SkipWithError("could not arm motion detection");
      return;
    }
    std::this_thread::sleep_for(kSettle);
    // What came before the measurement does not count.
    for (Viewer& v : viewers) {
      while (v.window->WaitMessage(std::nullopt, std::chrono::milliseconds(0))) {
      }
    }

    for (auto _ : state) {
      Count counts[2];
      std::atomic<bool> stop{false};
      std::vector<std::thread> counters;
      for (int i = 0; i < 2; ++i) {
        counters.emplace_back(
            [&, i] { CountPictures(*viewers[i].window, stop, counts[i]); });
      }
      std::this_thread::sleep_for(kMeasure);
      stop.store(true);
      for (auto& t : counters) t.join();
      const double seconds = std::chrono::duration<double>(kMeasure).count();
      state.counters["fps_window1"] = static_cast<double>(counts[0].pictures.load()) / seconds;
      state.counters["fps_window2"] = static_cast<double>(counts[1].pictures.load()) / seconds;
      state.counters["levels_per_s"] = static_cast<double>(counts[0].levels.load()) / seconds;
    }
  }
}

BENCHMARK(BM_PreviewRate)
    ->ArgName("motion")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace vidane::libvidane
