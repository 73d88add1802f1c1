// The VideoDevice's continuous recordings (capture modes 1 and 2): the recording graph beside the
// camera graph, fed from the frame callback.
#include <cstring>

#include "media/recorded_file_check.h"
#include "platform/log.h"
#include "runtime/notify_clients.h"
#include "runtime/video_device.h"

namespace vidane::runtime {

namespace {

// One code answers three cases: a recording already running, a camera without a format, and a
// graph that reports kBuildFailed. Callers cannot tell them apart; the log can for the first two.
constexpr int kRecordingBusyOrFailed = protocol::error::kRecordingFailed;
constexpr std::int32_t kCordlessFamily = media::RecordingGraph::kCordlessFamily;

}  // namespace

// Builds a fresh header instead of copying the camera's, whose own format may be compressed or
// have another bit depth. Only the width, the height and the frame time come from the camera.
std::optional<dshow::VideoInfoHeader> VideoDevice::CurrentVideoInfo() {
  if (!format_ || !camera_) return std::nullopt;
  dshow::VideoInfoHeader info{};
  const dshow::BitmapInfoHeader& current = *format_;
  dshow::BitmapInfoHeader& bmi = info.bmiHeader;
  bmi.biSize = sizeof bmi;
  bmi.biWidth = current.biWidth;
  // A negative height marks a top-down picture; the recording gets the plain number of rows, so
  // -480 becomes 480.
  bmi.biHeight = current.biHeight < 0 ? -current.biHeight : current.biHeight;
  bmi.biPlanes = 1;
  bmi.biBitCount = 24;
  bmi.biCompression = dshow::BI_RGB;
  // The size is computed from the fields above, so it has to come after them. At 640 x 480 a row
  // takes 1920 bytes and the picture 921600.
  bmi.biSizeImage = dshow::DibImageSize(bmi);
  // The camera's frame time for the format it streams; else the first it names for this size.
  info.AvgTimePerFrame = camera_->CurrentFrameTime();
  // The test at the top skips the whole search when the camera already gave a time, and ends it
  // after the first useful match. A matching format with a time of 0 does not end it: with 0 and
  // then 333333 listed for the size, 333333 is taken.
  for (const dshow::VideoInfoHeader& f : camera_->Formats()) {
    if (info.AvgTimePerFrame > 0) break;
    const dshow::BitmapInfoHeader& h = f.bmiHeader;
    if (h.biWidth == bmi.biWidth && (h.biHeight < 0 ? -h.biHeight : h.biHeight) == bmi.biHeight) {
      info.AvgTimePerFrame = f.AvgTimePerFrame;
    }
  }
  // The header is still returned with a time of 0. A recording at a given interval replaces the
  // time anyway; one at the camera's rate passes the 0 on to the graph.
  if (info.AvgTimePerFrame == 0) {
    VIDANE_LOG_WARNING("recording", "the camera names no frame time for %dx%d", bmi.biWidth,
                       bmi.biHeight);
  }
  return info;
}

int VideoDevice::StartRecording(const media::RecordingRequest& request, std::int32_t mode,
                                std::int32_t frame_interval_ms, const dshow::WaveFormatEx& audio,
                                const media::RecordingCompression& compression) {
  record_kind_ = mode;
  SkipNextFrame();
  if (recording_.load()) {
    VIDANE_LOG_WARNING("recording", "recording into %s refused: a recording runs already",
                       request.path.c_str());
    return kRecordingBusyOrFailed;
  }
  std::optional<dshow::VideoInfoHeader> video = CurrentVideoInfo();
  if (!video) {
    VIDANE_LOG_ERROR("recording", "recording into %s: the camera has no format",
                     request.path.c_str());
    return kRecordingBusyOrFailed;
  }
  // Only the camera-rate mode keeps the time found above. Otherwise an interval of 40 ms becomes
  // 400000 units, which is 25 frames a second.
  if (mode != protocol::capture_mode::kRecordingAtCameraRate) {
    // Milliseconds to 100-ns units; an interval below 1 gives no frame time, which the graph
    // refuses.
    video->AvgTimePerFrame = static_cast<dshow::ReferenceTime>(
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(frame_interval_ms)) * 10000u);
    // This must follow the conversion, since a negative interval passes through the unsigned cast
    // as a huge time: -1 would give 42949672950000.
    if (frame_interval_ms < 1) video->AvgTimePerFrame = 0;
  }
  const std::int32_t family = record_ ? record_->family : 0;
  // The graph stays local until it runs, so the frame callback cannot reach one that is half
  // built, and a failed start has nothing to withdraw.
  auto graph = std::make_unique<media::RecordingGraph>(family, services_.recording);
  if (family == kCordlessFamily) {
    // The camera's sound goes to the recording while it runs; the process-wide monitor state
    // stays as the clients set it, and the path follows it again afterwards.
    RemoveAudioMonitor();
    // The flag records that the path was really taken out, so the failure branch below and
    // StopRecording put it back exactly when needed, without looking at the family again.
    monitor_taken_out_ = true;
  }
  const int code = graph->StartRecordingGraph(*video, request, audio, compression);
  if (code != 0) {
    // The failed graph is destroyed before the monitor path returns, so the two never hold the
    // camera's sound together.
    graph.reset();
    if (monitor_taken_out_) {
      RestoreAudioMonitor();
      monitor_taken_out_ = false;
    }
    return code == media::RecordingGraph::kBuildFailed ? kRecordingBusyOrFailed : code;
  }
  {
    // The graph is published before the recording flag is set. A frame arriving in between sees
    // the flag still clear and is passed over.
    platform::LockHolder h(record_graph_lock_);
    record_graph_ = std::move(graph);
  }
  SetRecording(mode);
  VIDANE_LOG_INFO("recording", "recording into %s (mode %d, %lld00 ns a frame)",
                  request.path.c_str(), mode, static_cast<long long>(video->AvgTimePerFrame / 100));
  if (services_.windows) NotifyClients(*services_.windows, notify::kRecordingStarted, 0, 0);
  return 0;
}

// The flag is cleared first so that new frames turn away early; detaching then waits for a frame
// being handed over. After that this function alone owns the graph and can stop it without the
// lock.
void VideoDevice::StopRecording(bool check) {
  ClearRecording();
  std::unique_ptr<media::RecordingGraph> graph = DetachRecordingGraph();
  if (graph) {
    const std::string path = graph->GetRecordingPath();
    graph->StopRecordingGraph();
    // The counts are read after the stop, when they cover the whole recording, and before the
    // reset destroys the graph that holds them. The path was copied earlier for the same reason.
    const std::int32_t dropped = graph->DroppedFrames();
    const std::int32_t taken = graph->DeliveredFrames();
    graph.reset();
    // The push source's counts of the whole recording: what reached the file and what it lost.
    if (dropped > 0) {
      VIDANE_LOG_WARNING("recording", "recording into %s ended: %d frames taken, %d dropped",
                         path.c_str(), taken, dropped);
    } else {
      VIDANE_LOG_INFO("recording", "recording into %s ended: %d frames taken, %d dropped",
                      path.c_str(), taken, dropped);
    }
    if (monitor_taken_out_) {
      RestoreAudioMonitor();
      monitor_taken_out_ = false;
    }
    if (check) {
      // The check needs the finished file, so it comes after the graph is gone. It runs even when
      // no recording window is set; only the message is then left out.
      const std::int32_t result = media::CheckRecordedFile(path);
      if (services_.windows && record_window_ != 0) {
        PostToClientWindow(*services_.windows, record_window_, targeted::kRecordingFinished, 0,
                           result);
      }
    }
  }
  if (services_.windows) NotifyClients(*services_.windows, notify::kRecordingEnded, 0, 0);
  // The window is forgotten last because the result message above still needs it.
  record_window_ = 0;
}

std::string VideoDevice::RecordingPath() {
  platform::LockHolder h(record_graph_lock_);
  return record_graph_ ? record_graph_->GetRecordingPath() : std::string();
}

std::int32_t VideoDevice::RecordingDroppedFrames() {
  platform::LockHolder h(record_graph_lock_);
  return record_graph_ ? record_graph_->DroppedFrames() : 0;
}

std::int32_t VideoDevice::RecordingDeliveredFrames() {
  platform::LockHolder h(record_graph_lock_);
  return record_graph_ ? record_graph_->DeliveredFrames() : 0;
}

// Moving the pointer out leaves the member null, so a second call returns nothing and
// StopRecording skips its graph work. Taking the lock is what waits for a frame in flight.
std::unique_ptr<media::RecordingGraph> VideoDevice::DetachRecordingGraph() {
  platform::LockHolder h(record_graph_lock_);
  return std::move(record_graph_);
}

void VideoDevice::RecordFrame(const dshow::BitmapInfoHeader& input_header,
                              dshow::IMediaSample* sample,
                              const dshow::BitmapInfoHeader& frame_header,
                              const filters::FrameData& data,
                              const dshow::ReferenceTime& run_start) {
  // This cheap test spares the lock for frames outside a recording. It may be out of date by the
  // time the lock is held, which is why the graph is tested again below.
  if (!recording_.load()) return;
  platform::LockHolder h(record_graph_lock_);
  if (record_graph_ && record_graph_->running()) {
    record_graph_->RecordFrame(input_header, sample, &run_start, frame_header, data);
  }
}

}  // namespace vidane::runtime
