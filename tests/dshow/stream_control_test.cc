/*
 * Tests when BaseStreamControl lets samples flow and when it discards them, given start and stop
 * requests. Each check sends one time-stamped sample through CheckStreamState, and an event sink
 * records the notifications with their cookies.
 */
#include <gtest/gtest.h>

#include <vector>

#include "com/object.h"
#include "dshow/mem_allocator.h"
#include "dshow/stream_control.h"

namespace vidane::dshow {
namespace {

class EventLog final : public IMediaEventSink, public com::ObjectBase {
 public:
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT Notify(std::int32_t code, std::intptr_t, std::intptr_t cookie) override {
    // Keeps the cookie given to StartAt or StopAt, which ties an event to its request. The other
    // parameter is dropped.
    events.push_back({code, static_cast<std::uint32_t>(cookie)});
    return com::S_OK;
  }
  std::vector<std::pair<std::int32_t, std::uint32_t>> events;
};

class StreamControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pool has a single buffer, so At must give its sample back before the next call can get
    // one.
    AllocatorProperties want{1, 4, 1, 0}, got;
    ASSERT_EQ(allocator_->SetProperties(want, &got), com::S_OK);
    ASSERT_EQ(allocator_->Commit(), com::S_OK);
    sink_ = com::MakeObject<EventLog>();
    holder_ = ComPtr<IMediaEventSink>::Adopt(sink_);
    control_.SetFilterGraph(sink_);
  }
  // Asks for the state of a sample that lasts from t to t + 1. The local pointer releases the
  // sample on return.
  BaseStreamControl::StreamState At(ReferenceTime t) {
    ComPtr<IMediaSample> s;
    allocator_->GetBuffer(s.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
    ReferenceTime stop = t + 1;
    s->SetTime(&t, &stop);
    return control_.CheckStreamState(s.Get());
  }

  ComPtr<IMemAllocator> allocator_ = MemAllocator::Create();
  BaseStreamControl control_;
  EventLog* sink_ = nullptr;
  ComPtr<IMediaEventSink> holder_;
};

TEST_F(StreamControlTest, FlowsWithoutRequests) {
  EXPECT_EQ(At(0), BaseStreamControl::kFlowing);
  EXPECT_TRUE(sink_->events.empty());
}

TEST_F(StreamControlTest, StartAndStopTimesWithTheirEvents) {
  const ReferenceTime start = 100, stop = 200;
  control_.StartAt(&start, 7);
  control_.StopAt(&stop, false, 8);
  EXPECT_EQ(At(50), BaseStreamControl::kDiscarding);
  EXPECT_EQ(At(100), BaseStreamControl::kFlowing);
  EXPECT_EQ(At(150), BaseStreamControl::kFlowing);
  // A sample that starts exactly at the stop time is already discarded, while one that starts
  // exactly at the start time, 100, flows.
  EXPECT_EQ(At(200), BaseStreamControl::kDiscarding);
  EXPECT_EQ(At(250), BaseStreamControl::kDiscarding);
  const std::vector<std::pair<std::int32_t, std::uint32_t>> expected = {
      {EC_STREAM_CONTROL_STARTED, 7}, {EC_STREAM_CONTROL_STOPPED, 8}};
  // Each event comes once, on the change of state: the sample at 250 adds no second stop event.
  EXPECT_EQ(sink_->events, expected);
  StreamInfo info;
  control_.GetInfo(&info);
  EXPECT_EQ(info.dwFlags,
            AM_STREAM_INFO_START_DEFINED | AM_STREAM_INFO_STOP_DEFINED | AM_STREAM_INFO_DISCARDING);
}

TEST_F(StreamControlTest, NullStartsAtOnceAndMaxTimeCancels) {
  const ReferenceTime never = kMaxTime;
  control_.StartAt(nullptr, 1);
  control_.StopAt(&never, false, 2);
  EXPECT_EQ(At(-5), BaseStreamControl::kFlowing);
  // The sample ends at kMaxTime - 9, so its stop time does not overflow.
  EXPECT_EQ(At(kMaxTime - 10), BaseStreamControl::kFlowing);
  control_.StopAt(nullptr, true, 3);  // at once, with one sample more
  EXPECT_EQ(At(0), BaseStreamControl::kFlowing);
  EXPECT_EQ(At(1), BaseStreamControl::kDiscarding);
  // Cancelling both requests brings the stream back from discarding to flowing.
  control_.StartAt(&never, 0);
  control_.StopAt(&never, false, 0);
  EXPECT_EQ(At(2), BaseStreamControl::kFlowing);
}

}  // namespace
}  // namespace vidane::dshow
