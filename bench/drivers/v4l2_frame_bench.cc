// What the V4L2 driver adds between a dequeued buffer and the code that takes the frame, for a
// 1280 x 720 YUYV stream of recorded frames: to the next filter's Receive (the driver alone: the
// sample points into the mapped buffer, nothing is copied) and to the video frame sink's frame
// callback (the driver and the YUYV to 24-bit RGB conversion). Each iteration's time is one
// frame's: from the moment DQBUF returned to the moment the frame arrived.
#include <benchmark/benchmark.h>
#include <linux/videodev2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "drivers/v4l2/camera.h"
#include "drivers/v4l2/camera_filter.h"
#include "drivers/v4l2/fake_device_access.h"
#include "dshow/base_filter.h"
#include "dshow/filter_graph.h"
#include "dshow/input_pin.h"
#include "filters/frame_sink.h"

namespace vidane::drivers::v4l2 {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> g_dequeued_ns{0};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The fake's files, with the moment each DQBUF returned noted.
class TimedFile final : public DeviceFile {
 public:
  explicit TimedFile(std::unique_ptr<DeviceFile> inner) : inner_(std::move(inner)) {}
  int Ioctl(unsigned long request, void* arg) override {
    const int r = inner_->Ioctl(request, arg);
    if (request == VIDIOC_DQBUF && r == 0) g_dequeued_ns.store(NowNs());
    return r;
  }
  void* Map(std::size_t length, std::uint32_t offset) override {
    return inner_->Map(length, offset);
  }
  void Unmap(void* address, std::size_t length) override { inner_->Unmap(address, length); }
  PollResult Poll(int timeout_ms) override { return inner_->Poll(timeout_ms); }

 private:
  std::unique_ptr<DeviceFile> inner_;
};

// Frame arrivals: the latency of the last one, handed from the streaming thread to the bench.
class Arrivals {
 public:
  void Arrived() {
    const std::int64_t latency = NowNs() - g_dequeued_ns.load();
    std::lock_guard<std::mutex> h(mutex_);
    latency_ns_ = latency;
    ++count_;
    cv_.notify_all();
  }
  // The next frame's latency in seconds, or a negative value after a second without one.
  double Next() {
    std::unique_lock<std::mutex> h(mutex_);
    const std::int64_t seen = count_;
    if (!cv_.wait_for(h, std::chrono::seconds(1), [&] { return count_ != seen; })) return -1;
    return static_cast<double>(latency_ns_) / 1e9;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
  std::int64_t latency_ns_ = 0;
};

// A sink that takes any type and notes each arrival.
class NullSink;
class NullPin final : public dshow::BaseInputPin {
 public:
  NullPin(dshow::BaseFilter* filter, Arrivals* arrivals)
      : BaseInputPin(filter, filter->FilterLock(), "In"), arrivals_(arrivals) {}
  com::HRESULT CheckMediaType(const dshow::MediaType&) override { return com::S_OK; }
  com::HRESULT Receive(dshow::IMediaSample* sample) override {
    const com::HRESULT hr = BaseInputPin::Receive(sample);
    if (hr == com::S_OK) arrivals_->Arrived();
    return hr;
  }

 private:
  Arrivals* const arrivals_;
};
class NullSink final : public dshow::BaseFilter {
 public:
  explicit NullSink(Arrivals* arrivals)
      : BaseFilter(nullptr, com::GuidLiteral("{3D0C7A52-91E4-4B7F-A3C6-5E28B1F09D47}")),
        pin_(this, arrivals) {}
  int GetPinCount() override { return 1; }
  dshow::BasePin* GetPin(int index) override { return index == 0 ? &pin_ : nullptr; }

 private:
  NullPin pin_;
};

std::filesystem::path WriteFixture() {
  const auto path = std::filesystem::temp_directory_path() / "vidane-bench-720p.camera";
  std::ofstream out(path);
  out << "devnode /dev/video0\n"
         "syspath /sys/devices/bench/video4linux/video0\n"
         "card Bench Camera\n"
         "caps 04200001\n"
         "format YUYV YUYV 4:2:2\n"
         "size 1280x720 1/120\n";
  return path;
}

void Stream(benchmark::State& state, bool frame_callback) {
  auto fake = std::make_shared<FakeDeviceAccess>();
  const auto fixture = WriteFixture();
  if (!fake->AddCamera("bench", fixture).ok()) {
    state.SkipWithError("fixture");
    return;
  }
  std::filesystem::remove(fixture);
  auto opened = fake->Open("/dev/video0");
  auto file = std::make_shared<TimedFile>(std::move(opened.value()));
  VideoNode node{"/sys/devices/bench/video4linux/video0", "/dev/video0", 0, 0, ""};
  auto camera = std::make_shared<V4l2Camera>(fake, node, file, "Bench Camera",
                                             EnumerateFormats(*file, "bench"));
  V4l2CameraFilter* self = nullptr;
  auto filter = V4l2CameraFilter::Create(camera, &self);
  auto graph = dshow::FilterGraph::Create();
  graph->AddFilter(filter.Get(), "Camera");
  Arrivals arrivals;
  com::ComPtr<dshow::IBaseFilter> sink;
  dshow::IPin* in = nullptr;
  com::ComPtr<filters::FrameSink> video_sink;
  if (frame_callback) {
    video_sink = filters::FrameSink::CreateVideoFrameSink();
    video_sink->SetFrameCallback([&](const dshow::BitmapInfoHeader&, dshow::IMediaSample*,
                                     const dshow::BitmapInfoHeader&, const filters::FrameData&,
                                     const dshow::ReferenceTime&) { arrivals.Arrived(); });
    sink = com::ComPtr<dshow::IBaseFilter>(video_sink.Get());
    in = video_sink->InputPin();
  } else {
    NullSink* null = com::MakeObject<NullSink>(&arrivals);
    sink = com::ComPtr<dshow::IBaseFilter>::Adopt(null);
    in = null->GetPin(0);
  }
  graph->AddFilter(sink.Get(), "Sink");
  const dshow::MediaType type = camera->Formats().front().Type();
  if (graph->ConnectDirect(self->CapturePin(), in, &type) != com::S_OK) {
    state.SkipWithError("connect");
    return;
  }
  auto control = graph.As<dshow::IMediaControl>();
  control->Run();
  arrivals.Next();  // the first frame, which also starts the sink's converter
  for (auto _ : state) {
    const double latency = arrivals.Next();
    if (latency < 0) {
      state.SkipWithError("no frame");
      break;
    }
    state.SetIterationTime(latency);
  }
  control->Stop();
  state.counters["dropped"] = static_cast<double>(self->CapturePin()->DroppedFrames());
}

void BM_V4l2DequeuedToReceive(benchmark::State& state) { Stream(state, false); }
BENCHMARK(BM_V4l2DequeuedToReceive)
    ->UseManualTime()
    ->Iterations(240)
    ->Unit(benchmark::kMicrosecond);

void BM_V4l2DequeuedToFrameCallback(benchmark::State& state) { Stream(state, true); }
BENCHMARK(BM_V4l2DequeuedToFrameCallback)
    ->UseManualTime()
    ->Iterations(240)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vidane::drivers::v4l2
