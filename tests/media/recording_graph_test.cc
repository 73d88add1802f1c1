#include "media/recording_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "avi/reader.h"
#include "dshow/mem_allocator.h"
#include "dshow/system_clock.h"
#include "vfw/bitmap_info.h"

namespace vidane::media {
namespace {

namespace fs = std::filesystem;
using dshow::ReferenceTime;

constexpr std::int32_t kWidth = 64, kHeight = 48;
constexpr ReferenceTime kTenPerSecond = 1'000'000;
constexpr ReferenceTime kCameraFrame = 333'333;  // the camera delivers 30 frames a second

dshow::BitmapInfoHeader Rgb24(std::int32_t width, std::int32_t height) {
  return vfw::Rgb24Header(width, height);
}

dshow::VideoInfoHeader Format(ReferenceTime frame_time) {
  dshow::VideoInfoHeader v{};
  v.bmiHeader = Rgb24(kWidth, kHeight);
  v.AvgTimePerFrame = frame_time;
  return v;
}

// Stands in for the camera graph: samples stamped on the steady clock from a camera run start of
// 0, frames decoded from MJPG (so the push source copies them), handed over like the frame
// callback does.
class RecordingGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("recording-graph-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "rec.avi").string();
    allocator_ = dshow::MemAllocator::Create();
    dshow::AllocatorProperties want{2, 64, 1, 0}, got;
    ASSERT_TRUE(com::Succeeded(allocator_->SetProperties(want, &got)));
    ASSERT_TRUE(com::Succeeded(allocator_->Commit()));
    input_header_ = Rgb24(kWidth, kHeight);
    input_header_.biCompression = dshow::MakeFourcc('M', 'J', 'P', 'G');
  }
  void TearDown() override {
    allocator_->Decommit();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<RecordingGraph> Graph() {
    RecordingEnvironment env;
    env.has_disk_space = [this](const std::string&) { return room_.load(); };
    return std::make_unique<RecordingGraph>(0, env);
  }
  int Start(RecordingGraph& graph, ReferenceTime frame_time) {
    RecordingRequest request;
    request.path = path_;
    return graph.StartRecordingGraph(Format(frame_time), request, dshow::WaveFormatEx{},
                                     RecordingCompression{});
  }
  // One camera frame at `time` on the steady clock, of `header`'s shape, `bytes` long.
  int Frame(RecordingGraph& graph, ReferenceTime time, const dshow::BitmapInfoHeader& header,
            std::size_t bytes) {
    com::ComPtr<dshow::IMediaSample> sample;
    EXPECT_TRUE(com::Succeeded(
        allocator_->GetBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0)));
    ReferenceTime stop = time + kCameraFrame;
    sample->SetTime(&time, &stop);
    std::vector<std::uint8_t> pixels(bytes, 0x5A);
    filters::FrameData data{pixels.data(), static_cast<std::uint32_t>(bytes),
                            static_cast<std::uint32_t>(bytes)};
    const ReferenceTime camera_start = 0;
    return graph.RecordFrame(input_header_, sample.Get(), &camera_start, header, data);
  }
  std::size_t FrameBytes() const { return Rgb24(kWidth, kHeight).biSizeImage; }

  fs::path dir_;
  std::string path_;
  com::ComPtr<dshow::IMemAllocator> allocator_;
  dshow::BitmapInfoHeader input_header_{};
  std::atomic<bool> room_{true};
};

TEST_F(RecordingGraphTest, CameraFramesBecomeOneFramePerIntervalInAReadableFile) {
  auto graph = Graph();
  ASSERT_EQ(Start(*graph, kTenPerSecond), 0);
  const ReferenceTime t0 = dshow::SteadyNow();
  for (int k = 0; k < 30; ++k) {
    EXPECT_EQ(Frame(*graph, t0 + k * kCameraFrame, Rgb24(kWidth, kHeight), FrameBytes()), 1);
  }
  const std::int32_t delivered = graph->DeliveredFrames();
  EXPECT_EQ(graph->DroppedFrames(), 0);
  EXPECT_EQ(graph->StopRecordingGraph(), 1);

  auto reader = avi::AviReader::Open(path_);
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  ASSERT_EQ(reader.value().streams().size(), 1u);
  const avi::StreamInfo& video = reader.value().streams()[0];
  EXPECT_EQ(video.header.scale, 1'000'000u);
  EXPECT_EQ(video.header.rate, 10'000'000u);
  // A second of camera frames gives ten frame periods (eleven when it straddles one more).
  EXPECT_GE(delivered, 10);
  EXPECT_LE(delivered, 11);
  std::size_t with_data = 0;
  for (const auto& c : video.chunks) with_data += c.size > 0 ? 1 : 0;
  EXPECT_EQ(with_data, static_cast<std::size_t>(delivered));
  EXPECT_EQ(reader.value().ReadChunk(0, video.chunks.size() - 1).value().size(), FrameBytes());
}

TEST_F(RecordingGraphTest, FormatWithoutAFrameTimeIsRefusedAndWritesNoFile) {
  auto graph = Graph();
  EXPECT_EQ(Start(*graph, 0), RecordingGraph::kBuildFailed);
  EXPECT_FALSE(graph->running());
  EXPECT_FALSE(fs::exists(path_));
}

// Frames of another shape than the recording's (a size change under way, a frame larger than
// the delivery buffer) are dropped and counted, never copied.
TEST_F(RecordingGraphTest, FrameOfAnotherShapeIsDroppedAndCounted) {
  auto graph = Graph();
  ASSERT_EQ(Start(*graph, kTenPerSecond), 0);
  const ReferenceTime t0 = dshow::SteadyNow();
  const dshow::BitmapInfoHeader larger = Rgb24(kWidth * 2, kHeight * 2);
  struct Case {
    dshow::BitmapInfoHeader header;
    std::size_t bytes;
  } cases[] = {{larger, larger.biSizeImage}, {larger, FrameBytes()}};
  int period = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Frame(*graph, t0 + (period++) * kTenPerSecond, c.header, c.bytes), 1);
  }
  EXPECT_EQ(graph->DroppedFrames(), 2);
  EXPECT_EQ(Frame(*graph, t0 + period * kTenPerSecond, Rgb24(kWidth, kHeight), FrameBytes()), 1);
  EXPECT_EQ(graph->DeliveredFrames(), 1);
  graph->StopRecordingGraph();
  // The stop's report still has the recording's counts once the push source is gone.
  EXPECT_EQ(graph->DroppedFrames(), 2);
  EXPECT_EQ(graph->DeliveredFrames(), 1);
}

TEST_F(RecordingGraphTest, NearlyFullDiskStopsTheFramesAndTheStopClosesAReadableFile) {
  auto graph = Graph();
  ASSERT_EQ(Start(*graph, kTenPerSecond), 0);
  const ReferenceTime t0 = dshow::SteadyNow();
  // The disk is asked at the first frame and after every 21st.
  int k = 0;
  for (; k < 21; ++k) {
    EXPECT_EQ(Frame(*graph, t0 + k * kTenPerSecond, Rgb24(kWidth, kHeight), FrameBytes()), 1);
  }
  room_ = false;
  // From the next check on, every frame asks again and none reaches the file.
  for (; k < 30; ++k) {
    EXPECT_EQ(Frame(*graph, t0 + k * kTenPerSecond, Rgb24(kWidth, kHeight), FrameBytes()), 0);
  }
  EXPECT_TRUE(graph->running());
  EXPECT_EQ(graph->DeliveredFrames(), 21);
  graph->StopRecordingGraph();
  auto reader = avi::AviReader::Open(path_);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader.value().streams()[0].chunks.size(), 21u);
  EXPECT_FALSE(reader.value().index_rebuilt());
}

}  // namespace
}  // namespace vidane::media
