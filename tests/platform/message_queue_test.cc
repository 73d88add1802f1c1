/*
 * Checks the per-thread message queue: posting, getting, peeking, waiting, quitting and refusal
 * once a queue is gone. Posts are addressed by thread id and succeed only while that thread has a
 * living queue, so receivers make sure of theirs before another thread posts. GetMessage returns
 * false for a quit message, and the queue goes on working after it.
 */
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace vidane::platform {
namespace {

using std::chrono::milliseconds;

// Each case runs its receiving side on a fresh thread, so every case starts with an empty queue.
template <class Fn>
void OnNewThread(Fn fn) {
  std::thread thread(fn);
  thread.join();
}

TEST(MessageQueueTest, GetReturnsMessagesInPostOrderAndStopsAtQuit) {
  OnNewThread([] {
    ThreadId self = CurrentThreadId();
    // This must come before the poster starts, or its first posts could find no queue and fail.
    EnsureThreadQueue();
    std::thread poster([self] {
      for (std::uint32_t i = 0; i < 100; ++i) {
        ASSERT_TRUE(PostThreadMessage(self, kMsgUser + i, i, -static_cast<std::intptr_t>(i)));
      }
      ASSERT_TRUE(PostQuit(self, 3));
    });
    Message m;
    for (std::uint32_t i = 0; i < 100; ++i) {
      ASSERT_TRUE(GetMessage(&m));
      // The whole message is compared, so for i = 2 it must be kMsgUser + 2 with parameters 2 and
      // -2 and no window.
      EXPECT_EQ(m, (Message{kNoWindow, kMsgUser + i, i, -static_cast<std::intptr_t>(i)}));
    }
    EXPECT_FALSE(GetMessage(&m));
    EXPECT_EQ(m.id, kMsgQuit);
    EXPECT_EQ(m.wparam, 3u);
    poster.join();
  });
}

TEST(MessageQueueTest, MessagesPostedAfterQuitStillArriveLater) {
  OnNewThread([] {
    // The thread has not called EnsureThreadQueue. The post below succeeds only because this call
    // has already given it a queue.
    PostQuitMessage(0);
    ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), kMsgUser));
    Message m;
    EXPECT_FALSE(GetMessage(&m));
    EXPECT_TRUE(GetMessage(&m));
    EXPECT_EQ(m.id, kMsgUser);
  });
}

TEST(MessageQueueTest, PeekKeepsOrRemoves) {
  OnNewThread([] {
    Message m;
    EXPECT_FALSE(PeekMessage(&m));

    ThreadId self = CurrentThreadId();
    ASSERT_TRUE(PostThreadMessage(self, kMsgUser + 1));
    ASSERT_TRUE(PostThreadMessage(self, kMsgUser + 2));

    // Keeping leaves the message at the front, so the next peek sees kMsgUser + 1 again and only
    // the one after it reaches kMsgUser + 2.
    ASSERT_TRUE(PeekMessage(&m, PeekMode::kKeep));
    EXPECT_EQ(m.id, kMsgUser + 1);
    ASSERT_TRUE(PeekMessage(&m, PeekMode::kRemove));
    EXPECT_EQ(m.id, kMsgUser + 1);
    ASSERT_TRUE(PeekMessage(&m, PeekMode::kRemove));
    EXPECT_EQ(m.id, kMsgUser + 2);
    EXPECT_FALSE(PeekMessage(&m));

    // A quit is an ordinary message to Peek.
    PostQuitMessage(0);
    ASSERT_TRUE(PeekMessage(&m));
    EXPECT_EQ(m.id, kMsgQuit);
  });
}

TEST(MessageQueueTest, WaitForMessageTimesOutOrWakesOnPost) {
  OnNewThread([] {
    EXPECT_FALSE(WaitForMessage(milliseconds(10)));

    ThreadId self = CurrentThreadId();
    std::thread poster([self] {
      std::this_thread::sleep_for(milliseconds(20));
      EXPECT_TRUE(PostThreadMessage(self, kMsgUser));
    });
    // Ten seconds is only an upper bound. The wait should end when the poster posts, after about
    // 20 ms.
    EXPECT_TRUE(WaitForMessage(milliseconds(10'000)));
    poster.join();

    // Waiting does not take the message out.
    EXPECT_TRUE(WaitForMessage(milliseconds(0)));
    Message m;
    ASSERT_TRUE(PeekMessage(&m));
    EXPECT_EQ(m.id, kMsgUser);
  });
}

TEST(MessageQueueTest, PostToThreadWithoutLivingQueueFails) {
  ThreadId ended = 0;
  OnNewThread([&] {
    EnsureThreadQueue();
    // Written on the other thread but read only after OnNewThread has joined it, so no lock is
    // needed.
    ended = CurrentThreadId();
  });
  EXPECT_FALSE(PostThreadMessage(ended, kMsgUser));
  EXPECT_FALSE(PostQuit(ended));
  EXPECT_EQ(FindThreadQueue(ended), nullptr);

  // A living thread that never asked for a queue has none.
  std::promise<ThreadId> id;
  // Keeps the idle thread alive during the post, so that the refusal comes from the missing queue
  // and not from an ended thread.
  std::promise<void> release;
  std::thread idle([&] {
    id.set_value(CurrentThreadId());
    release.get_future().wait();
  });
  EXPECT_FALSE(PostThreadMessage(id.get_future().get(), kMsgUser));
  release.set_value();
  idle.join();

  EXPECT_FALSE(PostThreadMessage(0, kMsgUser));
}

TEST(MessageQueueTest, ClosedQueueRefusesPosts) {
  MessageQueue queue(CurrentThreadId());
  EXPECT_TRUE(queue.Post(Message{kNoWindow, kMsgUser, 0, 0}));
  queue.Close();
  EXPECT_FALSE(queue.IsOpen());
  EXPECT_FALSE(queue.Post(Message{kNoWindow, kMsgUser, 0, 0}));
  Message m;
  // The message accepted before Close is no longer handed out either.
  EXPECT_FALSE(queue.Peek(&m, PeekMode::kRemove));
}

TEST(MessageQueueTest, PostsFromManyThreadsAllArriveInEachPostersOrder) {
  constexpr int kPosters = 8;
  constexpr std::uintptr_t kEach = 2000;
  OnNewThread([] {
    ThreadId self = CurrentThreadId();
    EnsureThreadQueue();
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([self, p] {
        for (std::uintptr_t i = 0; i < kEach; ++i)
          ASSERT_TRUE(PostThreadMessage(self, kMsgUser, i, p));
      });
    }
    // next[p] is the parameter expected next from poster p. Posters may interleave freely, but a
    // lost, repeated or reordered message breaks the match for its own poster.
    std::vector<std::uintptr_t> next(kPosters, 0);
    Message m;
    for (std::uintptr_t n = 0; n < kPosters * kEach; ++n) {
      ASSERT_TRUE(GetMessage(&m));
      ASSERT_EQ(m.wparam, next[m.lparam]) << "from poster " << m.lparam;
      ++next[m.lparam];
    }
    for (auto& t : posters) t.join();
    // All 8 * 2000 = 16000 messages were taken above, so anything found here would be a duplicate.
    EXPECT_FALSE(PeekMessage(&m));
  });
}

}  // namespace
}  // namespace vidane::platform
