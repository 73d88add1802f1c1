/*
 * Checks a pool of media samples through its life: settings, commit, handing out, return and
 * decommit. A size has to be set before Commit, and GetBuffer hands out samples only while the
 * pool is committed. A sample goes back when its last reference is dropped, not by a call, so the
 * tests steer the pool by setting their pointers to null. Pools of a single buffer make waiting
 * and reuse predictable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dshow/mem_allocator.h"

namespace vidane::dshow {
namespace {

// The defaults, alignment 1 and no prefix, leave the size as asked; only the alignment test sets
// them otherwise.
AllocatorProperties Props(int count, int size, int align = 1, int prefix = 0) {
  AllocatorProperties p;
  p.cBuffers = count;
  p.cbBuffer = size;
  p.cbAlign = align;
  p.cbPrefix = prefix;
  return p;
}

// A committed allocator of `count` buffers of `size` bytes.
ComPtr<IMemAllocator> Committed(int count, int size) {
  auto a = MemAllocator::Create();
  AllocatorProperties got;
  EXPECT_EQ(a->SetProperties(Props(count, size), &got), com::S_OK);
  EXPECT_EQ(a->Commit(), com::S_OK);
  return a;
}

TEST(MemAllocatorTest, SizesRoundUpSoEveryBufferIsAligned) {
  auto a = MemAllocator::Create();
  AllocatorProperties got;
  ASSERT_EQ(a->SetProperties(Props(3, 100, 64, 8), &got), com::S_OK);
  EXPECT_EQ(got.cBuffers, 3);
  EXPECT_EQ(got.cbBuffer, 120);  // 100 + 8 rounded to 128, less the prefix
  EXPECT_EQ(got.cbAlign, 64);
  ASSERT_EQ(a->Commit(), com::S_OK);
  for (int i = 0; i < 3; ++i) {
    ComPtr<IMediaSample> s;
    ASSERT_EQ(a->GetBuffer(s.ReleaseAndGetAddressOf(), nullptr, nullptr, 0), com::S_OK);
    std::uint8_t* p = nullptr;
    s->GetPointer(&p);
    // The pointer is to the data, 8 bytes past the start of the buffer. It is the start, with the
    // prefix, that lies on a multiple of 64, so the data pointer itself does not.
    EXPECT_EQ((reinterpret_cast<std::uintptr_t>(p) - 8) % 64, 0u);
    EXPECT_EQ(s->GetSize(), 120);
  }
}

TEST(MemAllocatorTest, RefusesBadSettings) {
  auto a = MemAllocator::Create();
  AllocatorProperties got;
  // The alignment has to be a power of two, which 3 is not.
  EXPECT_EQ(a->SetProperties(Props(1, 10, 3), &got), VFW_E_BADALIGN);
  EXPECT_EQ(a->SetProperties(Props(-1, 10), &got), com::E_INVALIDARG);
  // The two refused calls left nothing behind, so Commit still finds no size.
  EXPECT_EQ(a->Commit(), VFW_E_SIZENOTSET);
  ASSERT_EQ(a->SetProperties(Props(1, 10), &got), com::S_OK);
  ASSERT_EQ(a->Commit(), com::S_OK);
  EXPECT_EQ(a->SetProperties(Props(2, 10), &got), VFW_E_ALREADY_COMMITTED);
  ComPtr<IMediaSample> s;
  ASSERT_EQ(a->GetBuffer(s.ReleaseAndGetAddressOf(), nullptr, nullptr, 0), com::S_OK);
  a->Decommit();
  // Decommit does not take back the sample that is still held. Until it is released the settings
  // stay locked, now with an error of their own.
  EXPECT_EQ(a->SetProperties(Props(2, 10), &got), VFW_E_BUFFERS_OUTSTANDING);
  s = nullptr;
  EXPECT_EQ(a->SetProperties(Props(2, 10), &got), com::S_OK);
}

TEST(MemAllocatorTest, GetBufferWaitsForAReturnedBuffer) {
  auto a = Committed(1, 16);
  ComPtr<IMediaSample> first;
  ASSERT_EQ(a->GetBuffer(first.ReleaseAndGetAddressOf(), nullptr, nullptr, 0), com::S_OK);
  ComPtr<IMediaSample> second;
  // The only buffer is out, so the call that may not wait gives up at once, where the waiter below
  // blocks.
  EXPECT_EQ(a->GetBuffer(second.ReleaseAndGetAddressOf(), nullptr, nullptr, AM_GBF_NOWAIT),
            VFW_E_TIMEOUT);
  std::atomic<bool> got_it{false};
  std::thread waiter([&] {
    ComPtr<IMediaSample> s;
    EXPECT_EQ(a->GetBuffer(s.ReleaseAndGetAddressOf(), nullptr, nullptr, 0), com::S_OK);
    got_it = true;
  });
  // Gives the thread time to reach its wait. If it is slower than this, the check below still
  // holds, since no buffer is free yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got_it);
  first = nullptr;  // back to the pool
  // The join returns only if releasing the sample woke the waiter; a lost wake-up would hang the
  // test here.
  waiter.join();
  EXPECT_TRUE(got_it);
}

TEST(MemAllocatorTest, DecommitWakesWaitersAndFreesWhenTheLastBufferReturns) {
  // Declared outside the block, so it outlives the test's own reference to the allocator.
  ComPtr<IMediaSample> held;
  {
    auto a = Committed(1, 16);
    ASSERT_EQ(a->GetBuffer(held.ReleaseAndGetAddressOf(), nullptr, nullptr, 0), com::S_OK);
    // Needs no atomic: the thread writes it and the test reads it only after the join.
    HRESULT waited = com::S_OK;
    std::thread waiter([&] {
      ComPtr<IMediaSample> s;
      waited = a->GetBuffer(s.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a->Decommit();
    waiter.join();
    EXPECT_EQ(waited, VFW_E_NOT_COMMITTED);
    ComPtr<IMediaSample> s;
    EXPECT_EQ(a->GetBuffer(s.ReleaseAndGetAddressOf(), nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  }
  // The outstanding sample kept the allocator; its buffer is still writable.
  std::uint8_t* p = nullptr;
  held->GetPointer(&p);
  // Index 15 is the last byte of the 16-byte buffer, so the whole of it has to be there still.
  p[15] = 1;
  held = nullptr;  // last reference: the allocator goes with it (ASan checks the order)
}

TEST(MediaSampleTest, PropertiesAndTheirResetOnReturn) {
  // With one buffer in the pool, the second GetBuffer has to return the one used before, so
  // anything left over from its first use would show.
  auto a = Committed(1, 32);
  ComPtr<IMediaSample> s;
  ASSERT_EQ(a->GetBuffer(s.ReleaseAndGetAddressOf(), nullptr, nullptr, 0), com::S_OK);
  ReferenceTime start = 0, stop = 0;
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  ReferenceTime t0 = 100;
  s->SetTime(&t0, nullptr);
  // A start without a stop is a success code, not an error, and the start can be read.
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
  EXPECT_EQ(start, 100);
  ReferenceTime t1 = 200;
  s->SetTime(&t0, &t1);
  EXPECT_EQ(s->GetTime(&start, &stop), com::S_OK);
  EXPECT_EQ(stop, 200);
  // The length may equal the buffer size of 32 but not exceed it.
  EXPECT_EQ(s->SetActualDataLength(33), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(32), com::S_OK);
  s->SetSyncPoint(true);
  s->SetDiscontinuity(true);
  s->SetPreroll(true);
  MediaType mt(MEDIATYPE_Video, GUID_NULL);
  s->SetMediaType(&mt);
  MediaType read;
  EXPECT_EQ(s->GetMediaType(&read), com::S_OK);
  EXPECT_EQ(read.major_type, MEDIATYPE_Video);
  std::int64_t m0 = 0, m1 = 0;
  // Media time is kept apart from the sample time: the SetTime calls above did not set it.
  EXPECT_EQ(s->GetMediaTime(&m0, &m1), VFW_E_MEDIA_TIME_NOT_SET);

  // Returns the sample to the pool. The time, length, flags and type set above must all be gone
  // when it is handed out again.
  s = nullptr;
  ASSERT_EQ(a->GetBuffer(s.ReleaseAndGetAddressOf(), nullptr, nullptr, 0), com::S_OK);
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(s->GetActualDataLength(), 0);
  EXPECT_EQ(s->IsSyncPoint(), com::S_FALSE);
  EXPECT_EQ(s->IsDiscontinuity(), com::S_FALSE);
  EXPECT_EQ(s->IsPreroll(), com::S_FALSE);
  EXPECT_EQ(s->GetMediaType(&read), com::S_FALSE);
}

}  // namespace
}  // namespace vidane::dshow
