// The tee filter: its pins (growth, names, deletion of spares, the cap), the fan-out, mute, the
// level meter and the end of stream when nothing feeds the input.
#include "filters/tee_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dshow/media_guids.h"
#include "dshow/mem_allocator.h"
#include "dshow/test_filters.h"
#include "filters/audio_level.h"
#include "filters/pcm_type.h"
#include "platform/message_queue.h"
#include "platform/window.h"

namespace vidane::filters {
namespace {

using dshow::testing::TestSink;
using dshow::testing::TestSource;

// The ids of the tee's pins, in its order.
std::vector<std::string> PinNames(TeeFilter* tee) {
  std::vector<std::string> names;
  for (int i = 0; i < tee->GetPinCount(); ++i) names.push_back(tee->GetPin(i)->Name());
  return names;
}

dshow::MediaType WaveType(std::uint16_t bits) { return testing::PcmType(bits); }

// A sink with a receiver that may block gets its samples through a queue thread of its output:
// waits until `count()` reaches `expected` (later samples arrive after earlier ones).
template <class Count>
bool Reaches(Count count, std::size_t expected) {
  for (int i = 0; i < 500 && static_cast<std::size_t>(count()) < expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return static_cast<std::size_t>(count()) == expected;
}

class TeeFilterTest : public ::testing::Test {
 protected:
  TeeFilterTest() {
    filter_ = TeeFilter::Create(nullptr, &created_, &tee_);
    source_filter_ = TestSource::Create(dshow::testing::MakeVideoInfo(32, 24, 24), &source_);
  }
  // Connected pins hold their peers' filters: without a graph to take the connections apart,
  // the test does, or the filters keep each other alive.
  ~TeeFilterTest() override {
    Deactivate();
    for (int i = tee_->GetPinCount() - 1; i >= 0; --i) {
      dshow::BasePin* pin = tee_->GetPin(i);
      if (dshow::ComPtr<dshow::IPin> peer{pin->GetConnected()}) {
        peer->Disconnect();
        pin->Disconnect();
      }
    }
  }

  // Connects the source to the tee's input.
  void FeedInput() { ASSERT_EQ(source_->OutPin()->Connect(&tee_->Input(), nullptr), com::S_OK); }
  // A new sink on the tee's only free output pin.
  TestSink* AddSink() {
    TestSink* sink = nullptr;
    sinks_.push_back(TestSink::Create(&sink));
    dshow::IPin* free_pin = nullptr;
    for (int i = 1; i < tee_->GetPinCount(); ++i) {
      if (!tee_->GetPin(i)->IsConnected()) free_pin = tee_->GetPin(i);
    }
    EXPECT_TRUE(free_pin);
    if (free_pin) {
      EXPECT_EQ(free_pin->Connect(sink->In(), nullptr), com::S_OK);
    }
    return sink;
  }
  // A sample of `bytes` bytes from an allocator of our own, carrying `type` when given.
  dshow::ComPtr<dshow::IMediaSample> Sample(const std::vector<std::uint8_t>& bytes,
                                            const dshow::MediaType* type) {
    if (!allocator_) {
      allocator_ = dshow::MemAllocator::Create();
      dshow::AllocatorProperties props{4, 4096, 1, 0}, actual;
      EXPECT_EQ(allocator_->SetProperties(props, &actual), com::S_OK);
      EXPECT_EQ(allocator_->Commit(), com::S_OK);
    }
    dshow::ComPtr<dshow::IMediaSample> sample;
    EXPECT_EQ(allocator_->GetBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0),
              com::S_OK);
    std::uint8_t* data = nullptr;
    sample->GetPointer(&data);
    std::memcpy(data, bytes.data(), bytes.size());
    sample->SetActualDataLength(static_cast<std::int32_t>(bytes.size()));
    sample->SetMediaType(type);  // a reused buffer keeps no earlier type
    return sample;
  }
  // The tee and its sinks take samples (the source stays stopped: the test feeds the input).
  void Activate() {
    for (auto& sink : sinks_) ASSERT_EQ(sink->Pause(), com::S_OK);
    ASSERT_EQ(tee_->Pause(), com::S_OK);
  }
  void Deactivate() {
    tee_->Stop();
    for (auto& sink : sinks_) sink->Stop();
  }

  com::HRESULT created_ = com::E_FAIL;
  TeeFilter* tee_ = nullptr;
  dshow::ComPtr<dshow::IBaseFilter> filter_;
  TestSource* source_ = nullptr;
  dshow::ComPtr<dshow::IBaseFilter> source_filter_;
  std::vector<dshow::ComPtr<dshow::IBaseFilter>> sinks_;
  dshow::ComPtr<dshow::IMemAllocator> allocator_;
};

TEST_F(TeeFilterTest, IdentityAndControlDefaults) {
  EXPECT_EQ(created_, com::S_OK);
  dshow::CLSID clsid;
  ASSERT_EQ(tee_->GetClassID(&clsid), com::S_OK);
  EXPECT_EQ(clsid, kTeeFilterClsid);
  dshow::ComPtr<ITeeControl> control;
  ASSERT_EQ(filter_->QueryInterface(ITeeControl::kIid, control.ReleaseAndGetVoidAddressOf()),
            com::S_OK);
  std::int32_t value = -1;
  EXPECT_EQ(control->GetBufferSize(&value), com::S_OK);
  EXPECT_EQ(value, 11025);
  EXPECT_EQ(control->GetActualBufferSize(&value), com::S_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(control->GetMeterEnabled(&value), com::S_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(control->GetBufferSize(nullptr), com::E_FAIL);
  EXPECT_EQ(control->GetMeterWindow(nullptr), com::E_FAIL);
  EXPECT_EQ(control->IsAudioMuted(), com::S_FALSE);
  EXPECT_EQ(control->SetAudioMute(1), com::S_OK);
  EXPECT_EQ(control->IsAudioMuted(), com::S_OK);
  EXPECT_EQ(control->SetAudioMute(0), com::S_OK);
  EXPECT_EQ(control->IsAudioMuted(), com::S_FALSE);
  EXPECT_EQ(PinNames(tee_), (std::vector<std::string>{"Input", "Output1"}));
  EXPECT_EQ(tee_->GetPin(-1), nullptr);
  EXPECT_EQ(tee_->GetPin(2), nullptr);
}

TEST_F(TeeFilterTest, AnOutputNeedsAConnectedInput) {
  TestSink* sink = nullptr;
  sinks_.push_back(TestSink::Create(&sink));
  EXPECT_TRUE(com::Failed(tee_->GetPin(1)->Connect(sink->In(), nullptr)));
  EXPECT_EQ(PinNames(tee_), (std::vector<std::string>{"Input", "Output1"}));
}

TEST_F(TeeFilterTest, PinsGrowAsOutputsConnectAndSparesGoWhenLetGo) {
  FeedInput();
  // The upstream allocator was asked for the tee's buffer size.
  std::int32_t actual = 0;
  tee_->GetActualBufferSize(&actual);
  EXPECT_EQ(actual, 11025);
  AddSink();
  EXPECT_EQ(PinNames(tee_), (std::vector<std::string>{"Input", "Output1", "Output2"}));
  AddSink();
  EXPECT_EQ(PinNames(tee_), (std::vector<std::string>{"Input", "Output1", "Output2", "Output3"}));

  // Output1 disconnected and let go of while Output3 is free: it goes.
  dshow::IPin* first = tee_->GetPin(1);
  first->AddRef();  // as an outside holder would
  dshow::ComPtr<dshow::IPin> peer;
  ASSERT_EQ(first->ConnectedTo(peer.ReleaseAndGetAddressOf()), com::S_OK);
  ASSERT_EQ(peer->Disconnect(), com::S_OK);
  ASSERT_EQ(first->Disconnect(), com::S_OK);
  peer = nullptr;
  EXPECT_EQ(PinNames(tee_), (std::vector<std::string>{"Input", "Output1", "Output2", "Output3"}));
  first->Release();
  EXPECT_EQ(PinNames(tee_), (std::vector<std::string>{"Input", "Output2", "Output3"}));
  // Numbers are never reused.
  AddSink();
  EXPECT_EQ(PinNames(tee_), (std::vector<std::string>{"Input", "Output2", "Output3", "Output4"}));
}

TEST_F(TeeFilterTest, NoMoreThanAThousandOutputPins) {
  FeedInput();
  for (int i = 0; i < kMaxTeeOutputPins - 1; ++i) AddSink();
  EXPECT_EQ(tee_->OutputPinCount(), kMaxTeeOutputPins);
  EXPECT_EQ(PinNames(tee_).back(), "Output1000");
  // Connecting the last free one makes no new pin.
  AddSink();
  EXPECT_EQ(tee_->OutputPinCount(), kMaxTeeOutputPins);
  EXPECT_EQ(tee_->GetPinCount(), kMaxTeeOutputPins + 1);
}

TEST_F(TeeFilterTest, EverySampleReachesEveryOutputUnlessMuted) {
  FeedInput();
  TestSink* a = AddSink();
  TestSink* b = AddSink();
  Activate();
  const std::vector<std::uint8_t> bytes(64, 127);
  EXPECT_EQ(tee_->Input().Receive(Sample(bytes, nullptr).Get()), com::S_OK);
  EXPECT_TRUE(Reaches([a] { return a->Count(); }, 1));
  EXPECT_TRUE(Reaches([b] { return b->Count(); }, 1));

  // Muted: untyped and audio samples go nowhere, and upstream hears S_OK.
  tee_->SetAudioMute(1);
  EXPECT_EQ(tee_->Input().Receive(Sample(bytes, nullptr).Get()), com::S_OK);
  const dshow::MediaType audio = WaveType(8);
  EXPECT_EQ(tee_->Input().Receive(Sample(bytes, &audio).Get()), com::S_OK);
  EXPECT_EQ(tee_->Input().Receive(Sample(bytes, nullptr).Get()), com::S_OK);
  // Unmuted, the next one passes; nothing came before it.
  tee_->SetAudioMute(0);
  EXPECT_EQ(tee_->Input().Receive(Sample(bytes, nullptr).Get()), com::S_OK);
  EXPECT_TRUE(Reaches([a] { return a->Count(); }, 2));
  EXPECT_TRUE(Reaches([b] { return b->Count(); }, 2));
  Deactivate();
}

TEST_F(TeeFilterTest, AStreamOfAnotherTypePassesWhileMuted) {
  FeedInput();
  TestSink* a = AddSink();
  Activate();
  const dshow::MediaType video = tee_->Input().CurrentMediaType();
  tee_->SetAudioMute(1);
  const std::vector<std::uint8_t> bytes(64, 0);
  EXPECT_EQ(tee_->Input().Receive(Sample(bytes, &video).Get()), com::S_OK);
  EXPECT_EQ(tee_->Input().Receive(Sample(bytes, nullptr).Get()), com::S_OK);
  EXPECT_TRUE(Reaches([a] { return a->Count(); }, 2));
  Deactivate();
}

TEST_F(TeeFilterTest, TheMeterPostsTheLevelOfEachAudioBuffer) {
  (void)platform::RegisterWindowClass("tee_meter_test", platform::DefaultWindowProc);
  const platform::WindowHandle window = platform::CreateWindow("tee_meter_test", "").value();
  FeedInput();
  AddSink();
  Activate();
  tee_->SetMeterWindow(window);
  std::vector<std::uint8_t> loud(64);
  for (std::size_t i = 0; i < loud.size(); i += 2) {
    const std::int16_t s = (i / 2) % 2 ? -16384 : 16384;
    std::memcpy(loud.data() + i, &s, 2);
  }
  const dshow::MediaType audio = WaveType(16);
  // Off until enabled.
  EXPECT_EQ(tee_->Input().Receive(Sample(loud, &audio).Get()), com::S_OK);
  tee_->SetMeterEnabled(1);
  EXPECT_EQ(tee_->Input().Receive(Sample(loud, &audio).Get()), com::S_OK);
  platform::Message m;
  ASSERT_TRUE(platform::PeekMessage(&m));
  EXPECT_EQ(m.window, window);
  EXPECT_EQ(m.id, kAudioLevelMessage);
  EXPECT_EQ(m.wparam, 0u);
  EXPECT_EQ(m.lparam, 64);
  EXPECT_FALSE(platform::PeekMessage(&m));
  Deactivate();
  (void)platform::DestroyWindow(window);
}

TEST(AudioLevelTest, LevelsOfBuffers) {
  auto wave = [](std::uint16_t bits) {
    dshow::WaveFormatEx f;
    f.wBitsPerSample = bits;
    return f;
  };
  auto pcm16 = [](std::int16_t value, int count) {
    std::vector<std::uint8_t> b(2 * count);
    for (int i = 0; i < count; ++i) std::memcpy(b.data() + 2 * i, &value, 2);
    return b;
  };
  struct Case {
    const char* what;
    std::uint16_t bits;
    std::vector<std::uint8_t> buffer;
    std::optional<std::uint32_t> level;
  } cases[] = {
      {"16-bit silence", 16, pcm16(0, 100), 0u},
      {"16-bit half scale", 16, pcm16(16384, 100), 64u},
      {"16-bit negative half scale", 16, pcm16(-16384, 100), 64u},
      {"16-bit full negative scale", 16, pcm16(-32768, 10), 128u},
      {"8-bit silence", 8, std::vector<std::uint8_t>(50, 127), 0u},
      {"8-bit extremes", 8, {0, 254}, 127u},
      {"empty", 16, {}, std::nullopt},
      {"16-bit without a whole sample", 16, {1}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AudioLevel(wave(c.bits), c.buffer), c.level) << c.what;
  }
}

TEST_F(TeeFilterTest, OutputsHearTheEndWhenNothingFeedsTheInput) {
  FeedInput();
  TestSink* a = AddSink();
  TestSink* b = AddSink();
  // The source goes; the outputs stay connected.
  ASSERT_EQ(source_->OutPin()->Disconnect(), com::S_OK);
  ASSERT_EQ(tee_->Input().Disconnect(), com::S_OK);
  Activate();
  EXPECT_TRUE(Reaches([a] { return a->EndOfStreams(); }, 1));
  EXPECT_TRUE(Reaches([b] { return b->EndOfStreams(); }, 1));
  ASSERT_EQ(tee_->Run(0), com::S_OK);
  EXPECT_TRUE(Reaches([a] { return a->EndOfStreams(); }, 2));
  Deactivate();
}

}  // namespace
}  // namespace vidane::filters
