// The sound input's filter over a fake input: the formats it takes and refuses, buffers
// time-stamped by their sample count, the input open only while the filter is active, and a
// stop while a read waits for sound.
#include "filters/pcm_capture_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/frame_sink.h"
#include "dshow/filter_graph.h"
#include "dshow/media_guids.h"
#include "dshow/media_type.h"
#include "platform/fake_pcm_input.h"

namespace vidane::filters {
namespace {

using com::ComPtr;
using dshow::MakePcmFormat;
using platform::testing::FakeSound;

constexpr std::chrono::milliseconds kPatience{10000};

TEST(PcmCaptureFilterTest, SetFormatTakesWhatTheInputTakes) {
  auto sound = std::make_shared<FakeSound>();
  sound->Refuse({11025, 2, 16});
  PcmCaptureFilter* filter = nullptr;
  auto keep = PcmCaptureFilter::Create(FakeSound::Opener(sound), &filter);
  auto config = ComPtr<dshow::IPin>(filter->Pin()).As<dshow::IAMStreamConfig>();
  ASSERT_TRUE(config);

  dshow::WaveFormatEx not_pcm = MakePcmFormat(22050, 1, 16);
  not_pcm.wFormatTag = 3;
  dshow::WaveFormatEx misaligned = MakePcmFormat(22050, 2, 16);
  misaligned.nBlockAlign = 2;
  struct Case {
    dshow::WaveFormatEx format;
    com::HRESULT result;
  } cases[] = {
      {MakePcmFormat(8000, 1, 8), com::S_OK},
      {MakePcmFormat(48000, 2, 16), com::S_OK},
      {MakePcmFormat(7999, 1, 16), dshow::VFW_E_INVALIDMEDIATYPE},
      {MakePcmFormat(96000, 2, 16), dshow::VFW_E_INVALIDMEDIATYPE},
      {MakePcmFormat(44100, 2, 24), dshow::VFW_E_INVALIDMEDIATYPE},
      {MakePcmFormat(44100, 3, 16), dshow::VFW_E_INVALIDMEDIATYPE},
      {not_pcm, dshow::VFW_E_INVALIDMEDIATYPE},
      {misaligned, dshow::VFW_E_INVALIDMEDIATYPE},
      // A shape of the accepted range that the device itself refuses.
      {MakePcmFormat(11025, 2, 16), dshow::VFW_E_INVALIDMEDIATYPE},
  };
  for (const Case& c : cases) {
    const dshow::WaveFormatEx before = filter->Pin()->Format();
    const dshow::MediaType type = dshow::MakeAudioType(c.format);
    EXPECT_EQ(config->SetFormat(&type), c.result) << c.format.nSamplesPerSec << " Hz, "
                                                  << c.format.nChannels << " channels, "
                                                  << c.format.wBitsPerSample << " bits";
    const dshow::WaveFormatEx now = filter->Pin()->Format();
    const dshow::WaveFormatEx& want = c.result == com::S_OK ? c.format : before;
    EXPECT_EQ(std::memcmp(&now, &want, sizeof now), 0) << c.format.nSamplesPerSec;
    dshow::MediaType got;
    ASSERT_EQ(config->GetFormat(&got), com::S_OK);
    EXPECT_TRUE(got == dshow::MakeAudioType(now));
  }
  // Trying a format on the device lets go of it again.
  EXPECT_EQ(sound->Open(), 0);
}

class PcmCaptureStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_filter_ = PcmCaptureFilter::Create(FakeSound::Opener(sound_), &source_);
    sink_filter_ = drivers::testing::FrameSink::Create(
        [](const dshow::MediaType& t) { return t.major_type == dshow::MEDIATYPE_Audio; }, &sink_);
    ASSERT_EQ(graph_->AddFilter(source_filter_.Get(), "Mic"), com::S_OK);
    ASSERT_EQ(graph_->AddFilter(sink_filter_.Get(), "Sink"), com::S_OK);
    auto config = ComPtr<dshow::IPin>(source_->Pin()).As<dshow::IAMStreamConfig>();
    // 8000 samples a second of 16-bit mono: 400 samples, 800 bytes a buffer.
    const dshow::MediaType type = dshow::MakeAudioType(MakePcmFormat(8000, 1, 16));
    ASSERT_EQ(config->SetFormat(&type), com::S_OK);
    ASSERT_EQ(graph_->Connect(source_->Pin(), sink_->In()), com::S_OK);
    control_ = graph_.As<dshow::IMediaControl>();
  }
  void TearDown() override {
    if (control_) control_->Stop();
  }

  std::shared_ptr<FakeSound> sound_ = std::make_shared<FakeSound>();
  ComPtr<dshow::IGraphBuilder> graph_ = dshow::FilterGraph::Create();
  PcmCaptureFilter* source_ = nullptr;
  ComPtr<dshow::IBaseFilter> source_filter_;
  drivers::testing::FrameSink* sink_ = nullptr;
  ComPtr<dshow::IBaseFilter> sink_filter_;
  ComPtr<dshow::IMediaControl> control_;
};

TEST_F(PcmCaptureStreamTest, BuffersAreTimedByTheirSampleCount) {
  ASSERT_EQ(control_->Run(), com::S_OK);
  EXPECT_EQ(sound_->Open(), 1);
  // Sample n holds n; it comes in pieces that do not line up with the buffers.
  std::vector<std::uint8_t> bytes(3 * 800);
  for (std::size_t n = 0; n < bytes.size() / 2; ++n) {
    const auto v = static_cast<std::uint16_t>(n);
    std::memcpy(&bytes[2 * n], &v, 2);
  }
  for (std::size_t at = 0; at < bytes.size(); at += 300) {
    sound_->Feed(std::span(bytes).subspan(at, std::min<std::size_t>(300, bytes.size() - at)));
  }
  ASSERT_TRUE(sink_->WaitForFrames(3, kPatience));
  const auto buffers = sink_->Frames();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buffers[i].start, static_cast<dshow::ReferenceTime>(i) * kCaptureBufferTime);
    EXPECT_EQ(buffers[i].stop, static_cast<dshow::ReferenceTime>(i + 1) * kCaptureBufferTime);
    EXPECT_EQ(buffers[i].media_start, static_cast<std::int64_t>(i) * 400);
    EXPECT_EQ(buffers[i].discontinuity, i == 0);
    ASSERT_EQ(buffers[i].data.size(), 800u);
    EXPECT_EQ(std::memcmp(buffers[i].data.data(), &bytes[i * 800], 800), 0);
  }
  ASSERT_EQ(control_->Stop(), com::S_OK);
  EXPECT_EQ(sound_->Open(), 0);
}

TEST_F(PcmCaptureStreamTest, StopsWhileAReadWaitsForSound) {
  // No sound ever comes: the streaming thread is always in a read.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(control_->Run(), com::S_OK);
    ASSERT_EQ(control_->Stop(), com::S_OK);
    EXPECT_EQ(sound_->Open(), 0);
  }
  EXPECT_EQ(sink_->Count(), 0u);
  EXPECT_EQ(sound_->Opened(), 1 + 3);  // the format's trial, then one a run
}

TEST_F(PcmCaptureStreamTest, ARunFailsWhenTheInputCannotBeOpened) {
  sound_->Refuse({8000, 1, 16});
  EXPECT_TRUE(com::Failed(control_->Run()));
  control_->Stop();
  EXPECT_EQ(sound_->Open(), 0);
}

}  // namespace
}  // namespace vidane::filters
