/*
 * Gives each thread that asks for one its own message queue, and lets other threads post to it by
 * thread id. Posts land in inbox_ under the lock; the owner swaps them into batch_ and reads that
 * without locking, so Get, Peek and WaitUntil must run on the owning thread. The queue is created
 * and registered at the thread's first use of it, and closed and unregistered at thread exit.
 */
#include "platform/message_queue.h"

#include <unordered_map>
#include <utility>

namespace vidane::platform {

bool MessageQueue::Post(const Message& message) {
  bool wake;
  {
    LockHolder hold(lock_);
    if (closed_) return false;
    inbox_.push_back(message);
    wake = waiting_;
  }
  // Notifying after the unlock spares the woken owner a second sleep on the mutex.
  if (wake) posted_.notify_one();
  return true;
}

void MessageQueue::Refill() {
  // Swapping only when batch_ is empty keeps messages in posting order.
  if (!batch_.empty()) return;
  LockHolder hold(lock_);
  batch_.swap(inbox_);
}

bool MessageQueue::Get(Message* out) {
  Refill();
  if (batch_.empty()) {
    LockHolder hold(lock_);
    waiting_ = true;
    // The condition is tested before sleeping, so a message posted since Refill is not missed.
    Wait(posted_, lock_, [this]() REQUIRES(lock_) { return !inbox_.empty(); });
    waiting_ = false;
    batch_.swap(inbox_);
  }
  *out = batch_.front();
  batch_.pop_front();
  // The quit message is still stored in out, so the caller can read the exit code from wparam.
  return out->id != kMsgQuit;
}

bool MessageQueue::Peek(Message* out, PeekMode mode) {
  Refill();
  if (batch_.empty()) return false;
  *out = batch_.front();
  if (mode == PeekMode::kRemove) batch_.pop_front();
  return true;
}

bool MessageQueue::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  Refill();
  if (!batch_.empty()) return true;
  LockHolder hold(lock_);
  waiting_ = true;
  // Messages stay in inbox_; the next Get or Peek fetches them through Refill.
  bool any = platform::WaitUntil(posted_, lock_, deadline,
                                 [this]() REQUIRES(lock_) { return !inbox_.empty(); });
  waiting_ = false;
  return any;
}

void MessageQueue::Close() {
  std::deque<Message> dropped;
  {
    LockHolder hold(lock_);
    closed_ = true;
    open_.store(false, std::memory_order_release);
    dropped.swap(inbox_);
  }
}

namespace {

// The process-wide map from thread ids to the queues of living threads.
class ThreadQueueTable {
 public:
  void Add(std::shared_ptr<MessageQueue> queue) EXCLUDES(lock_) {
    LockHolder hold(lock_);
    ThreadId thread = queue->owner();
    queues_[thread] = std::move(queue);
  }
  void Remove(ThreadId thread) EXCLUDES(lock_) {
    LockHolder hold(lock_);
    queues_.erase(thread);
  }
  std::shared_ptr<MessageQueue> Find(ThreadId thread) EXCLUDES(lock_) {
    LockHolder hold(lock_);
    auto it = queues_.find(thread);
    // The shared pointer keeps the queue usable for a poster even if its thread ends meanwhile;
    // Post then returns false.
    return it == queues_.end() ? nullptr : it->second;
  }

 private:
  Lock lock_;
  std::unordered_map<ThreadId, std::shared_ptr<MessageQueue>> queues_ GUARDED_BY(lock_);
};

ThreadQueueTable& Queues() {
  static ThreadQueueTable table;
  return table;
}

// Owns the calling thread's queue and retires it when the thread ends.
class ThreadQueueOwner {
 public:
  ThreadQueueOwner() : queue_(std::make_shared<MessageQueue>(CurrentThreadId())) {
    Queues().Add(queue_);
  }
  ~ThreadQueueOwner() {
    // Closing first makes a poster that already holds the queue get false, rather than true for a
    // message nobody will read.
    queue_->Close();
    Queues().Remove(queue_->owner());
  }
  ThreadQueueOwner(const ThreadQueueOwner&) = delete;
  ThreadQueueOwner& operator=(const ThreadQueueOwner&) = delete;

  MessageQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<MessageQueue> queue_;
};

}  // namespace

MessageQueue& CurrentThreadQueue() {
  // Until a thread's first call here, FindThreadQueue returns null for it and posting to it fails.
  thread_local ThreadQueueOwner owner;
  return owner.queue();
}

void EnsureThreadQueue() { CurrentThreadQueue(); }

std::shared_ptr<MessageQueue> FindThreadQueue(ThreadId thread) { return Queues().Find(thread); }

bool PostThreadMessage(ThreadId thread, std::uint32_t id, std::uintptr_t wparam,
                       std::intptr_t lparam) {
  std::shared_ptr<MessageQueue> queue = FindThreadQueue(thread);
  return queue && queue->Post(Message{kNoWindow, id, wparam, lparam});
}

bool PostQuit(ThreadId thread, int exit_code) {
  return PostThreadMessage(thread, kMsgQuit, static_cast<std::uintptr_t>(exit_code));
}

void PostQuitMessage(int exit_code) {
  // Queued behind messages already posted, which are therefore taken first.
  CurrentThreadQueue().Post(
      Message{kNoWindow, kMsgQuit, static_cast<std::uintptr_t>(exit_code), 0});
}

bool GetMessage(Message* out) { return CurrentThreadQueue().Get(out); }

bool PeekMessage(Message* out, PeekMode mode) { return CurrentThreadQueue().Peek(out, mode); }

bool WaitForMessage(std::chrono::milliseconds timeout) {
  return CurrentThreadQueue().WaitUntil(std::chrono::steady_clock::now() + timeout);
}

}  // namespace vidane::platform
