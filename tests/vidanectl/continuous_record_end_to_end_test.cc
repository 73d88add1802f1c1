// Continuous recordings (capture modes 1 and 2) through the real server: vidanectl record
// --seconds and the client library's typed calls, with the files read by ffprobe and our reader.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "avi/reader.h"
#include "avi_test_util.h"
#include "server_fixture.h"
#include "vidane/client.h"
#include "vidane/controller.h"
#include "vidane/protocol.h"

namespace vidane::e2e {
namespace {

namespace p = ::vidane::protocol;
using avi::testing::ProbeEndSeconds;
using avi::testing::ProbeStream;
using libvidane::Client;
using libvidane::ClientWindow;
using libvidane::Controller;

constexpr auto kMessageWait = std::chrono::seconds(10);
constexpr char kDefaultCamera[] = "Vidane Simulated Camera";
constexpr char kCordlessMicrophone[] = "Simulated Cordless Microphone";

// One client with a camera, a preview window (the recording window of its recordings) and a
// notification window (where 1559 and 1560 go).
struct Viewer {
  std::unique_ptr<Client> client;
  std::unique_ptr<ClientWindow> preview, notify;
  std::unique_ptr<Controller> camera;

  static std::unique_ptr<Viewer> Open() {
    auto v = std::make_unique<Viewer>();
    auto client = Client::Connect();
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
    if (!client.ok()) return nullptr;
    v->client = std::move(client.value());
    v->camera = std::make_unique<Controller>(*v->client->ctrl());
    v->preview = std::move(v->client->CreateWindow().value());
    v->notify = std::move(v->client->CreateWindow().value());
    EXPECT_TRUE(v->camera->RegisterNotifyWindow(v->notify->handle()).ok());
    EXPECT_TRUE(v->camera->OpenCamera().ok());
    libvidane::PreviewPlace place;
    place.window = v->preview->handle();
    place.right = 160;
    place.bottom = 120;
    EXPECT_TRUE(v->camera->AttachPreview(place).ok());
    return v;
  }

  Status Start(const std::string& path, std::int32_t mode, std::int32_t interval = 100) {
    p::CaptureRequest request;
    std::strncpy(request.file_path, path.c_str(), sizeof request.file_path - 1);
    request.frame_interval_ms = interval;
    request.mode = mode;
    return camera->StartCapture(request);
  }
  // Whether `message` with `lparam` comes (others of the same number before it are passed over).
  bool Got(ClientWindow& window, std::uint32_t message, std::int64_t lparam = 0) {
    const auto deadline = std::chrono::steady_clock::now() + kMessageWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = window.WaitMessage(message, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               deadline - std::chrono::steady_clock::now()));
      if (!m) return false;
      if (m->lparam == lparam) return true;
    }
    return false;
  }
};

class ContinuousRecordEndToEndTest : public EndToEndTest {
 protected:
  // Waits until the file at `path` holds more than `bytes` and its size has then held for a second
  // and a half (the multiplexer may still write what it held back; a loaded machine takes a
  // while); false when that has not happened within 30 seconds.
  static bool WaitUntilTheFileStopsGrowing(const std::string& path, std::uintmax_t bytes) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    auto steady_since = std::chrono::steady_clock::now();
    const auto deadline = steady_since + std::chrono::seconds(30);
    while (size <= bytes ||
           std::chrono::steady_clock::now() - steady_since < std::chrono::milliseconds(1500)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (const auto now = fs::file_size(path, ec); now != size) {
        size = now;
        steady_since = std::chrono::steady_clock::now();
      }
    }
    return true;
  }
  // Stops a recording whose file took no more frames: the stop still calls the file usable.
  static void StopWhileRecording(Viewer& viewer) {
    ASSERT_TRUE(viewer.camera->StopCapture().ok());
    EXPECT_TRUE(viewer.Got(*viewer.preview, p::targeted::kRecordingFinished,
                           p::targeted::kRecordingUsable));
    EXPECT_TRUE(viewer.Got(*viewer.notify, p::notify::kRecordingEnded));
  }
  // The file's index is whole, it holds `fewest` to `most` frames, and ffprobe reads every one
  // with data (a frame period the camera left empty, as a loaded machine may, is an empty chunk,
  // which ffprobe may pass over).
  static void ExpectFramesReadWhole(const std::string& path, std::size_t fewest, std::size_t most) {
    auto reader = avi::AviReader::Open(path);
    ASSERT_TRUE(reader.ok());
    EXPECT_FALSE(reader.value().index_rebuilt());
    const auto& chunks = reader.value().streams()[0].chunks;
    EXPECT_GE(chunks.size(), fewest);
    EXPECT_LE(chunks.size(), most);
    ExpectProbeReadsEveryFrameWithData(path, chunks);
  }
  // ffprobe reads at least the video chunks with data and at most all of them.
  static void ExpectProbeReadsEveryFrameWithData(const std::string& path,
                                                 const std::vector<avi::ChunkEntry>& chunks) {
    const auto with_data = static_cast<double>(
        std::count_if(chunks.begin(), chunks.end(), [](const auto& c) { return c.size > 0; }));
    const double read = Number(ProbeStream(path, "v:0")["nb_read_packets"]);
    std::string sizes;
    for (const auto& c : chunks) sizes += " " + std::to_string(c.size);
    EXPECT_GE(read, with_data) << "chunk sizes:" << sizes;
    EXPECT_LE(read, static_cast<double>(chunks.size())) << "chunk sizes:" << sizes;
  }
  int Ctl(std::vector<std::string> args) {
    std::vector<std::string> argv{ctl_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv);
  }
  // vidanectl record with these arguments; its exit status (and its output lines when asked).
  int Record(const std::string& path, std::vector<std::string> args,
             std::vector<std::string>* lines = nullptr) {
    std::vector<std::string> argv{ctl_, "record", path};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(std::move(argv));
    child.CloseInput();
    for (std::string line = child.ReadLine(); line != "<eof>" && line != "<timeout>";
         line = child.ReadLine()) {
      if (lines) lines->push_back(line);
    }
    return child.Wait();
  }
  static double Number(const std::string& s) { return std::strtod(s.c_str(), nullptr); }
  // "a/b" as a number.
  static double Fraction(const std::string& s) {
    const auto slash = s.find('/');
    if (slash == std::string::npos) return Number(s);
    return Number(s.substr(0, slash)) / Number(s.substr(slash + 1));
  }
};

// Mode 1 records at the client's interval, mode 2 at the camera's own rate (15 frames a second).
TEST_F(ContinuousRecordEndToEndTest, FrameRateOfTheIntervalOrOfTheCamera) {
  ASSERT_EQ(Ctl({"sim", "add", "Fifteen", "formats=320x240:MJPG@15", "rgb24=listed"}), 0);
  ASSERT_EQ(Ctl({"sim", "remove", kDefaultCamera}), 0);
  struct Case {
    std::vector<std::string> args;
    double rate;          // frames a second, as ffprobe reads it
    std::uint32_t scale;  // 100-ns units per frame
  } cases[] = {
      {{"--interval", "100", "--codec", "mjpg"}, 10, 1'000'000},
      {{"--native", "--codec", "mjpg"}, 15, 666'666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string path = home_ + "/rate.avi";
    std::vector<std::string> args{"--seconds", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> lines;
    ASSERT_EQ(Record(path, args, &lines), 0);
    auto probe = ProbeStream(path, "v:0");
    EXPECT_NEAR(Fraction(probe["r_frame_rate"]), c.rate, 0.001) << probe["r_frame_rate"];
    EXPECT_EQ(probe["width"], "320");
    auto reader = avi::AviReader::Open(path);
    ASSERT_TRUE(reader.ok());
    const avi::StreamInfo& video = reader.value().streams()[0];
    EXPECT_EQ(video.header.scale, c.scale);
    EXPECT_EQ(video.header.rate, 10'000'000u);
    // About three seconds of frames (the start and stop take their moments).
    const double seconds = static_cast<double>(video.chunks.size()) * c.scale / 1e7;
    EXPECT_GT(seconds, 2.5);
    EXPECT_LT(seconds, 4.0);
    ExpectProbeReadsEveryFrameWithData(path, video.chunks);
    // Progress once a second (piped: plain lines), frames and bytes only growing and never past
    // what the file ends with.
    std::int64_t progress = 0, last_second = 0;
    std::uint64_t last_frames = 0, last_bytes = 0;
    for (const std::string& line : lines) {
      long long second = 0;
      unsigned long long frames = 0, bytes = 0;
      if (std::sscanf(line.c_str(), "recording: %lld s, %llu frames, %llu bytes", &second, &frames,
                      &bytes) != 3) {
        continue;
      }
      ++progress;
      EXPECT_EQ(second, last_second + 1) << line;
      EXPECT_GE(frames, last_frames) << line;
      EXPECT_GE(bytes, last_bytes) << line;
      last_second = second;
      last_frames = frames;
      last_bytes = bytes;
    }
    EXPECT_GE(progress, 1);
    EXPECT_LE(last_frames, video.chunks.size());
    EXPECT_GT(last_bytes, 0u);
  }
}

TEST_F(ContinuousRecordEndToEndTest, NotificationsOwnerAndWhatIsRefusedMeanwhile) {
  auto owner = Viewer::Open();
  auto other = Viewer::Open();
  ASSERT_TRUE(owner && other);
  const std::string path = home_ + "/owned.avi";
  ASSERT_TRUE(owner->Start(path, p::capture_mode::kRecordingAtInterval).ok());
  EXPECT_TRUE(owner->Got(*owner->notify, p::notify::kRecordingStarted));
  EXPECT_TRUE(other->Got(*other->notify, p::notify::kRecordingStarted));

  // A second start, stills and another client's frame-by-frame capture: error 10.
  // (A failed call's error carries the client's error code.)
  Status s = owner->Start(home_ + "/second.avi", p::capture_mode::kRecordingAtCameraRate);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, p::error::kBusy);
  s = other->camera->SaveStill(home_ + "/still.bmp");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, p::error::kBusy);
  ASSERT_TRUE(other->Start(home_ + "/frames.avi", p::capture_mode::kFrameByFrame).ok());
  s = other->camera->CaptureFrame();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, p::error::kBusy);
  EXPECT_TRUE(other->camera->StopCapture().ok());
  // A stop by a client the recording does not report to leaves it running.
  EXPECT_FALSE(other->Start(home_ + "/mine.avi", p::capture_mode::kRecordingAtInterval).ok());
  EXPECT_TRUE(other->camera->StopCapture().ok());
  EXPECT_EQ(owner->camera->CaptureState().value().running, 1);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  EXPECT_TRUE(owner->camera->StopCapture().ok());
  EXPECT_TRUE(
      owner->Got(*owner->preview, p::targeted::kRecordingFinished, p::targeted::kRecordingUsable));
  EXPECT_TRUE(owner->Got(*owner->notify, p::notify::kRecordingEnded));
  EXPECT_TRUE(other->Got(*other->notify, p::notify::kRecordingEnded));
  auto probe = ProbeStream(path, "v:0");
  EXPECT_EQ(probe["r_frame_rate"], "10/1");
  EXPECT_GE(Number(probe["nb_read_packets"]), 8);
  EXPECT_FALSE(fs::exists(home_ + "/second.avi"));
}

TEST_F(ContinuousRecordEndToEndTest, SoundStaysInStepWithTheVideo) {
  const std::string path = home_ + "/sound.avi";
  ASSERT_EQ(Record(path, {"--seconds", "10", "--native", "--audio", "--codec", "mjpg"}), 0);
  auto sound = ProbeStream(path, "a:0");
  EXPECT_EQ(sound["codec_name"], "pcm_s16le");
  EXPECT_EQ(sound["sample_rate"], "44100");
  EXPECT_EQ(sound["channels"], "2");
  const double video_end = ProbeEndSeconds(path, "v:0");
  const double sound_end = ProbeEndSeconds(path, "a:0");
  // The client waits 10 s from the start's answer; on a loaded machine the file holds seconds
  // less (8.1 s seen), so the floor is well below that. The step between the two is the point.
  EXPECT_GT(sound_end, 6.0);
  EXPECT_NEAR(video_end, sound_end, 0.1);
}

TEST_F(ContinuousRecordEndToEndTest, CordlessCameraWithoutItsMicrophoneRecordsNothing) {
  ASSERT_EQ(Ctl({"sim", "audio", "remove", kCordlessMicrophone}), 0);
  ASSERT_EQ(Ctl({"sim", "add", "Cordless Cam", "pid=0x0C0E"}), 0);
  ASSERT_EQ(Ctl({"sim", "remove", kDefaultCamera}), 0);
  auto viewer = Viewer::Open();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->camera->SetAudioFormat(2, 44100, 16).ok());
  const std::string path = home_ + "/cordless.avi";
  p::CaptureRequest request;
  std::strncpy(request.file_path, path.c_str(), sizeof request.file_path - 1);
  request.frame_interval_ms = 100;
  request.mode = p::capture_mode::kRecordingAtInterval;
  request.record_audio = 1;
  Status s = viewer->camera->StartCapture(request);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, p::error::kNoAudioInput);
  EXPECT_FALSE(fs::exists(path));
  // Without sound the same camera records.
  request.record_audio = 0;
  EXPECT_TRUE(viewer->camera->StartCapture(request).ok());
  EXPECT_TRUE(viewer->camera->StopCapture().ok());
  EXPECT_TRUE(fs::exists(path));
}

// A cordless camera's sound goes to the recording while it runs: the monitor's path steps out of
// the camera's graph, and comes back as the clients left it once the recording stops.
TEST_F(ContinuousRecordEndToEndTest, TheCordlessMonitorStepsAsideForARecordingWithSound) {
  ASSERT_EQ(Ctl({"sim", "add", "Cordless Cam", "pid=0x0C0E"}), 0);
  ASSERT_EQ(Ctl({"sim", "remove", kDefaultCamera}), 0);
  auto viewer = Viewer::Open();
  ASSERT_TRUE(viewer);
  vidane::IVidaneCtrl& ctrl = *viewer->client->ctrl();
  auto monitor_on = [&ctrl]() {
    std::int32_t on = -1;
    EXPECT_EQ(ctrl.Query(p::query::kAudioMonitor, p::audio_monitor::kState, 0, nullptr, 0,
                         reinterpret_cast<std::uint8_t*>(&on), sizeof on),
              S_OK);
    return on;
  };
  ASSERT_EQ(
      ctrl.SendCommand(p::command::kAudioMonitor, p::audio_monitor::kOn, 0, nullptr, 0, nullptr, 0),
      S_OK);
  ASSERT_EQ(monitor_on(), 1);

  ASSERT_TRUE(viewer->camera->SetAudioFormat(2, 44100, 16).ok());
  const std::string path = home_ + "/cordless-sound.avi";
  p::CaptureRequest request;
  std::strncpy(request.file_path, path.c_str(), sizeof request.file_path - 1);
  request.frame_interval_ms = 100;
  request.mode = p::capture_mode::kRecordingAtInterval;
  request.record_audio = 1;
  ASSERT_TRUE(viewer->camera->StartCapture(request).ok());
  EXPECT_EQ(monitor_on(), 0);  // the path is out while the recording has the sound
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(viewer->camera->StopCapture().ok());
  EXPECT_EQ(monitor_on(), 1);  // back as the client left it
  EXPECT_EQ(ProbeStream(path, "a:0")["codec_name"], "pcm_s16le");
}

TEST_F(ContinuousRecordEndToEndTest, SuspendEndsTheRecordingAndResumeSaysSo) {
  auto viewer = Viewer::Open();
  ASSERT_TRUE(viewer);
  const std::string path = home_ + "/suspended.avi";
  ASSERT_TRUE(viewer->Start(path, p::capture_mode::kRecordingAtCameraRate).ok());
  ASSERT_TRUE(viewer->Got(*viewer->notify, p::notify::kRecordingStarted));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(Ctl({"sim", "power", "suspend"}), 0);
  ASSERT_EQ(Ctl({"sim", "power", "resume"}), 0);
  EXPECT_TRUE(viewer->Got(*viewer->preview, p::targeted::kRecordingFinished,
                          p::targeted::kRecordingSuspended));
  EXPECT_TRUE(viewer->Got(*viewer->notify, p::notify::kRecordingEnded));
  auto probe = ProbeStream(path, "v:0");
  EXPECT_GE(Number(probe["nb_read_packets"]), 10);
  auto reader = avi::AviReader::Open(path);
  ASSERT_TRUE(reader.ok());
  EXPECT_FALSE(reader.value().index_rebuilt());
}

// On a nearly full disk the frames stop reaching the file while the recording runs on, without a
// word to anyone; the stop closes a file with the frames written until then. The disk fake's
// free space shrinks as the file grows: the check at the 22nd frame finds too little.
TEST_F(ContinuousRecordEndToEndTest, ANearlyFullDiskStopsTheFramesSilently) {
  ScopedEnvironment fake("VIDANE_DISK_FAKE", "free=" + std::to_string(8'000'000 + 2'000'000));
  auto viewer = Viewer::Open();
  ASSERT_TRUE(viewer);
  const std::string path = home_ + "/full.avi";
  ASSERT_TRUE(viewer->Start(path, p::capture_mode::kRecordingAtInterval).ok());
  ASSERT_TRUE(viewer->Got(*viewer->notify, p::notify::kRecordingStarted));
  // At 10 frames a second the disk check after 21 frames finds the disk full (the file then holds
  // more than the 2,000,000 bytes above the limit).
  ASSERT_TRUE(WaitUntilTheFileStopsGrowing(path, 2'000'000)) << "the file never stopped growing";
  // Silently: the recording still runs and nobody was told it ended.
  EXPECT_EQ(viewer->camera->CaptureState().value().running, 1);
  EXPECT_FALSE(
      viewer->notify->WaitMessage(p::notify::kRecordingEnded, std::chrono::milliseconds(0)));

  ASSERT_NO_FATAL_FAILURE(StopWhileRecording(*viewer));
  // The frames up to the check that found the disk full.
  ExpectFramesReadWhole(path, 1, 21);
}

// With the RIFF size lowered, three seconds of uncompressed frames go on in OpenDML extension
// RIFFs, and ffprobe reads every frame of them.
TEST_F(ContinuousRecordEndToEndTest, ARecordingCrossingTheOpenDmlSizeIsReadWhole) {
  ScopedEnvironment fake("VIDANE_DISK_FAKE", "opendml-bytes=1000000");
  const std::string path = home_ + "/opendml.avi";
  ASSERT_EQ(Record(path, {"--seconds", "3"}), 0);
  auto reader = avi::AviReader::Open(path);
  ASSERT_TRUE(reader.ok());
  EXPECT_GE(reader.value().segments().size(), 3u);
  EXPECT_FALSE(reader.value().index_rebuilt());
  EXPECT_GE(reader.value().streams()[0].chunks.size(), 20u);
  ExpectProbeReadsEveryFrameWithData(path, reader.value().streams()[0].chunks);
}

// A file size limit on the server (inherited from the client that starts it) makes a write fail
// part way through a frame: the file takes nothing more while the recording runs on silently,
// and the stop closes a file that both readers read whole, without the broken frame.
TEST_F(ContinuousRecordEndToEndTest, AFailedWriteEndsTheFileButNotTheRecording) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limited = old;
  limited.rlim_cur = 2'000'000;  // room for eight frames of 230,400 bytes after the headers
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto viewer = Viewer::Open();
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(viewer);
  const std::string path = home_ + "/limited.avi";
  ASSERT_TRUE(viewer->Start(path, p::capture_mode::kRecordingAtInterval).ok());
  ASSERT_TRUE(viewer->Got(*viewer->notify, p::notify::kRecordingStarted));
  // Five frames make the file larger than a million bytes; the eighth or ninth hits the limit.
  ASSERT_TRUE(WaitUntilTheFileStopsGrowing(path, 1'000'000)) << "the file never stopped growing";
  EXPECT_EQ(viewer->camera->CaptureState().value().running, 1);
  EXPECT_FALSE(
      viewer->notify->WaitMessage(p::notify::kRecordingEnded, std::chrono::milliseconds(0)));

  ASSERT_NO_FATAL_FAILURE(StopWhileRecording(*viewer));
  EXPECT_LT(fs::file_size(path), 2'000'000u);
  ExpectFramesReadWhole(path, 5, 8);
}

// A client that owned the recording and was killed: the server lets the client go, which stops
// its recording, tells the other clients (1560) and closes a file that ffprobe reads whole.
TEST_F(ContinuousRecordEndToEndTest, AKilledOwnerEndsTheRecordingForTheOthers) {
  auto other = Viewer::Open();
  ASSERT_TRUE(other);
  const std::string path = home_ + "/orphan.avi";
  Child owner({ctl_, "record", path, "--seconds", "60"});
  owner.CloseInput();
  ASSERT_TRUE(other->Got(*other->notify, p::notify::kRecordingStarted));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  owner.Kill();
  owner.Wait();
  EXPECT_TRUE(other->Got(*other->notify, p::notify::kRecordingEnded));
  EXPECT_EQ(other->camera->CaptureState().value().running, 0);
  auto reader = avi::AviReader::Open(path);
  ASSERT_TRUE(reader.ok());
  EXPECT_FALSE(reader.value().index_rebuilt());
  EXPECT_GE(reader.value().streams()[0].chunks.size(), 10u);
  ExpectProbeReadsEveryFrameWithData(path, reader.value().streams()[0].chunks);
}

// The server killed in the middle of a recording leaves a file both readers read: its headers
// are at most a second behind its data.
TEST_F(ContinuousRecordEndToEndTest, AKilledServerLeavesAReadableFile) {
  auto viewer = Viewer::Open();
  ASSERT_TRUE(viewer);
  const std::string path = home_ + "/killed.avi";
  ASSERT_TRUE(viewer->Start(path, p::capture_mode::kRecordingAtInterval).ok());
  ASSERT_TRUE(viewer->Got(*viewer->notify, p::notify::kRecordingStarted));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  KillServer();
  viewer.reset();

  auto reader = avi::AviReader::Open(path);
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  const std::size_t chunks = reader.value().streams()[0].chunks.size();
  EXPECT_GE(chunks, 10u);
  auto probe = ProbeStream(path, "v:0");
  ASSERT_FALSE(probe["nb_read_packets"].empty());
  // ffprobe goes by the headers, which may be up to a second (ten frames) behind.
  EXPECT_GE(Number(probe["nb_read_packets"]), static_cast<double>(chunks) - 12);
  EXPECT_LE(Number(probe["nb_read_packets"]), static_cast<double>(chunks));
}

}  // namespace
}  // namespace vidane::e2e
