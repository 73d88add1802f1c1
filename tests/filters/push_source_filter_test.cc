// The push source's hand-off between the camera thread (DeliverFrame) and its streaming thread,
// driven by a manual clock, so the 2000 ms bound passes without sleeping.
#include "filters/push_source_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "../dshow/test_filters.h"
#include "com/object.h"
#include "dshow/formats.h"
#include "platform/clock.h"
#include "push_source.h"

namespace vidane::filters {
namespace {

using dshow::testing::TestSink;

constexpr std::int32_t kWidth = 8, kHeight = 4;

class PushSourceHandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filter_ = PushSourceFilter::Create();
    ASSERT_TRUE(filter_);
    dshow::VideoInfoHeader format{};
    format.bmiHeader = testing::Header(kWidth, kHeight, 24);
    format.AvgTimePerFrame = 333'333;
    filter_->SetSourceFormat(&format);
    frame_header_ = format.bmiHeader;
    // The camera sends MJPG: the frames are the frame sink's decoded pictures, which the
    // streaming thread copies out of the caller's memory.
    input_header_ = frame_header_;
    input_header_.biCompression = dshow::MakeFourcc('M', 'J', 'P', 'G');
    sink_holder_ = TestSink::Create(&sink_);
    ASSERT_EQ(filter_->pin()->Connect(sink_->In(), nullptr), com::S_OK);
    ASSERT_EQ(sink_->Run(0), com::S_OK);
    WhileTheClockRuns([&] { filter_->Run(0); });
    ASSERT_EQ(filter_->State(), dshow::State_Running);
  }

  void TearDown() override {
    WhileTheClockRuns([&] { filter_->Stop(); });
    sink_->Stop();
    filter_->pin()->Disconnect();
    sink_->In()->Disconnect();
    filter_->ReleaseResources();
  }

  // Runs `change` (a state change) while the clock moves: the streaming thread answers commands
  // at the end of its 50 ms waits.
  void WhileTheClockRuns(const std::function<void()>& change) {
    std::atomic<bool> done{false};
    std::thread changer([&] {
      change();
      done.store(true);
    });
    while (!done.load()) {
      clock_.Advance(PushSourcePin::kLoopWaitMs);
      std::this_thread::yield();
    }
    changer.join();
  }

  // A frame whose first four bytes hold `number` and whose other bytes are `fill`.
  std::vector<std::uint8_t> Frame(std::uint32_t number, std::uint8_t fill = 0x11) {
    std::vector<std::uint8_t> bytes(frame_header_.biSizeImage, fill);
    std::memcpy(bytes.data(), &number, sizeof number);
    return bytes;
  }
  void Deliver(std::vector<std::uint8_t>& bytes) {
    const FrameData data{bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                         static_cast<std::uint32_t>(bytes.size())};
    filter_->DeliverFrame(input_header_, nullptr, nullptr, frame_header_, &data);
  }
  // DeliverFrame on a thread of its own, given up after the 2000 ms bound of the clock.
  void DeliverUntilTimedOut(std::vector<std::uint8_t>& bytes) {
    std::thread camera([&] { Deliver(bytes); });
    clock_.WaitForSleepers(1);  // the camera thread waits for its acknowledgement
    clock_.Advance(PushSourceFilter::kDeliverTimeoutMs);
    camera.join();
  }

  platform::ManualClock clock_;
  platform::ScopedProcessClock scoped_clock_{clock_};
  com::ComPtr<PushSourceFilter> filter_;
  TestSink* sink_ = nullptr;
  com::ComPtr<dshow::IBaseFilter> sink_holder_;
  dshow::BitmapInfoHeader frame_header_{}, input_header_{};
};

// The streaming thread is held downstream while a frame's DeliverFrame gives up; the caller
// then reuses the frame's memory. When the thread comes back and wakes for that frame, it must
// find it gone: the frame is dropped and counted, its bytes never reach the file.
TEST_F(PushSourceHandOffTest, AFrameGivenUpIsNeverReadByAThreadThatWakesLate) {
  std::promise<void> entered, gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> first{true};
  sink_->on_receive = [&] {
    if (first.exchange(false)) {
      entered.set_value();
      open.wait();
    }
  };

  std::vector<std::uint8_t> held = Frame(1);
  std::thread camera([&] { Deliver(held); });
  entered.get_future().wait();  // frame 1 is downstream, the streaming thread stuck there
  clock_.WaitForSleepers(1);
  clock_.Advance(PushSourceFilter::kDeliverTimeoutMs);
  camera.join();

  std::vector<std::uint8_t> late = Frame(2);
  DeliverUntilTimedOut(late);
  // The camera has its buffer back and writes the next picture into it.
  late = Frame(0xEEEEEEEE, 0xEE);

  gate.set_value();
  // The streaming thread has woken for frame 2 and is back in its wait.
  clock_.WaitForSleepers(1);
  EXPECT_EQ(sink_->Count(), 1u);

  // The hand-off goes on: a later frame is delivered and its own acknowledgement ends the wait.
  std::vector<std::uint8_t> next = Frame(3);
  Deliver(next);
  const auto samples = sink_->Samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].number, 1);
  EXPECT_EQ(samples[1].number, 3);
  std::int32_t dropped = -1, taken = -1;
  filter_->pin()->GetNumDropped(&dropped);
  filter_->pin()->GetNumNotDropped(&taken);
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(taken, 2);
}

// A stream holding what a saved push source wrote: its version, 0.
class VersionStream final : public dshow::IStream, public com::ObjectBase {
 public:
  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT Read(void* data, com::ULONG size, com::ULONG* read) override {
    const com::ULONG n = std::min<com::ULONG>(size, static_cast<com::ULONG>(4 - pos_));
    std::memset(data, 0, n);
    pos_ += n;
    if (read) *read = n;
    return n == size ? com::S_OK : com::S_FALSE;
  }
  com::HRESULT Write(const void*, com::ULONG, com::ULONG*) override { return com::E_NOTIMPL; }

 private:
  std::size_t pos_ = 0;
};

// Loading makes the pin of a filter that has none and refuses a filter that has it; both
// persistence interfaces name the filter's class.
TEST(PushSourcePersistTest, LoadsMakeTheMissingPinAndRefuseAPresentOne) {
  struct Case {
    const char* name;
    com::HRESULT (*load)(PushSourceFilter&);
    com::HRESULT with_pin;
    com::HRESULT without_pin;
  } cases[] = {
      {"InitNew", [](PushSourceFilter& f) { return f.InitNew(); }, com::E_ALREADY_INITIALIZED,
       com::S_OK},
      {"property bag",
       [](PushSourceFilter& f) { return f.Load(static_cast<dshow::IPropertyBag*>(nullptr)); },
       com::E_UNEXPECTED, com::S_OK},
      {"stream",
       [](PushSourceFilter& f) {
         auto stream = com::ComPtr<VersionStream>::Adopt(com::MakeObject<VersionStream>());
         return static_cast<dshow::IPersistStream&>(f).Load(stream.Get());
       },
       com::E_ALREADY_INITIALIZED, com::S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = PushSourceFilter::Create();
    EXPECT_EQ(c.load(*filter), c.with_pin);
    EXPECT_EQ(filter->GetPinCount(), 1);
    filter->ReleaseResources();
    EXPECT_EQ(filter->GetPinCount(), 0);
    EXPECT_EQ(c.load(*filter), c.without_pin);
    // InitNew makes nothing; the loads make the one pin.
    const bool made = std::string_view(c.name) != "InitNew";
    EXPECT_EQ(filter->GetPinCount(), made ? 1 : 0);
    EXPECT_EQ(filter->pin() != nullptr, made);
    filter->ReleaseResources();
  }

  auto filter = PushSourceFilter::Create();
  EXPECT_EQ(filter->Save(static_cast<dshow::IPropertyBag*>(nullptr), true, true), com::E_NOTIMPL);
  for (const dshow::IID& iid : {dshow::IPersistPropertyBag::kIid, dshow::IPersistStream::kIid}) {
    com::ComPtr<dshow::IPersist> persist;
    ASSERT_EQ(filter->QueryInterface(iid, persist.ReleaseAndGetVoidAddressOf()), com::S_OK);
    dshow::CLSID clsid{};
    EXPECT_EQ(persist->GetClassID(&clsid), com::S_OK);
    EXPECT_EQ(clsid, kClsidPushSourceFilter);
  }
  filter->ReleaseResources();
}

}  // namespace
}  // namespace vidane::filters
