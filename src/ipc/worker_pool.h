// The threads that run the server's calls. A task never waits for a busy thread: when no thread
// is idle a new one starts, so one slow call (or one slow client) cannot hold up another. Threads
// that stay idle longer than the idle time-out end, down to `keep_idle`. Submit from any thread;
// Shutdown (or the destructor) from the owner, never from a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/lock.h"
#include "platform/thread_annotations.h"

namespace vidane::ipc {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t keep_idle = 2,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread. False after Shutdown, or when no thread can be started and
  // none exists (the task is dropped).
  bool Submit(std::function<void()> task) EXCLUDES(mu_);
  // Runs what was submitted, then ends every thread.
  void Shutdown() EXCLUDES(mu_);

  std::size_t thread_count() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);
  void JoinExited() EXCLUDES(mu_);

  const std::size_t keep_idle_;
  const std::chrono::milliseconds idle_timeout_;
  platform::Lock mu_;
  std::condition_variable work_;      // a task was queued, or shutdown
  std::condition_variable finished_;  // a thread ended
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::unordered_map<std::thread::id, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread> exited_ GUARDED_BY(mu_);  // ended, not yet joined
};

}  // namespace vidane::ipc
