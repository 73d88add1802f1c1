#include "ipc/worker_pool.h"

#include <system_error>
#include <utility>

namespace vidane::ipc {

WorkerPool::WorkerPool(std::size_t keep_idle, std::chrono::milliseconds idle_timeout)
    : keep_idle_(keep_idle), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> task) {
  JoinExited();
  {
    platform::LockHolder hold(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_) {
      try {
        std::thread t([this] { Run(); });
        std::thread::id id = t.get_id();
        threads_.emplace(id, std::move(t));
      } catch (const std::system_error&) {
        // No thread to be had: a busy thread takes the task when it is done, if there is one.
        if (threads_.empty()) {
          tasks_.pop_back();
          return false;
        }
      }
      return true;
    }
  }
  // After unlocking, so that the woken thread does not block on the lock at once.
  work_.notify_one();
  return true;
}

void WorkerPool::Run() {
  platform::LockHolder hold(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      mu_.unlock();
      task();
      task = nullptr;  // whatever the task held goes before the lock is taken again
      mu_.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken =
        platform::WaitUntil(work_, mu_, std::chrono::steady_clock::now() + idle_timeout_,
                            [this]() REQUIRES(mu_) { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woken && threads_.size() > keep_idle_) break;
  }
  auto self = threads_.find(std::this_thread::get_id());
  exited_.push_back(std::move(self->second));
  threads_.erase(self);
  finished_.notify_all();
}

void WorkerPool::JoinExited() {
  std::vector<std::thread> exited;
  {
    platform::LockHolder hold(mu_);
    exited.swap(exited_);
  }
  for (auto& t : exited) t.join();
}

void WorkerPool::Shutdown() {
  {
    platform::LockHolder hold(mu_);
    stopping_ = true;
    work_.notify_all();
    platform::Wait(finished_, mu_, [this]() REQUIRES(mu_) { return threads_.empty(); });
  }
  JoinExited();
}

std::size_t WorkerPool::thread_count() {
  platform::LockHolder hold(mu_);
  return threads_.size();
}

}  // namespace vidane::ipc
