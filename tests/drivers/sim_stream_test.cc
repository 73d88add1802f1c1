// Simulated devices in running graphs: frames and their time stamps, the scene in each format,
// still triggers, and the audio tone.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <thread>

#include "drivers/scene.h"
#include "drivers/sim_audio_renderer.h"
#include "drivers/sim_audio_source.h"
#include "drivers/sim_camera_filter.h"
#include "dshow/filter_graph.h"
#include "dshow/media_guids.h"
#include "dshow/pin_utils.h"
#include "frame_sink.h"

namespace vidane::drivers {
namespace {

using com::ComPtr;
using std::chrono::milliseconds;
using testing::FrameSink;

// Used where frames have to arrive. A wait that is expected to run out gets its own short limit
// instead, as in the absent-camera test.
constexpr milliseconds kPatience{10000};

// Renders the picture a frame should hold, as a 24-bit DIB: 160x120 gives rows of 480 bytes and
// 57,600 bytes in all. A new renderer for each call means the result can't depend on frames drawn
// before.
std::vector<std::uint8_t> Scene(SimScene scene, std::int64_t frame, int width, int height) {
  std::vector<std::uint8_t> rgb(dshow::DibStride(width, 24) * static_cast<std::size_t>(height));
  SceneRenderer renderer;
  EXPECT_TRUE(renderer.Render(scene, frame, width, height, rgb));
  return rgb;
}

// Averages the absolute byte differences: {10, 20} against {13, 19} gives (3 + 1) / 2 = 2. Sizes
// that differ, or empty input, give a huge value, so a "less than" check fails instead of reading
// past the end or dividing by zero.
double MeanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

// A graph of one camera and up to two sinks.
class CameraGraph {
 public:
  // The test keeps its own share of the device, so it can change the configuration while the
  // filter is streaming.
  explicit CameraGraph(SimCameraConfig config) {
    device_ = std::make_shared<SimCameraDevice>(std::move(config));
    filter_ = SimCameraFilter::Create(device_, &camera_);
    EXPECT_EQ(graph_->AddFilter(filter_.Get(), "Camera"), com::S_OK);
  }
  // Stops the graph before the members are released, also when a failed ASSERT has left the test
  // early with the camera still running.
  ~CameraGraph() { Control()->Stop(); }

  // Adds a sink and connects it to the pin with the given role. The returned pointer owns nothing:
  // the local reference ends on return and the graph's reference keeps the sink alive, so it must
  // not outlive this object. The accept function decides which of the camera's formats the
  // connection can settle on.
  FrameSink* Attach(SimPinRole role, FrameSink::Accept accept) {
    FrameSink* sink = nullptr;
    auto filter = FrameSink::Create(std::move(accept), &sink);
    EXPECT_EQ(graph_->AddFilter(filter.Get(), ""), com::S_OK);
    EXPECT_EQ(graph_->Connect(camera_->PinWithRole(role), sink->In()), com::S_OK);
    return sink;
  }
  ComPtr<dshow::IMediaControl> Control() { return graph_.As<dshow::IMediaControl>(); }
  SimCameraFilter* camera() { return camera_; }
  SimCameraDevice& device() { return *device_; }

 private:
  ComPtr<dshow::IGraphBuilder> graph_ = dshow::FilterGraph::Create();
  std::shared_ptr<SimCameraDevice> device_;
  ComPtr<dshow::IBaseFilter> filter_;
  // Set by Create and not counted; it stays valid because filter_ holds the same object.
  SimCameraFilter* camera_ = nullptr;
};

// Builds the configuration from option text in the form the add command takes. The checks are
// EXPECT because ASSERT can't be used in a function that returns a value.
SimCameraConfig Config(const char* formats, const char* pins = "capture,preview,still",
                       const char* scene = "moving") {
  SimCameraConfig config = DefaultCamera("Stream Cam");
  EXPECT_TRUE(ApplyCameraOption(&config, std::string("formats=") + formats).ok());
  EXPECT_TRUE(ApplyCameraOption(&config, std::string("pins=") + pins).ok());
  EXPECT_TRUE(ApplyCameraOption(&config, std::string("scene=") + scene).ok());
  return config;
}

TEST(SimStreamTest, CaptureFramesComeAtTheFrameIntervalWithTheMovingScene) {
  CameraGraph g(Config("160x120:RGB24@60"));
  FrameSink* sink = g.Attach(SimPinRole::kCapture, testing::AcceptRgb24());
  ASSERT_EQ(g.Control()->Run(), com::S_OK);
  ASSERT_TRUE(sink->WaitForFrames(6, kPatience));
  ASSERT_EQ(g.Control()->Stop(), com::S_OK);

  // The division drops the remainder: 10,000,000 units of 100 ns over 60 give 166,666. Slot 3
  // therefore starts at 499,998, and dividing that by the interval gives 3 again, which is the
  // media_start checked below.
  const dshow::ReferenceTime interval = dshow::kUnitsPerSecond / 60;
  // Read after Stop, so the whole recording is checked, not just the six frames waited for.
  const auto frames = sink->Frames();
  int exact_steps = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    // Stamped on the frame grid of the stream time, one interval long, numbered by slot.
    EXPECT_EQ(f.start % interval, 0) << i;
    EXPECT_EQ(f.stop - f.start, interval) << i;
    EXPECT_EQ(f.media_start, f.start / interval) << i;
    EXPECT_EQ(f.data, Scene(SimScene::kMoving, f.media_start, 160, 120)) << i;
    // The first frame has no predecessor to compare with, and it has to be marked as a
    // discontinuity.
    if (i == 0) {
      EXPECT_TRUE(f.discontinuity);
      continue;
    }
    EXPECT_GT(f.start, frames[i - 1].start) << i;
    // A late stream skips slots and says so.
    const bool skipped = f.start - frames[i - 1].start != interval;
    // Checked in one direction only: a gap must be flagged, while a flag without a gap is not
    // reported here.
    if (skipped) {
      EXPECT_TRUE(f.discontinuity) << i;
    }
    if (!skipped) ++exact_steps;
    EXPECT_NE(f.data, frames[i - 1].data) << "the scene moved between frames " << i;
  }
  // Without this a stream that skipped a slot before each frame would pass.
  EXPECT_GT(exact_steps, 0);
}

TEST(SimStreamTest, StillSceneDoesNotMove) {
  CameraGraph g(Config("176x144:RGB24", "preview", "still"));
  FrameSink* sink = g.Attach(SimPinRole::kPreview, testing::AcceptRgb24());
  ASSERT_EQ(g.Control()->Run(), com::S_OK);
  ASSERT_TRUE(sink->WaitForFrames(3, kPatience));
  g.Control()->Stop();
  const auto frames = sink->Frames();
  // The expected picture is that of frame 0 whatever the slot number of the frame.
  for (const auto& f : frames) EXPECT_EQ(f.data, Scene(SimScene::kStill, 0, 176, 144));
}

TEST(SimStreamTest, FlashSceneIsBlackAndWhiteInTurn) {
  CameraGraph g(Config("160x120:RGB24", "preview", "flash"));
  FrameSink* sink = g.Attach(SimPinRole::kPreview, testing::AcceptRgb24());
  ASSERT_EQ(g.Control()->Run(), com::S_OK);
  ASSERT_TRUE(sink->WaitForFrames(3, kPatience));
  g.Control()->Stop();
  for (const auto& f : sink->Frames()) {
    // The colour follows the slot number, not the position in the recording, because slots can be
    // skipped: slots 0, 1 and 3 are black, white and white.
    const std::vector<std::uint8_t> expected(f.data.size(), f.media_start % 2 == 0 ? 0 : 255);
    EXPECT_EQ(f.data, expected) << f.media_start;
  }
}

TEST(SimStreamTest, MjpgFramesDecodeToTheScene) {
  // RGB24 comes first in the list, but the sink accepts only MJPG, so the connection has to get
  // past the first format.
  CameraGraph g(Config("320x240:RGB24,320x240:MJPG"));
  FrameSink* sink =
      g.Attach(SimPinRole::kCapture, testing::AcceptSubtype(dshow::MEDIASUBTYPE_MJPG));
  ASSERT_EQ(g.Control()->Run(), com::S_OK);
  ASSERT_TRUE(sink->WaitForFrames(2, kPatience));
  g.Control()->Stop();

  tjhandle decoder = tjInitDecompress();
  ASSERT_NE(decoder, nullptr);
  for (const auto& f : sink->Frames()) {
    ASSERT_GE(f.data.size(), 4u);
    EXPECT_EQ(f.data[0], 0xFF);
    EXPECT_EQ(f.data[1], 0xD8);  // start of image
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    ASSERT_EQ(tjDecompressHeader3(decoder, f.data.data(), f.data.size(), &width, &height,
                                  &subsampling, &colorspace),
              0);
    ASSERT_EQ(width, 320);
    ASSERT_EQ(height, 240);
    std::vector<std::uint8_t> rgb(dshow::DibStride(320, 24) * 240);
    // Blue-green-red order and bottom-up rows match the layout that Scene() returns. With other
    // flags the comparison would be between mirrored or recoloured pictures.
    ASSERT_EQ(
        tjDecompress2(decoder, f.data.data(), f.data.size(), rgb.data(), 320,
                      static_cast<int>(dshow::DibStride(320, 24)), 240, TJPF_BGR, TJFLAG_BOTTOMUP),
        0);
    const auto expected = Scene(SimScene::kMoving, f.media_start, 320, 240);
    // JPEG is lossy, so the bytes can't be equal; the limit is an average of 4 levels out of 255.
    EXPECT_LT(MeanDifference(rgb, expected), 4.0);
    // The square's middle is white in the decoded picture too.
    const SceneMarker m = MarkerOf(SimScene::kMoving, f.media_start, 320, 240);
    // The marker counts rows from the top, the buffer from the bottom. A middle at y = 100 lies in
    // row 240 - 1 - 100 = 139.
    const std::size_t row = 240 - 1 - (m.top + m.size / 2);
    const std::uint8_t* px =
        rgb.data() + row * dshow::DibStride(320, 24) + 3 * (m.left + m.size / 2);
    // Here 240 is a brightness, not the height: the three channels must sum to more than 720 of at
    // most 765.
    EXPECT_GT(px[0] + px[1] + px[2], 3 * 240);
  }
  tjDestroy(decoder);
}

TEST(SimStreamTest, Yuy2FramesCarryTheSceneInLuma) {
  CameraGraph g(Config("320x240:YUY2"));
  FrameSink* sink =
      g.Attach(SimPinRole::kCapture, testing::AcceptSubtype(dshow::MEDIASUBTYPE_YUY2));
  ASSERT_EQ(g.Control()->Run(), com::S_OK);
  ASSERT_TRUE(sink->WaitForFrames(1, kPatience));
  g.Control()->Stop();
  const auto f = sink->Frames()[0];
  ASSERT_EQ(f.data.size(), 320u * 240 * 2);
  const SceneMarker m = MarkerOf(SimScene::kMoving, f.media_start, 320, 240);
  // YUY2 stores Y0 U Y1 V, so the luma bytes are the even ones, and its rows run from the top with
  // no flip. Pixel (3, 1) is at (320 + 3) * 2 = 646.
  auto luma = [&](int x, int y) { return f.data[(static_cast<std::size_t>(y) * 320 + x) * 2]; };
  EXPECT_EQ(luma(m.left + m.size / 2, m.top + m.size / 2), 235);  // white in studio range
  EXPECT_LT(luma(0, 0), 100);                                     // the dark corner
}

TEST(SimStreamTest, SetFormatOnAConnectedPinReconnectsOrRefuses) {
  CameraGraph g(Config("160x120:RGB24,320x240:RGB24,320x240:MJPG"));
  FrameSink* sink = g.Attach(SimPinRole::kCapture, testing::AcceptRgb24());
  auto pin = ComPtr<dshow::IPin>(g.camera()->PinWithRole(SimPinRole::kCapture));
  auto config = pin.As<dshow::IAMStreamConfig>();

  dshow::MediaType type;
  // Index 1 is the second entry of the formats list, 320x240 RGB24. The temporary buffer only
  // takes the capabilities, which are not looked at, and it lives until the call is over.
  ASSERT_EQ(config->GetStreamCaps(1, &type, std::vector<std::uint8_t>(128).data()), com::S_OK);
  // The pin is connected and the graph stopped, so the new format must reach the existing
  // connection; the peer is checked below to be still there.
  ASSERT_EQ(config->SetFormat(&type), com::S_OK);
  dshow::MediaType connected;
  ASSERT_EQ(pin->ConnectionMediaType(&connected), com::S_OK);
  EXPECT_EQ(connected.VideoInfo()->bmiHeader.biWidth, 320);
  ASSERT_NE(dshow::PeerOf(pin.Get()), nullptr);

  // The sink takes no MJPG: refused, and the connection stays as it was.
  ASSERT_EQ(config->GetStreamCaps(2, &type, std::vector<std::uint8_t>(128).data()), com::S_OK);
  EXPECT_EQ(config->SetFormat(&type), com::VFW_E_INVALIDMEDIATYPE);
  ASSERT_EQ(pin->ConnectionMediaType(&connected), com::S_OK);
  EXPECT_EQ(connected.subtype, dshow::MEDIASUBTYPE_RGB24);

  ASSERT_EQ(g.Control()->Run(), com::S_OK);
  ASSERT_TRUE(sink->WaitForFrames(1, kPatience));
  EXPECT_EQ(sink->Frames()[0].data.size(), dshow::DibStride(320, 24) * 240u);
  // This is the format already in use, so the refusal comes from the running state and not from
  // the type.
  EXPECT_EQ(config->SetFormat(&connected), com::VFW_E_NOT_STOPPED);
}

TEST(SimStreamTest, StillPinDeliversOneFramePerTrigger) {
  CameraGraph g(Config("160x120:RGB24,320x240:RGB24", "capture,still"));
  FrameSink* video = g.Attach(SimPinRole::kCapture, testing::AcceptRgb24());
  FrameSink* stills = g.Attach(SimPinRole::kStill, testing::AcceptRgb24());
  auto control = ComPtr<dshow::IBaseFilter>(static_cast<dshow::IBaseFilter*>(g.camera()))
                     .As<dshow::IAMVideoControl>();
  dshow::IPin* still = g.camera()->PinWithRole(SimPinRole::kStill);
  dshow::IPin* capture = g.camera()->PinWithRole(SimPinRole::kCapture);

  std::int32_t flags = 0;
  ASSERT_EQ(control->GetCaps(still, &flags), com::S_OK);
  // The literal 12 used below is these two flags together, 4 | 8.
  EXPECT_EQ(flags, dshow::VideoControlFlag_ExternalTriggerEnable | dshow::VideoControlFlag_Trigger);
  ASSERT_EQ(control->GetCaps(capture, &flags), com::S_OK);
  EXPECT_EQ(flags, 0);
  // The capture pin reports no capabilities, so asking it for a trigger is an invalid argument, as
  // is a null pin.
  EXPECT_EQ(control->SetMode(capture, dshow::VideoControlFlag_Trigger), com::E_INVALIDARG);
  EXPECT_EQ(control->GetCaps(nullptr, &flags), com::E_INVALIDARG);

  // A trigger before the camera runs takes no picture.
  ASSERT_EQ(control->SetMode(still, 12), com::S_OK);
  // Clears the mode again, so the graph does not start with a trigger still set.
  ASSERT_EQ(control->SetMode(still, 0), com::S_OK);
  ASSERT_EQ(g.Control()->Run(), com::S_OK);
  // Three video frames show that the camera is running and give a stray still time to turn up
  // before the count is checked.
  ASSERT_TRUE(video->WaitForFrames(3, kPatience));
  EXPECT_EQ(stills->Count(), 0u);

  // WaitForFrames takes the total since the start, so n grows with each trigger. The mode goes
  // back to 0 at the end of a round, which makes the next 12 a new trigger.
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(control->SetMode(still, 12), com::S_OK);
    std::int32_t mode = 0;
    ASSERT_EQ(control->GetMode(still, &mode), com::S_OK);
    EXPECT_EQ(mode, 12);
    ASSERT_TRUE(stills->WaitForFrames(n, kPatience));
    ASSERT_EQ(control->SetMode(still, 0), com::S_OK);
  }
  // Video keeps flowing; no extra stills arrive without a trigger.
  const std::size_t seen = video->Count();
  ASSERT_TRUE(video->WaitForFrames(seen + 3, kPatience));
  EXPECT_EQ(stills->Count(), 3u);
  // The formats list starts with 160x120, yet the stills measure 960 * 240 = 230,400 bytes, the
  // size of 320x240.
  for (const auto& f : stills->Frames()) {
    EXPECT_EQ(f.data.size(), dshow::DibStride(320, 24) * 240u);  // the still pin's own format
  }
}

TEST(SimStreamTest, AbsentCameraDeliversNothing) {
  CameraGraph g(Config("160x120:RGB24"));
  FrameSink* sink = g.Attach(SimPinRole::kCapture, testing::AcceptRgb24());
  // Works on a copy; the change takes effect only through SetConfig.
  SimCameraConfig config = g.device().Config();
  config.present = false;
  g.device().SetConfig(config);
  ASSERT_EQ(g.Control()->Run(), com::S_OK);
  // Passes by running out of time, hence the short limit.
  EXPECT_FALSE(sink->WaitForFrames(1, milliseconds(150)));
  config.present = true;
  g.device().SetConfig(config);
  // The graph was not restarted: frames must begin once the device is present again.
  EXPECT_TRUE(sink->WaitForFrames(1, kPatience));
}

TEST(SimStreamTest, PausedCameraCannotCue) {
  CameraGraph g(Config("160x120:RGB24"));
  g.Attach(SimPinRole::kCapture, testing::AcceptRgb24());
  dshow::FilterState state;
  auto filter = ComPtr<dshow::IBaseFilter>(static_cast<dshow::IBaseFilter*>(g.camera()));
  ASSERT_EQ(g.Control()->Pause(), com::S_OK);
  // A live source delivers nothing while paused. The result is a success code that says no data
  // will come, and the state is filled in all the same.
  EXPECT_EQ(filter->GetState(0, &state), com::VFW_S_CANT_CUE);
  EXPECT_EQ(state, dshow::State_Paused);
  ASSERT_EQ(g.Control()->Run(), com::S_OK);
  EXPECT_EQ(filter->GetState(0, &state), com::S_OK);
}

TEST(SimStreamTest, AudioInputPlaysAToneIntoTheRenderer) {
  auto graph = dshow::FilterGraph::Create();
  SimAudioSource* source = nullptr;
  SimAudioRenderer* renderer = nullptr;
  auto source_filter = SimAudioSource::Create(&source);
  auto renderer_filter = SimAudioRenderer::Create(&renderer);
  FrameSink* sink = nullptr;
  // Created here but added to the graph only for the second half, when the source's pin is free
  // again. It accepts any audio type, so the format is left to the source.
  auto sink_filter = FrameSink::Create(
      [](const dshow::MediaType& t) { return t.major_type == dshow::MEDIATYPE_Audio; }, &sink);
  ASSERT_EQ(graph->AddFilter(source_filter.Get(), "Mic"), com::S_OK);
  ASSERT_EQ(graph->AddFilter(renderer_filter.Get(), "Speakers"), com::S_OK);
  ASSERT_EQ(graph->Connect(source->Pin(), renderer->GetPin(0)), com::S_OK);
  auto control = graph.As<dshow::IMediaControl>();
  ASSERT_EQ(control->Run(), com::S_OK);
  // Polls for at most 1000 * 10 ms = 10 seconds and ends as soon as three buffers have been
  // played.
  for (int i = 0; i < 1000 && renderer->Buffers() < 3; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  control->Stop();
  EXPECT_GE(renderer->Buffers(), 3);
  // A quarter of 16-bit full scale is 8191.75. The margin allows for samples that don't fall
  // exactly on the crest.
  EXPECT_NEAR(renderer->Peak(), 0.25 * 32767, 10);

  // The same tone at 8000 samples a second, 8-bit, into a recording sink: 50 ms per buffer.
  ASSERT_EQ(graph->Disconnect(source->Pin()), com::S_OK);
  ASSERT_EQ(graph->Disconnect(renderer->GetPin(0)), com::S_OK);
  auto config = ComPtr<dshow::IPin>(source->Pin()).As<dshow::IAMStreamConfig>();
  const dshow::MediaType eight = dshow::MakeAudioType(dshow::MakePcmFormat(8000, 1, 8));
  // Set on an unconnected pin, the format is the one used by the next connection. The refused type
  // below must not replace it, as the buffer size checked later shows.
  ASSERT_EQ(config->SetFormat(&eight), com::S_OK);
  const dshow::MediaType bad = dshow::MakeAudioType(dshow::MakePcmFormat(96000, 1, 16));
  EXPECT_EQ(config->SetFormat(&bad), com::VFW_E_INVALIDMEDIATYPE);
  ASSERT_EQ(graph->AddFilter(sink_filter.Get(), "Sink"), com::S_OK);
  ASSERT_EQ(graph->Connect(source->Pin(), sink->In()), com::S_OK);
  ASSERT_EQ(control->Run(), com::S_OK);
  ASSERT_TRUE(sink->WaitForFrames(2, kPatience));
  control->Stop();
  const auto buffers = sink->Frames();
  // The second run counts stream time from zero again.
  EXPECT_EQ(buffers[0].start, 0);
  EXPECT_EQ(buffers[0].stop, kAudioBufferTime);
  // 8000 samples a second * 0.05 s * 1 byte = 400.
  ASSERT_EQ(buffers[0].data.size(), 400u);
  for (std::size_t i = 0; i < 400; ++i) {
    // 8-bit PCM is unsigned with silence at 128. A quarter of 127 is 31.75, so samples run from
    // about 96 to 160, and the phase starts at zero with the first sample.
    const double want = 128 + 0.25 * 127 * std::sin(2 * std::numbers::pi * kToneHz * i / 8000);
    EXPECT_NEAR(buffers[0].data[i], want, 1.0) << i;
  }
}

}  // namespace
}  // namespace vidane::drivers
