// Thread message queues. Every thread gets one queue the first time it asks for one (by taking,
// peeking or waiting for messages, by creating a window, or with EnsureThreadQueue); the queue
// lives until the thread ends. A process-wide table maps thread ids to the queues of living
// threads, so that any thread can post to any other by id.
//
// Posting never blocks on the receiver: a post appends under a short lock and wakes the receiver
// only when it is waiting. The receiver takes everything queued at once into a private batch, so
// a busy receiver costs posters no wake-ups and itself one lock per batch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>

#include "platform/lock.h"
#include "platform/message.h"
#include "platform/thread_annotations.h"
#include "platform/thread_id.h"

namespace vidane::platform {

enum class PeekMode { kKeep, kRemove };

// One thread's queue. Any thread may call Post, Close and IsOpen; only the owner thread (the one
// that takes messages out) may call Get, Peek and WaitUntil.
class MessageQueue : public std::enable_shared_from_this<MessageQueue> {
 public:
  explicit MessageQueue(ThreadId owner) : owner_(owner) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  ThreadId owner() const { return owner_; }

  // Appends `message`; false once the queue is closed.
  bool Post(const Message& message) EXCLUDES(lock_);

  // Waits for the next message and takes it out. False when that message is kMsgQuit (which is
  // still stored in `out`); true for any other message.
  bool Get(Message* out) EXCLUDES(lock_);

  // The next message without waiting: false when none is queued. kRemove takes it out.
  bool Peek(Message* out, PeekMode mode) EXCLUDES(lock_);

  // Waits until a message is queued or `deadline` passes; true when one is queued.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(lock_);

  // Refuses further posts and drops what is queued. Idempotent.
  void Close() EXCLUDES(lock_);
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }

 private:
  // Moves the posted messages into the owner's batch when the batch is empty.
  void Refill() EXCLUDES(lock_);

  const ThreadId owner_;
  Lock lock_;
  std::condition_variable posted_;
  std::deque<Message> inbox_ GUARDED_BY(lock_);
  bool waiting_ GUARDED_BY(lock_) = false;  // the owner sleeps on posted_
  bool closed_ GUARDED_BY(lock_) = false;
  std::atomic<bool> open_{true};  // mirrors !closed_ for lock-free liveness checks
  std::deque<Message> batch_;     // owner thread only: taken from inbox_, not yet handed out
};

// The calling thread's queue, created on first use.
MessageQueue& CurrentThreadQueue();

// Creates the calling thread's queue if it has none, so that others can post to it from now on.
void EnsureThreadQueue();

// The queue of a living thread that has one, else null.
std::shared_ptr<MessageQueue> FindThreadQueue(ThreadId thread);

// Posts a message with no window to `thread`. False when that thread has no queue or has ended.
bool PostThreadMessage(ThreadId thread, std::uint32_t id, std::uintptr_t wparam = 0,
                       std::intptr_t lparam = 0);

// Posts kMsgQuit with `exit_code` to `thread`; false as PostThreadMessage.
bool PostQuit(ThreadId thread, int exit_code = 0);

// Posts kMsgQuit with `exit_code` to the calling thread.
void PostQuitMessage(int exit_code = 0);

// The calling thread's queue: see MessageQueue::Get, Peek and WaitUntil.
bool GetMessage(Message* out);
bool PeekMessage(Message* out, PeekMode mode = PeekMode::kRemove);
bool WaitForMessage(std::chrono::milliseconds timeout);

}  // namespace vidane::platform
