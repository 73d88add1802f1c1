/*
 * Hands 32-bit requests from calling threads to one worker thread and carries each answer back.
 * CallWorker raises pending_ and sleeps until Reply turns it into answered_, or until the body
 * returns and running_ falls. The flags live under lock_, and changed_ wakes both sides.
 */
#include "dshow/worker_thread.h"

#include <utility>

namespace vidane::dshow {

bool WorkerThread::Create(std::function<void()> body) {
  platform::LockHolder h(lock_);
  if (thread_.joinable()) return false;
  running_ = true;
  pending_ = answered_ = false;
  thread_ = std::thread([this, body = std::move(body)] {
    body();
    {
      platform::LockHolder h(lock_);
      running_ = false;
    }
    changed_.notify_all();
  });
  return true;
}

void WorkerThread::Close() {
  std::thread thread;
  {
    platform::LockHolder h(lock_);
    // Moved out so that the join runs without lock_: the ending thread needs that lock to clear
    // running_, and joining while holding it would deadlock.
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

bool WorkerThread::ThreadExists() {
  platform::LockHolder h(lock_);
  return thread_.joinable();
}

HRESULT WorkerThread::CallWorker(std::uint32_t request) {
  // Held for the whole exchange, because there is a single slot for the request and its result.
  platform::LockHolder call(call_lock_);
  {
    platform::LockHolder h(lock_);
    if (!running_) return com::E_FAIL;
    request_ = request;
    pending_ = true;
    answered_ = false;
    request_event_.Set();
  }
  changed_.notify_all();
  platform::LockHolder h(lock_);
  // Watching running_ as well keeps a caller from sleeping forever when the body returns without a
  // Reply.
  platform::Wait(changed_, lock_, [this]() REQUIRES(lock_) { return answered_ || !running_; });
  if (!answered_) {
    pending_ = false;
    request_event_.Reset();
    return com::E_FAIL;
  }
  answered_ = false;
  return result_;
}

std::uint32_t WorkerThread::GetRequest() {
  platform::LockHolder h(lock_);
  platform::Wait(changed_, lock_, [this]() REQUIRES(lock_) { return pending_; });
  return request_;
}

bool WorkerThread::CheckRequest(std::uint32_t* request) {
  platform::LockHolder h(lock_);
  if (!pending_) return false;
  if (request) *request = request_;
  return true;
}

void WorkerThread::Reply(HRESULT result) {
  {
    // The event changes under the lock with the request, so the two always agree.
    platform::LockHolder h(lock_);
    request_event_.Reset();
    pending_ = false;
    answered_ = true;
    result_ = result;
  }
  changed_.notify_all();
}

}  // namespace vidane::dshow
