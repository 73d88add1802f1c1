/*
 * Runs a whole graph, from a numbered source through a copying transform to a recording sink, and
 * checks streaming, state changes, flushing, seeking and enumeration. The graph's media control
 * starts and stops the source's streaming thread, while the test thread polls the sink's record.
 * Frame numbers begin at 0 with each new streaming thread, so a lost, repeated or reordered frame
 * shows up as a gap in the numbering.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "dshow/filter_graph.h"
#include "dshow/pin_utils.h"
#include "test_filters.h"

namespace vidane::dshow {
namespace {

using testing::MakeVideoInfo;
using testing::PassThrough;
using testing::TestSink;
using testing::TestSource;

// source → pass-through → sink, connected.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = TestSource::Create(MakeVideoInfo(640, 480, 24), &source_object_);
    mid_ = PassThrough::Create(true);
    sink_ = TestSink::Create(&sink_object_);
    graph_->AddFilter(source_.Get(), "Source");
    graph_->AddFilter(mid_.Get(), "Pass");
    graph_->AddFilter(sink_.Get(), "Sink");
    // Both connections are made pin to pin. The transform offers its input's type on its output,
    // so its input has to be connected first.
    ASSERT_EQ(graph_->Connect(FirstFreePin(source_.Get(), PINDIR_OUTPUT).Get(),
                              FirstFreePin(mid_.Get(), PINDIR_INPUT).Get()),
              com::S_OK);
    ASSERT_EQ(graph_->Connect(FirstFreePin(mid_.Get(), PINDIR_OUTPUT).Get(),
                              FirstFreePin(sink_.Get(), PINDIR_INPUT).Get()),
              com::S_OK);
  }

  // Counts samples since the last Clear, not since the call. After ten seconds it gives up, so a
  // stalled stream fails the test instead of hanging it.
  bool WaitForSamples(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sink_object_->Count() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Every sample since the sink was cleared, numbered 0, 1, 2... with its own times.
  void ExpectUnbrokenRun() {
    auto got = sink_object_->Samples();
    const ReferenceTime frame = kUnitsPerSecond / 30;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // A failed ASSERT leaves only this helper, not the test that called it.
      ASSERT_EQ(got[i].number, static_cast<std::int64_t>(i)) << "sample " << i;
      EXPECT_EQ(got[i].start, got[i].number * frame);
      EXPECT_EQ(got[i].stop, got[i].start + frame);
      // 640 × 480 pixels of 3 bytes each make 921600 bytes; a row of 1920 bytes needs no padding.
      EXPECT_EQ(got[i].length, 921600);
    }
  }

  ComPtr<IGraphBuilder> graph_ = FilterGraph::Create();
  ComPtr<IMediaControl> control_ = graph_.As<IMediaControl>();
  ComPtr<IBaseFilter> source_, mid_, sink_;
  TestSource* source_object_ = nullptr;
  TestSink* sink_object_ = nullptr;
};

TEST_F(PipelineTest, TimeStampedSamplesReachTheSinkInOrder) {
  // Frames 0 to 9 are sent. The next FillBuffer returns S_FALSE, which ends the stream and leads
  // to the sink's EC_COMPLETE.
  source_object_->Stream()->SetFrameLimit(10);
  ASSERT_EQ(control_->Run(), com::S_OK);
  std::int32_t code = 0;
  std::intptr_t p1 = 0, p2 = 0;
  // Waits up to five seconds for the event. Stopping before it arrived could cut the run short of
  // ten frames.
  ASSERT_EQ(graph_.As<IMediaEvent>()->GetEvent(&code, &p1, &p2, 5000), com::S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  ASSERT_EQ(control_->Stop(), com::S_OK);
  EXPECT_EQ(sink_object_->Count(), 10u);
  EXPECT_EQ(sink_object_->EndOfStreams(), 1);
  ExpectUnbrokenRun();
}

TEST_F(PipelineTest, PauseRunStopUnderLoadLosesNothingAndNeverHangs) {
  for (int round = 0; round < 20; ++round) {
    // Stop ends the streaming thread, and the next Run numbers from 0 again, so samples of the
    // previous round must go first.
    sink_object_->Clear();
    ASSERT_EQ(control_->Run(), com::S_OK);
    ASSERT_TRUE(WaitForSamples(5)) << "round " << round;
    ASSERT_EQ(control_->Pause(), com::S_OK);
    // Going from pause back to run keeps the same streaming thread. Had it been restarted, the
    // numbers would begin again at 0 and ExpectUnbrokenRun would fail.
    ASSERT_EQ(control_->Run(), com::S_OK);
    ASSERT_TRUE(WaitForSamples(10)) << "round " << round;
    ASSERT_EQ(control_->Stop(), com::S_OK);
    const std::size_t at_stop = sink_object_->Count();
    ExpectUnbrokenRun();
    // Nothing arrives once Stop has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(sink_object_->Count(), at_stop);
  }
}

TEST_F(PipelineTest, StopWhileTheSinkHoldsTheStream) {
  std::atomic<int> in_sink{0};
  // Runs on the streaming thread, hence the atomic counter. Sleeping 5 ms per sample makes the
  // sink slower than the source, so the buffers fill up.
  sink_object_->on_receive = [&] {
    ++in_sink;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  ASSERT_EQ(control_->Run(), com::S_OK);
  while (in_sink < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Every buffer is taken and the source waits for one; Stop must still end promptly.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(control_->Stop(), com::S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  ExpectUnbrokenRun();
}

TEST_F(PipelineTest, TransformStopsPassingAfterRefusedDelivery) {
  // The sink refuses once it is flushing: the source's loop ends quietly, nothing else happens.
  source_object_->Stream()->SetFrameLimit(-1);
  ASSERT_EQ(control_->Run(), com::S_OK);
  ASSERT_TRUE(WaitForSamples(2));
  // Flushes the sink's pin alone, directly from the test thread, while the source is still
  // sending.
  ASSERT_EQ(sink_object_->In()->BeginFlush(), com::S_OK);
  const std::size_t count = sink_object_->Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // One sample may have passed the pin's check before the flush began and be recorded after the
  // count was taken.
  EXPECT_LE(sink_object_->Count(), count + 1);
  ASSERT_EQ(control_->Stop(), com::S_OK);
}

TEST_F(PipelineTest, SeekingPassesThroughTheTransformToTheSource) {
  // The test source has no seeking: the transform's pass-through reports that.
  ComPtr<IMediaSeeking> seeking;
  // Seeking is asked for on the output pin, the end from which a downstream filter would send its
  // requests upstream.
  for (auto& pin : PinsOf(mid_.Get())) {
    if (DirectionOf(pin.Get()) == PINDIR_OUTPUT) seeking = pin.As<IMediaSeeking>();
  }
  ASSERT_NE(seeking, nullptr);
  std::int64_t duration = 0;
  EXPECT_EQ(seeking->GetDuration(&duration), com::E_NOTIMPL);
}

TEST_F(PipelineTest, PinsAndTypesAreEnumerated) {
  ComPtr<IEnumPins> pins;
  ASSERT_EQ(mid_->EnumPins(pins.ReleaseAndGetAddressOf()), com::S_OK);
  IPin* two[2] = {};
  ULONG fetched = 0;
  ASSERT_EQ(pins->Next(2, two, &fetched), com::S_OK);
  std::string a, b;
  two[0]->QueryId(&a);
  two[1]->QueryId(&b);
  EXPECT_EQ(a, "XForm In");
  EXPECT_EQ(b, "XForm Out");
  // Next hands out a reference with each pin, and the raw array does not release them by itself.
  two[0]->Release();
  two[1]->Release();
  ComPtr<IPin> in;
  // The input pin is found as "In" although QueryId reports "XForm In".
  EXPECT_EQ(mid_->FindPin("In", in.ReleaseAndGetAddressOf()), com::S_OK);

  ComPtr<IEnumMediaTypes> types;
  auto out = source_object_->OutPin();
  ASSERT_EQ(out->EnumMediaTypes(types.ReleaseAndGetAddressOf()), com::S_OK);
  MediaType mt[2];
  // The source offers one type. Asking for two gives S_FALSE with one fetched, a short result
  // rather than a failure.
  ASSERT_EQ(types->Next(2, mt, &fetched), com::S_FALSE);
  EXPECT_EQ(fetched, 1u);
  // A format change makes an old enumerator report it.
  control_->Stop();
  graph_->Disconnect(out);
  source_object_->Stream()->IncrementTypeVersion();
  EXPECT_EQ(types->Next(1, mt, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
  // Reset takes over the new type version as well as going back to the first type, so the same
  // enumerator works again.
  types->Reset();
  EXPECT_EQ(types->Next(1, mt, &fetched), com::S_OK);
}

}  // namespace
}  // namespace vidane::dshow
