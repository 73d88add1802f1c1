/*
 * Runs CompressionFilter between a push source and a sink that copies what arrives, then checks
 * output types, buffer sizes, flags, times and the skip count. Frames enter through Push(), cross
 * the filter and end as Delivered records in RecordingSink, whose lock guards the list. A test
 * that wants a compressor starts it before Build(), which connects the graph from source to sink
 * and runs it in the opposite order. TearDown() stops the source first and then breaks the
 * connections from both ends.
 */
#include "filters/compression_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "com/object.h"
#include "dshow/input_pin.h"
#include "dshow/media_type.h"
#include "dshow/status.h"
#include "filters/push_source.h"
#include "platform/lock.h"
#include "vfw/h264_codec.h"
#include "vfw/test_frames.h"

namespace vidane::filters {
namespace {

using com::ComPtr;
using com::HRESULT;
using dshow::MediaType;
using dshow::ReferenceTime;
using testing::Header;
using testing::PushSource;
using testing::VideoType;
using Bytes = std::vector<std::uint8_t>;

constexpr vfw::FourCC kIv50 = vfw::MakeFourCC('I', 'V', '5', '0');

// What reached the end of the graph.
struct Delivered {
  Bytes data;
  // The size of the sample's buffer, not of its data: a 57600-byte frame in a full-size buffer
  // gives 230400 here.
  std::int32_t capacity = 0;
  bool sync = false;
  bool discontinuity = false;
  ReferenceTime start = 0, stop = 0;
};

// The pin points to its sink and the sink holds the pin by value, so the pin's constructor and
// Receive() are defined only after both classes.
class RecordingSink;

class RecordingPin final : public dshow::BaseInputPin {
 public:
  explicit RecordingPin(RecordingSink* sink);
  // Accepting every type leaves the choice of the output type to the filter under test.
  HRESULT CheckMediaType(const MediaType&) override { return com::S_OK; }
  HRESULT Receive(dshow::IMediaSample* sample) override;

 private:
  RecordingSink* const sink_;
};

// Keeps a copy of every sample it receives, with its flags and times.
class RecordingSink final : public dshow::BaseFilter {
 public:
  RecordingSink() : BaseFilter(nullptr, kClsid), pin_(this) {}
  int GetPinCount() override { return 1; }
  dshow::BasePin* GetPin(int index) override { return index == 0 ? &pin_ : nullptr; }
  RecordingPin* In() { return &pin_; }

  // Returns a copy taken under the lock, so a test can walk the list without holding it.
  std::vector<Delivered> Samples() EXCLUDES(mu_) {
    platform::LockHolder h(mu_);
    return samples_;
  }
  void Add(Delivered d) EXCLUDES(mu_) {
    platform::LockHolder h(mu_);
    samples_.push_back(std::move(d));
  }

 private:
  static constexpr com::CLSID kClsid = com::GuidLiteral("{0B7E5C31-6A2D-4F18-9C47-D35E8A1F2B60}");
  RecordingPin pin_;
  platform::Lock mu_;
  std::vector<Delivered> samples_ GUARDED_BY(mu_);
};

// `sink` is still under construction here, but its BaseFilter part is complete, so FilterLock()
// can already be called. The raw pointer stays valid because the pin is a member of the sink.
RecordingPin::RecordingPin(RecordingSink* sink)
    : BaseInputPin(sink, sink->FilterLock(), "In"), sink_(sink) {}

HRESULT RecordingPin::Receive(dshow::IMediaSample* sample) {
  // Any result but S_OK ends the call, success codes included, so a sample the base class turns
  // away is not recorded.
  if (HRESULT hr = BaseInputPin::Receive(sample); hr != com::S_OK) return hr;
  Delivered d;
  std::uint8_t* data = nullptr;
  sample->GetPointer(&data);
  // The bytes are copied so that the record does not depend on the sample's buffer after this
  // call.
  d.data.assign(data, data + sample->GetActualDataLength());
  d.capacity = sample->GetSize();
  // A "no" from these two queries is S_FALSE, which is also a success code, hence the comparison
  // with S_OK itself.
  d.sync = sample->IsSyncPoint() == com::S_OK;
  d.discontinuity = sample->IsDiscontinuity() == com::S_OK;
  sample->GetTime(&d.start, &d.stop);
  sink_->Add(std::move(d));
  return com::S_OK;
}

// Push source → compression filter → recording sink, 320 × 240 RGB24 by default.
class CompressionFilterTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 240;

  void SetUp() override {
    filter_ = CompressionFilter::Create();
    ASSERT_TRUE(filter_);
    sink_ = ComPtr<RecordingSink>::Adopt(com::MakeObject<RecordingSink>());
  }

  // Without a source nothing was connected, so there is nothing to undo. Otherwise both ends of
  // each connection are released, because connected pins keep each other's filters alive.
  void TearDown() override {
    if (!source_) return;
    source_->Stop();
    filter_->Stop();
    sink_->Stop();
    source_->Out()->Disconnect();
    filter_->Input()->Disconnect();
    filter_->Output()->Disconnect();
    sink_->In()->Disconnect();
  }

  // Connects and runs the graph; `buffer_size` 0: the type's sample size.
  void Build(const MediaType& type, std::int32_t buffer_size = 0) {
    source_ = PushSource::Create(type, buffer_size);
    // The input goes first: the filter has no output type to offer until its input is connected
    // (GetMediaType() gives E_UNEXPECTED).
    ASSERT_EQ(source_->Out()->Connect(filter_->Input(), &type), com::S_OK);
    ASSERT_EQ(filter_->Output()->Connect(sink_->In(), nullptr), com::S_OK);
    // Downstream filters run first, so each one is ready before the filter that feeds it starts.
    ASSERT_EQ(sink_->Run(0), com::S_OK);
    ASSERT_EQ(filter_->Run(0), com::S_OK);
    ASSERT_EQ(source_->Run(0), com::S_OK);
  }

  void Push(std::span<const std::uint8_t> frame, ReferenceTime number) {
    // Times are in 100 ns units at about 30 frames a second, and each frame stops where the next
    // starts: number 4 runs from 1333332 to 1666665.
    const ReferenceTime start = number * 333'333;
    const ReferenceTime stop = start + 333'333;
    ASSERT_EQ(source_->Push(frame, &start, &stop), com::S_OK);
  }

  const dshow::BitmapInfoHeader rgb24_ = Header(kWidth, kHeight, 24);
  ComPtr<CompressionFilter> filter_;
  ComPtr<RecordingSink> sink_;
  ComPtr<PushSource> source_;
};

TEST_F(CompressionFilterTest, AcceptsOnlyVideoInfoFormats) {
  MediaType no_format(dshow::MEDIATYPE_Video, dshow::MEDIASUBTYPE_RGB24);
  EXPECT_EQ(filter_->CheckInputType(no_format), com::E_INVALIDARG);
  EXPECT_EQ(filter_->CheckTransform(no_format, VideoType(rgb24_)), com::E_INVALIDARG);
  EXPECT_EQ(filter_->CheckTransform(VideoType(rgb24_), no_format), com::E_INVALIDARG);
  // Major type and subtype are not the filter's business.
  MediaType other = VideoType(rgb24_);
  other.subtype = dshow::GUID_NULL;
  EXPECT_EQ(filter_->CheckInputType(other), com::S_OK);

  MediaType out;
  EXPECT_EQ(filter_->GetMediaType(0, &out), com::E_UNEXPECTED);  // input not connected
  // A local source, not `source_`: the connection is meant to fail, so TearDown() has nothing to
  // take apart.
  auto source = PushSource::Create(no_format, 1000);
  EXPECT_NE(source->Out()->Connect(filter_->Input(), &no_format), com::S_OK);
}

// The output type names what the samples carry: the codec's format, or the input's when no
// compressor runs ("IV50" is no codec here).
TEST_F(CompressionFilterTest, OutputTypeIsLabelledWithTheRealFormat) {
  struct Case {
    const char* what;
    vfw::FourCC start;  // 0: the compressor is not started
    bool started;
    vfw::FourCC label;
  };
  const Case cases[] = {
      {"MJPG", vfw::kFourCCMjpg, true, vfw::kFourCCMjpg},
      {"H264", vfw::kFourCCH264, true, vfw::kFourCCH264},
      {"IV50 does not start", kIv50, false, dshow::BI_RGB},
      {"never started", 0, false, dshow::BI_RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new graph. In the first pass there is no source yet and this returns at
    // once; the last graph is left to the fixture's own TearDown().
    TearDown();
    SetUp();
    if (c.start != 0) {
      EXPECT_EQ(filter_->StartCompressor(c.start, 15, 0, -1, rgb24_), c.started);
    }
    Build(VideoType(rgb24_));
    MediaType out;
    EXPECT_EQ(filter_->GetMediaType(-1, &out), com::E_INVALIDARG);
    // There is one type, at index 0. Going past it is a success code, while a negative index is an
    // error.
    EXPECT_EQ(filter_->GetMediaType(1, &out), dshow::VFW_S_NO_MORE_ITEMS);
    ASSERT_EQ(filter_->GetMediaType(0, &out), com::S_OK);
    const dshow::VideoInfoHeader* vih = out.VideoInfo();
    ASSERT_NE(vih, nullptr);
    EXPECT_EQ(vih->bmiHeader.biCompression, c.label);
    EXPECT_EQ(vih->bmiHeader.biBitCount, 24);
    EXPECT_EQ(vih->bmiHeader.biWidth, kWidth);
    EXPECT_EQ(vih->bmiHeader.biHeight, kHeight);
    EXPECT_EQ(vih->AvgTimePerFrame, 333333);
    EXPECT_EQ(out.subtype, dshow::BitmapSubtype(vih->bmiHeader));
    // Still the size of the uncompressed picture, 320 * 3 * 240, even when a codec runs.
    EXPECT_EQ(out.sample_size, 230400u);
    EXPECT_FALSE(out.fixed_size_samples);
    // Follows whether a compressor runs, not which one: it is set for MJPG as well as for H264.
    EXPECT_EQ(out.temporal_compression, c.started);
    EXPECT_TRUE(filter_->Output()->CurrentMediaType() == out);
  }
}

TEST_F(CompressionFilterTest, OutputBufferIsTheInputSampleSizeOr100000Bytes) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed-size input" : "variable-size input");
    TearDown();
    SetUp();
    MediaType type = VideoType(rgb24_);
    type.fixed_size_samples = fixed;
    // The source's buffer size is given explicitly, so the two passes differ only in the
    // fixed-size flag.
    Build(type, static_cast<std::int32_t>(rgb24_.biSizeImage));
    Push(Bytes(rgb24_.biSizeImage / 4, 7), 0);  // passed through: a quarter fits either way
    const auto samples = sink_->Samples();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].capacity, fixed ? 230400 : 100000);
  }
}

TEST_F(CompressionFilterTest, CompressesWithKeyFramesMarkedAndTimesKept) {
  ASSERT_TRUE(filter_->StartCompressor(vfw::kFourCCH264, 5, 0, -1, rgb24_));
  Build(VideoType(rgb24_));
  vfw::testing::MovingScene scene(kWidth, kHeight);
  for (int i = 0; i < 12; ++i) Push(scene.Frame(i), i);
  const auto samples = sink_->Samples();
  ASSERT_EQ(samples.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    const Delivered& d = samples[i];
    // With a key frame interval of 5, frames 0, 5 and 10 are key frames. The filter marks the same
    // frames as discontinuities.
    const bool key = i % 5 == 0;
    EXPECT_EQ(d.sync, key) << i;
    EXPECT_EQ(d.discontinuity, key) << i;
    EXPECT_EQ(d.start, i * 333'333) << i;
    EXPECT_EQ(d.stop, (i + 1) * 333'333) << i;
    ASSERT_GE(d.data.size(), 5u);
    // memcmp() with a length is needed because the start code begins with zero bytes, where a
    // string comparison would stop.
    EXPECT_EQ(std::memcmp(d.data.data(), "\0\0\0\1", 4), 0) << "not an Annex B frame: " << i;
  }
  EXPECT_EQ(filter_->SkippedFrames(), 0u);
}

TEST_F(CompressionFilterTest, WithoutACompressorFramesPassThroughUnchanged) {
  // A refused start must leave the filter usable: it then hands frames on as they are, each marked
  // as a sync point.
  EXPECT_FALSE(filter_->StartCompressor(kIv50, 15, 0, -1, rgb24_));
  Build(VideoType(rgb24_));
  const Bytes frame = vfw::testing::PatternRgb24(kWidth, kHeight);
  Push(frame, 0);
  const auto samples = sink_->Samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].data, frame);
  EXPECT_TRUE(samples[0].sync);
}

// A frame that does not fit the output buffer, or that the compressor gives no data for, is
// skipped and counted; the next frame delivered starts a new sequence with a key frame.
TEST_F(CompressionFilterTest, OversizeOrMissingFramesAreSkippedAndCounted) {
  // Variable-size input: 100000-byte output buffers. Noise at the highest quality does not fit
  // them; a flat picture does. Key frames only where a sequence starts.
  const dshow::BitmapInfoHeader vga = Header(640, 480, 24);
  // Interval 0 asks for no periodic key frames, so a later sync point can only come from a
  // restarted sequence.
  ASSERT_TRUE(filter_->StartCompressor(vfw::kFourCCH264, 0, 0, 10000, vga));
  MediaType type = VideoType(vga);
  type.fixed_size_samples = false;
  Build(type, static_cast<std::int32_t>(vga.biSizeImage));
  const Bytes flat(vga.biSizeImage, 0x60);
  Bytes noise(vga.biSizeImage);
  std::uint32_t seed = 7;
  for (std::uint8_t& b : noise) {
    // A fixed seed makes the noise the same in each run. The top byte is used because the low bits
    // of such a generator repeat after short periods.
    seed = seed * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(seed >> 24);
  }

  Push(flat, 0);
  Push(flat, 1);
  // Push() asserts S_OK, so this also checks that a skipped frame is not reported to the source as
  // an error.
  Push(noise, 2);              // too large
  Push(Bytes(1000, 0x60), 3);  // shorter than a frame: no data from the compressor
  Push(flat, 4);
  Push(flat, 5);
  const auto samples = sink_->Samples();
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(filter_->SkippedFrames(), 2u);
  // The third sample delivered is frame 4: it is a key frame because frames 2 and 3 were skipped,
  // and it keeps its own time, 1333332, so the gap stays visible downstream.
  const std::vector<bool> expected_sync = {true, false, true, false};
  const std::vector<ReferenceTime> expected_start = {0, 333'333, 4 * 333'333, 5 * 333'333};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].sync, expected_sync[i]) << i;
    EXPECT_EQ(samples[i].start, expected_start[i]) << i;
    EXPECT_LE(samples[i].data.size(), 100000u);
  }
}

}  // namespace
}  // namespace vidane::filters
