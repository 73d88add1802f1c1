// The audio renderer: what it accepts, the output made at the first buffer of a run and let go
// of at stop, and a machine without sound output that still takes every buffer.
#include "filters/pcm_renderer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "dshow/media_guids.h"
#include "dshow/mem_allocator.h"
#include "dshow/test_filters.h"
#include "filters/pcm_type.h"

namespace vidane::filters {
namespace {

// Only the tag and the bit depth vary, so a 16-bit type with another tag can be refused for its
// tag alone.
dshow::MediaType Pcm(std::uint16_t bits, std::uint16_t tag = dshow::WAVE_FORMAT_PCM) {
  return testing::PcmType(bits, 22050, tag);
}

// Kept outside the sink because the renderer destroys its sink at stop, and the counts and bytes
// must still be readable afterwards.
struct Played {
  int opened = 0;
  int closed = 0;
  std::vector<std::uint8_t> bytes;
};

class RecordingSink final : public PcmSink {
 public:
  explicit RecordingSink(Played* played) : played_(played) { ++played_->opened; }
  ~RecordingSink() override { ++played_->closed; }
  void Write(std::span<const std::uint8_t> bytes) override {
    played_->bytes.insert(played_->bytes.end(), bytes.begin(), bytes.end());
  }

 private:
  Played* played_;
};

// A null factory is enough here, since only media types are checked and no buffer is received.
TEST(PcmRendererTest, TakesPcmOfEightOrSixteenBitsOnly) {
  PcmRenderer* renderer = nullptr;
  auto filter = PcmRenderer::Create(nullptr, &renderer);
  dshow::BasePin* pin = renderer->GetPin(0);
  EXPECT_EQ(pin->CheckMediaType(Pcm(16)), com::S_OK);
  EXPECT_EQ(pin->CheckMediaType(Pcm(8)), com::S_OK);
  EXPECT_NE(pin->CheckMediaType(Pcm(24)), com::S_OK);
  EXPECT_NE(pin->CheckMediaType(Pcm(16, 3)), com::S_OK);
  dshow::MediaType video;
  video.major_type = dshow::MEDIATYPE_Video;
  EXPECT_NE(pin->CheckMediaType(video), com::S_OK);
  EXPECT_EQ(renderer->GetPin(1), nullptr);
}

// Buffers reach the renderer through its pin as an upstream pin would hand them over.
class PcmRendererStreamTest : public ::testing::Test {
 protected:
  // Calls ReceiveConnection on the renderer's pin directly, so the audio type is used although the
  // source was made with a video one. The source is only the peer and delivers nothing; Feed takes
  // its samples from the allocator set up here.
  void Connect(PcmSinkFactory factory) {
    filter_ = PcmRenderer::Create(std::move(factory), &renderer_);
    const dshow::MediaType type = Pcm(16);
    source_ = dshow::testing::TestSource::Create(dshow::testing::MakeVideoInfo(8, 8, 24), &src_);
    ASSERT_EQ(renderer_->GetPin(0)->ReceiveConnection(src_->OutPin(), type), com::S_OK);
    allocator_ = dshow::MemAllocator::Create();
    dshow::AllocatorProperties props{2, 256, 1, 0}, actual;
    ASSERT_EQ(allocator_->SetProperties(props, &actual), com::S_OK);
    // An allocator hands out buffers only once it is committed, so this must come before the first
    // Feed.
    ASSERT_EQ(allocator_->Commit(), com::S_OK);
  }
  // The fill is not bounded, so `bytes` must stay within the 256 the allocator was asked for. The
  // local reference to the sample ends with the call, which lets two buffers serve any number of
  // feeds as long as the renderer keeps none.
  com::HRESULT Feed(std::uint8_t value, std::int32_t bytes) {
    dshow::ComPtr<dshow::IMediaSample> sample;
    allocator_->GetBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
    std::uint8_t* data = nullptr;
    sample->GetPointer(&data);
    std::fill(data, data + bytes, value);
    sample->SetActualDataLength(bytes);
    return static_cast<PcmRendererPin*>(renderer_->GetPin(0))->Receive(sample.Get());
  }

  PcmRenderer* renderer_ = nullptr;
  dshow::ComPtr<dshow::IBaseFilter> filter_;
  dshow::testing::TestSource* src_ = nullptr;
  dshow::ComPtr<dshow::IBaseFilter> source_;
  dshow::ComPtr<dshow::IMemAllocator> allocator_;
};

TEST_F(PcmRendererStreamTest, TheOutputComesWithTheFirstBufferAndGoesAtStop) {
  Played played;
  // The sink writes to `played` even in its destructor, and the fixture's filter outlives this
  // local, so each run has to be stopped before the test body ends.
  Connect([&played](const dshow::WaveFormatEx& format) -> std::unique_ptr<PcmSink> {
    EXPECT_EQ(format.nSamplesPerSec, 22050u);
    EXPECT_EQ(format.wBitsPerSample, 16);
    return std::make_unique<RecordingSink>(&played);
  });
  EXPECT_EQ(renderer_->GetPin(0)->Inactive(), com::S_OK);  // nothing open yet
  ASSERT_EQ(renderer_->Run(0), com::S_OK);
  EXPECT_EQ(played.opened, 0);
  EXPECT_EQ(Feed(7, 100), com::S_OK);
  EXPECT_EQ(Feed(9, 20), com::S_OK);
  EXPECT_EQ(played.opened, 1);
  // 100 bytes of 7, then 20 of 9: only the actual data length of each 256-byte buffer is written,
  // in order of arrival.
  ASSERT_EQ(played.bytes.size(), 120u);
  EXPECT_EQ(played.bytes.front(), 7);
  EXPECT_EQ(played.bytes.back(), 9);
  ASSERT_EQ(renderer_->Stop(), com::S_OK);
  EXPECT_EQ(played.closed, 1);
  // The next run opens it again.
  ASSERT_EQ(renderer_->Run(0), com::S_OK);
  EXPECT_EQ(Feed(1, 10), com::S_OK);
  EXPECT_EQ(played.opened, 2);
  renderer_->Stop();
  // Two buffers in the first run and one in the second: the count carries on across a stop.
  EXPECT_EQ(renderer_->Buffers(), 3);
}

TEST_F(PcmRendererStreamTest, WithoutASoundOutputBuffersAreTakenSilently) {
  int asked = 0;
  Connect([&asked](const dshow::WaveFormatEx&) -> std::unique_ptr<PcmSink> {
    ++asked;
    return nullptr;
  });
  ASSERT_EQ(renderer_->Run(0), com::S_OK);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Feed(0, 64), com::S_OK);
  EXPECT_EQ(asked, 1);  // not asked again for every buffer
  EXPECT_EQ(renderer_->Buffers(), 3);
  // S_FALSE tells an upstream pin that Receive does not block.
  EXPECT_EQ(static_cast<PcmRendererPin*>(renderer_->GetPin(0))->ReceiveCanBlock(), com::S_FALSE);
  renderer_->Stop();
}

}  // namespace
}  // namespace vidane::filters
