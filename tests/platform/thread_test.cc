/*
 * Checks a thread's life from creation in a suspended state, through Resume, to its end by Join,
 * by a wait on the thread itself or by Detach. Bodies report through locals captured by reference,
 * which the tests read after Join, or through events, which also hold a body at a known point so
 * that state checks do not race with it.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/event.h"

namespace vidane::platform {
namespace {

TEST(ThreadTest, RunsNothingUntilResumedAndKnowsItsIdFromTheStart) {
  int handed_over = 0;  // what the creator gives the thread between Create and Resume
  int seen = -1;
  std::atomic<ThreadId> body_id{0};
  auto thread = Thread::Create([&] {
    seen = handed_over;
    body_id = CurrentThreadId();
  });
  ASSERT_TRUE(thread.ok()) << thread.error().message;
  Thread& t = **thread;
  EXPECT_NE(t.Id(), 0u);
  EXPECT_NE(t.Id(), CurrentThreadId());
  EXPECT_FALSE(t.IsRunning());
  EXPECT_FALSE(t.HasEnded());

  // Changed between Create and Resume: a body that had started early would have copied 0 into seen
  // instead of 42.
  handed_over = 42;
  t.Resume();
  ASSERT_TRUE(t.Join().ok());
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(body_id, t.Id());
  EXPECT_TRUE(t.HasEnded());
  EXPECT_FALSE(t.IsRunning());
}

TEST(ThreadTest, IsSignalledOnceItsFunctionHasReturned) {
  Event finish(EventReset::kManual, false);
  auto thread = Thread::Create([&] { WaitOne(finish, kInfinite); });
  ASSERT_TRUE(thread.ok());
  Thread& t = **thread;
  t.Resume();
  EXPECT_TRUE(WaitOne(t, 0).timed_out());
  EXPECT_TRUE(t.IsRunning());

  finish.Set();
  EXPECT_TRUE(WaitOne(t, kInfinite).signalled());
  EXPECT_TRUE(WaitOne(t, 0).signalled()) << "stays signalled";
  EXPECT_TRUE(t.HasEnded());
}

TEST(ThreadTest, NeverResumedThreadEndsWithoutRunning) {
  std::atomic<bool> ran{false};
  {
    auto thread = Thread::Create([&] { ran = true; });
    ASSERT_TRUE(thread.ok());
    EXPECT_FALSE(thread->get()->Join().ok()) << "joining a suspended thread would never return";
  }
  EXPECT_FALSE(ran);
}

TEST(ThreadTest, JoinFromItselfIsRefused) {
  Thread* self = nullptr;
  Status join_self;
  auto thread = Thread::Create([&] { join_self = self->Join(); });
  ASSERT_TRUE(thread.ok());
  // The body reads self, so it has to be filled in before Resume lets the body run.
  self = thread->get();
  self->Resume();
  ASSERT_TRUE(self->Join().ok());
  ASSERT_FALSE(join_self.ok());
  EXPECT_EQ(join_self.error().code, EDEADLK);
}

TEST(ThreadTest, DetachedThreadOutlivesItsObject) {
  // Both events sit outside the inner scope because the detached body uses them after the Thread
  // object is gone.
  Event finish(EventReset::kManual, false);
  Event ended(EventReset::kManual, false);
  {
    auto thread = Thread::Create([&] {
      WaitOne(finish, kInfinite);
      ended.Set();
    });
    ASSERT_TRUE(thread.ok());
    (*thread)->Resume();
    (*thread)->Detach();
  }
  finish.Set();
  EXPECT_TRUE(WaitOne(ended, kInfinite).signalled());
}

}  // namespace
}  // namespace vidane::platform
