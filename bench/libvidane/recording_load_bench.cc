// A continuous recording under load, against the real server: the simulated camera's 1280 x 720
// MJPG stream at 30 frames a second, two clients previewing it, and the first one recording it
// at the camera's rate, compressed with MJPG.
//
// First the two previews alone, then the same with the recording, each for the same time (the
// argument, in seconds; VIDANE_BENCH_RECORD_SECONDS overrides it for a short try). Counters:
// - cpu_preview, cpu_recording: the server's CPU seconds (user + system, all its threads) per
//   second of wall time, without and with the recording;
// - fps_preview, fps_recording: pictures per second in the first preview window meanwhile;
// - frames_recorded: video chunks with data in the file (read back by our reader),
//   frames_expected: seconds × 30;
// - frames_taken, frames_dropped: what the push source passed on and what it dropped (not taken
//   within its 2 s bound, or not fitting its buffer), from the server's report at the stop.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "avi/fourcc.h"
#include "avi/reader.h"
#include "server_home.h"
#include "vidane/client.h"
#include "vidane/controller.h"
#include "vidane/protocol.h"

namespace vidane::libvidane {
namespace {

namespace p = protocol;

constexpr std::int32_t kWidth = 1280, kHeight = 720;
constexpr std::int32_t kPreviewWidth = 640, kPreviewHeight = 360;
constexpr double kCameraRate = 30;
constexpr auto kSettle = std::chrono::seconds(3);

// A client with the camera open at 1280 x 720 and a preview window whose pictures a thread of
// its own counts.
struct Viewer {
  std::unique_ptr<Client> client;
  std::unique_ptr<Controller> camera;
  std::unique_ptr<ClientWindow> window;
  std::atomic<std::int64_t> pictures{0};
  std::atomic<bool> stop{false};
  std::thread counter;

  bool Start() {
    auto c = Client::Connect();
    if (!c) return false;
    client = std::move(c.value());
    camera = std::make_unique<Controller>(*client->ctrl());
    auto w = client->CreateWindow();
    if (!w) return false;
    window = std::move(w.value());
    if (!window->SetSurface(kPreviewWidth, kPreviewHeight).ok()) return false;
    if (!camera->OpenCamera().ok() || !camera->SetVideoSize(kWidth, kHeight).ok()) return false;
    PreviewPlace place;
    place.window = window->handle();
    place.right = kPreviewWidth;
    place.bottom = kPreviewHeight;
    if (!camera->AttachPreview(place).ok()) return false;
    counter = std::thread([this] {
      while (!stop.load()) {
        if (window->WaitPicture(std::chrono::milliseconds(100))) pictures.fetch_add(1);
        while (window->WaitMessage(std::nullopt, std::chrono::milliseconds(0))) {
        }
      }
    });
    return true;
  }
  ~Viewer() {
    stop.store(true);
    if (counter.joinable()) counter.join();
    if (camera) (void)camera->CloseCamera();
  }
};

// The process's CPU seconds (user + system) so far; -1 when it cannot be read.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces, start past its closing bracket.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(stat.c_str() + close + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Phase {
  double cpu_per_second = 0;
  double pictures_per_second = 0;
};

// Measures the server and the first window over `seconds`.
Phase Measure(pid_t server, Viewer& viewer, int seconds) {
  const double cpu0 = CpuSeconds(server);
  const std::int64_t pictures0 = viewer.pictures.load();
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  Phase phase;
  phase.cpu_per_second = (CpuSeconds(server) - cpu0) / wall;
  phase.pictures_per_second = static_cast<double>(viewer.pictures.load() - pictures0) / wall;
  return phase;
}

// The push source's counts from the server's report at the stop of the recording into `path`.
bool StopReport(const std::string& log, const std::string& path, int* taken, int* dropped) {
  std::ifstream in(log);
  const std::string marker = "recording into " + path + " ended: ";
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    found = std::sscanf(line.c_str() + at + marker.size(), "%d frames taken, %d dropped", taken,
                        dropped) == 2;
  }
  return found;
}

void BM_RecordingLoad(benchmark::State& state) {
  int seconds = static_cast<int>(state.range(0));
  if (const char* s = std::getenv("VIDANE_BENCH_RECORD_SECONDS"); s && std::atoi(s) > 0) {
    seconds = std::atoi(s);
  }
  // The server reports the push source's counts at the stop as an information line.
  ::setenv("VIDANE_LOG", "recording:info,warning", 1);
  ServerHome home;
  const std::string path = home.path() + "/load.avi";
  for (auto _ : state) {
    Viewer viewers[2];
    for (Viewer& v : viewers) {
      if (!v.Start()) {
        state.SkipWithError("could not open the camera with a preview window");
        return;
      }
    }
    const pid_t server = home.ServerPid();
    if (server == 0) {
      state.SkipWithError("the server's process was not found");
      return;
    }
    std::this_thread::sleep_for(kSettle);
    const Phase preview = Measure(server, viewers[0], seconds);

    Controller& recorder = *viewers[0].camera;
    p::CompressionRecord compression;
    compression.fourcc = avi::MakeFourCC("MJPG");
    p::CaptureRequest request;
    std::strncpy(request.file_path, path.c_str(), sizeof request.file_path - 1);
    request.mode = p::capture_mode::kRecordingAtCameraRate;
    request.frame_interval_ms = 100;
    if (!recorder.SetCompression(compression).ok() || !recorder.StartCapture(request).ok()) {
      state.SkipWithError("the recording did not start");
      return;
    }
    const Phase recording = Measure(server, viewers[0], seconds);
    if (!recorder.StopCapture().ok()) {
      state.SkipWithError("the recording did not stop");
      return;
    }

    int taken = -1, dropped = -1;
    if (!StopReport(home.path() + "/vidanes.log", path, &taken, &dropped)) {
      state.SkipWithError("the server did not report the recording's frames");
      return;
    }
    auto reader = avi::AviReader::Open(path);
    if (!reader) {
      state.SkipWithError("the recording cannot be read");
      return;
    }
    std::int64_t recorded = 0;
    auto video = reader.value().FindStream(avi::kStreamTypeVideo);
    if (!video) {
      state.SkipWithError("the recording has no video");
      return;
    }
    const avi::StreamInfo& stream = reader.value().streams()[*video];
    avi::BitmapInfoHeader picture;
    if (stream.format.size() >= avi::BitmapInfoHeader::kSize) {
      picture = avi::BitmapInfoHeader::Decode(stream.format.data());
    }
    if (picture.width != kWidth || picture.height != kHeight ||
        picture.compression != avi::MakeFourCC("MJPG")) {
      state.SkipWithError("the recording is not 1280 x 720 MJPG");
      return;
    }
    for (const avi::ChunkEntry& chunk : stream.chunks) {
      if (chunk.size > 0) ++recorded;
    }
    state.counters["cpu_preview"] = preview.cpu_per_second;
    state.counters["cpu_recording"] = recording.cpu_per_second;
    state.counters["fps_preview"] = preview.pictures_per_second;
    state.counters["fps_recording"] = recording.pictures_per_second;
    state.counters["frames_recorded"] = static_cast<double>(recorded);
    state.counters["frames_expected"] = seconds * kCameraRate;
    state.counters["frames_taken"] = taken;
    state.counters["frames_dropped"] = dropped;
  }
}

BENCHMARK(BM_RecordingLoad)
    ->ArgName("seconds")
    ->Arg(60)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace vidane::libvidane
