/*
 * Checks how OutputQueue hands samples and stream markers to a downstream pin, both directly and
 * through a thread of its own. Each test takes samples from a small pool, marks their first byte
 * with a number and gives them to the queue, while the input pin writes down what arrives and on
 * which thread. The log is then compared with the expected order. Calls may come from the queue's
 * thread, so the log sits behind a lock, and a test with such a thread waits for idle, or destroys
 * the queue, before it looks at the results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "com/object.h"
#include "dshow/mem_allocator.h"
#include "dshow/output_queue.h"
#include "platform/lock.h"

namespace vidane::dshow {
namespace {

// An input pin that records what reaches it, in order, and on which thread.
class RecordingInput final : public IPin, public IMemInputPin, public com::ObjectBase {
 public:
  // can_block becomes the reply of ReceiveCanBlock, which decides between direct and threaded
  // delivery in automatic mode. answer is returned for sample batches only; markers get S_OK
  // whatever it is.
  RecordingInput(bool can_block, HRESULT answer) : can_block_(can_block), answer_(answer) {}
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (iid == IPin::kIid) return GetInterface(static_cast<IPin*>(this), out);
    if (iid == IMemInputPin::kIid) return GetInterface(static_cast<IMemInputPin*>(this), out);
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }

  HRESULT Connect(IPin*, const MediaType*) override { return com::E_NOTIMPL; }
  HRESULT ReceiveConnection(IPin*, const MediaType&) override { return com::E_NOTIMPL; }
  HRESULT Disconnect() override { return com::E_NOTIMPL; }
  HRESULT ConnectedTo(IPin**) override { return com::E_NOTIMPL; }
  HRESULT ConnectionMediaType(MediaType*) override { return com::E_NOTIMPL; }
  HRESULT QueryPinInfo(PinInfo*) override { return com::E_NOTIMPL; }
  HRESULT QueryDirection(PinDirection* d) override {
    *d = PINDIR_INPUT;
    return com::S_OK;
  }
  HRESULT QueryId(std::string*) override { return com::E_NOTIMPL; }
  HRESULT QueryAccept(const MediaType&) override { return com::S_OK; }
  HRESULT EnumMediaTypes(IEnumMediaTypes**) override { return com::E_NOTIMPL; }
  HRESULT EndOfStream() override { return Note("eos"); }
  HRESULT BeginFlush() override { return Note("begin-flush"); }
  HRESULT EndFlush() override { return Note("end-flush"); }
  HRESULT NewSegment(ReferenceTime start, ReferenceTime, double) override {
    return Note("segment " + std::to_string(start));
  }
  HRESULT GetAllocator(IMemAllocator**) override { return com::E_NOTIMPL; }
  HRESULT NotifyAllocator(IMemAllocator*, bool) override { return com::S_OK; }
  HRESULT GetAllocatorRequirements(AllocatorProperties*) override { return com::E_NOTIMPL; }
  // The queue is expected to use ReceiveMultiple even for a batch of one, so a sample sent alone
  // is answered with an error.
  HRESULT Receive(IMediaSample*) override { return com::E_UNEXPECTED; }
  HRESULT ReceiveMultiple(IMediaSample** samples, std::int32_t count,
                          std::int32_t* processed) override {
    std::string batch = "batch";
    for (std::int32_t i = 0; i < count; ++i) {
      std::uint8_t* p = nullptr;
      samples[i]->GetPointer(&p);
      // The byte is promoted to int, so to_string writes digits: samples marked 1, 2 and 3 give
      // "batch 1 2 3".
      batch += " " + std::to_string(p[0]);
    }
    *processed = count;
    // Logged before the answer is given, so a refused batch still appears in the log. That is how
    // a test tells a refused sample from a discarded one.
    Note(batch);
    return answer_;
  }
  HRESULT ReceiveCanBlock() override { return can_block_ ? com::S_OK : com::S_FALSE; }

  // Returns a copy, since the queue's thread may append to the log as soon as the lock is
  // released.
  std::vector<std::string> Log() {
    platform::LockHolder h(lock_);
    return log_;
  }
  std::thread::id LastThread() {
    platform::LockHolder h(lock_);
    return thread_;
  }

 private:
  HRESULT Note(std::string what) {
    platform::LockHolder h(lock_);
    log_.push_back(std::move(what));
    // Each call overwrites this, so LastThread speaks for the latest entry only.
    thread_ = std::this_thread::get_id();
    return com::S_OK;
  }
  const bool can_block_;
  const HRESULT answer_;
  platform::Lock lock_;
  std::vector<std::string> log_ GUARDED_BY(lock_);
  std::thread::id thread_ GUARDED_BY(lock_);
};

class OutputQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Eight buffers of four bytes are more than any test here has outstanding at once, so
    // GetBuffer never has to wait for one.
    AllocatorProperties want{8, 4, 1, 0}, got;
    ASSERT_EQ(allocator_->SetProperties(want, &got), com::S_OK);
    ASSERT_EQ(allocator_->Commit(), com::S_OK);
  }
  // A sample whose first byte is n, with the one reference the queue takes over.
  IMediaSample* Sample(std::uint8_t n) {
    IMediaSample* s = nullptr;
    EXPECT_EQ(allocator_->GetBuffer(&s, nullptr, nullptr, 0), com::S_OK);
    std::uint8_t* p = nullptr;
    s->GetPointer(&p);
    p[0] = n;
    return s;
  }
  ComPtr<IPin> Input(bool can_block, HRESULT answer = com::S_OK) {
    // input_ only borrows the object. The returned pointer holds the reference, so a test must
    // keep it for as long as it reads the log.
    input_ = com::MakeObject<RecordingInput>(can_block, answer);
    return ComPtr<IPin>::Adopt(static_cast<IPin*>(input_));
  }
  // Polls up to 5000 times, 1 ms apart, so a stuck queue fails the test after some seconds instead
  // of hanging it.
  bool WaitIdle(OutputQueue& q) {
    for (int i = 0; i < 5000 && !q.IsIdle(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return q.IsIdle();
  }

  ComPtr<IMemAllocator> allocator_ = MemAllocator::Create();
  RecordingInput* input_ = nullptr;
};

TEST_F(OutputQueueTest, WithoutAQueueDeliversOnTheCallingThread) {
  auto pin = Input(false);
  HRESULT hr = com::E_FAIL;
  // The fourth argument asks for a thread, but the third turns on automatic mode, which goes by
  // the pin's ReceiveCanBlock instead.
  OutputQueue q(pin.Get(), &hr, true, true, 1, false, 10, 0);
  ASSERT_EQ(hr, com::S_OK);
  EXPECT_FALSE(q.IsQueued());  // automatic mode: the input never blocks
  EXPECT_EQ(q.Receive(Sample(1)), com::S_OK);
  q.NewSegment(5, 6, 1.0);
  EXPECT_EQ(q.Receive(Sample(2)), com::S_OK);
  q.EOS();
  EXPECT_EQ(input_->LastThread(), std::this_thread::get_id());
  const std::vector<std::string> expected = {"batch 1", "segment 5", "batch 2", "eos"};
  EXPECT_EQ(input_->Log(), expected);
}

TEST_F(OutputQueueTest, ExactBatchesWaitUntilFullOrSent) {
  auto pin = Input(false);
  HRESULT hr;
  OutputQueue q(pin.Get(), &hr, false, false, 3, true, 10, 0);
  q.Receive(Sample(1));
  q.Receive(Sample(2));
  // Two samples are short of the exact batch of three, so nothing has been sent. The third
  // completes it, and sample 4 then waits alone until SendAnyway pushes it out.
  EXPECT_TRUE(input_->Log().empty());
  q.Receive(Sample(3));
  q.Receive(Sample(4));
  q.SendAnyway();
  const std::vector<std::string> expected = {"batch 1 2 3", "batch 4"};
  EXPECT_EQ(input_->Log(), expected);
}

TEST_F(OutputQueueTest, QueueThreadKeepsTheOrderOfSamplesAndMarkers) {
  auto pin = Input(true);
  HRESULT hr;
  OutputQueue q(pin.Get(), &hr, true, false, 1, false, 10, 0);
  ASSERT_TRUE(q.IsQueued());  // automatic mode: the input may block
  for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(q.Receive(Sample(i)), com::S_OK);
  q.NewSegment(7, 8, 1.0);
  q.Receive(Sample(4));
  q.EOS();
  // Receive only hands the sample over here, so the log is complete only after the thread has
  // worked through the list.
  ASSERT_TRUE(WaitIdle(q));
  const std::vector<std::string> expected = {"batch 1",   "batch 2", "batch 3",
                                             "segment 7", "batch 4", "eos"};
  EXPECT_EQ(input_->Log(), expected);
  EXPECT_NE(input_->LastThread(), std::this_thread::get_id());
}

TEST_F(OutputQueueTest, AFailedDeliveryDiscardsUntilTheFlushEnds) {
  auto pin = Input(false, VFW_E_WRONG_STATE);
  HRESULT hr;
  OutputQueue q(pin.Get(), &hr, false, false, 1, false, 10, 0);
  EXPECT_EQ(q.Receive(Sample(1)), VFW_E_WRONG_STATE);
  EXPECT_EQ(q.Receive(Sample(2)), VFW_E_WRONG_STATE);  // discarded, not delivered
  // The flush clears the remembered failure. The expected log has both flush calls but no "batch
  // 2", which shows that the second sample never reached the pin.
  q.BeginFlush();
  q.EndFlush();
  EXPECT_EQ(q.Receive(Sample(3)), VFW_E_WRONG_STATE);  // delivered again (and refused again)
  const std::vector<std::string> expected = {"batch 1", "begin-flush", "end-flush", "batch 3"};
  EXPECT_EQ(input_->Log(), expected);
  // Every sample came back to the pool.
  allocator_->Decommit();
  AllocatorProperties again{1, 4, 1, 0}, got;
  EXPECT_EQ(allocator_->SetProperties(again, &got), com::S_OK);
}

TEST_F(OutputQueueTest, DestroyingTheQueueReleasesWhatIsQueued) {
  auto pin = Input(true);
  {
    HRESULT hr;
    OutputQueue q(pin.Get(), &hr, false, true, 100, true, 10, 0);  // never a full batch
    // Five samples never fill the batch of 100, so all of them are still held when the block ends
    // and the queue is destroyed.
    for (std::uint8_t i = 0; i < 5; ++i) q.Receive(Sample(i));
  }
  allocator_->Decommit();
  AllocatorProperties again{1, 4, 1, 0}, got;
  EXPECT_EQ(allocator_->SetProperties(again, &got), com::S_OK);  // no buffer outstanding
}

}  // namespace
}  // namespace vidane::dshow
