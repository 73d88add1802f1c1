// Threads that wait for readiness on one epoll set and handle what they find themselves, so that
// a request is read and run by the thread the kernel woke, with no hand-off to another thread.
//
// Sources are registered one-shot: the thread that takes a source's event is the only one to hold
// it until it re-arms the source (Rearm), so one source is never handled by two threads at once.
// One thread always waits while others handle: when the last waiting thread takes an event,
// another thread starts, so one slow handler (or one slow client) cannot hold up another. Threads
// that wait longer than the idle time-out end, down to `keep_idle`; no thread is kept per source.
//
// Threads: Add, Rearm and Remove from any thread, handlers included; Start, Shutdown and the
// destructor from the owner, never from a handler. The handler runs on the pool's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/lock.h"
#include "platform/result.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"

namespace vidane::ipc {

class PollerPool {
 public:
  // `key` is the one the source was added with; `events` the epoll events it reported.
  using Handler = std::function<void(std::uint64_t key, std::uint32_t events)>;

  explicit PollerPool(Handler handler, std::size_t keep_idle = 2,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~PollerPool();
  PollerPool(const PollerPool&) = delete;
  PollerPool& operator=(const PollerPool&) = delete;

  // Makes the epoll set and starts the first thread.
  Status Start() EXCLUDES(mu_);
  // Watches `fd` for input (and its end), armed for one event. `key` must not be ~0 or ~1.
  Status Add(int fd, std::uint64_t key);
  // Arms `fd` for its next event; its handler gives it back this way.
  Status Rearm(int fd, std::uint64_t key);
  void Remove(int fd);
  // Hands `key` to the handler on a pool thread, as an input event of its source would, for input
  // that a handler already took off the source (and holds unread). The source must not be armed.
  Status Post(std::uint64_t key) EXCLUDES(mu_);
  // Stops waiting for events, lets the handlers running return and ends every thread. Sources
  // whose events were not handled stay as they are.
  void Shutdown() EXCLUDES(mu_);

  std::size_t thread_count() EXCLUDES(mu_);

 private:
  Status Arm(int op, int fd, std::uint64_t key);
  void Run() EXCLUDES(mu_);
  // The next posted key, if any.
  std::optional<std::uint64_t> TakePosted() EXCLUDES(mu_);
  void Spawn() EXCLUDES(mu_);
  // Called by an idle thread: true when it may end (another thread waits, and more than
  // keep_idle are left).
  bool MayEnd() EXCLUDES(mu_);
  void JoinExited() EXCLUDES(mu_);

  const Handler handler_;
  const std::size_t keep_idle_;
  const std::chrono::milliseconds idle_timeout_;
  platform::UniqueFd epoll_;
  platform::UniqueFd stop_;  // eventfd, readable once Shutdown began
  platform::UniqueFd posted_fd_;  // eventfd, readable while `posted_` holds keys
  std::atomic<std::size_t> waiting_{0};  // threads in epoll_wait, or about to be
  platform::Lock mu_;
  std::condition_variable finished_;  // a thread ended
  bool stopping_ GUARDED_BY(mu_) = false;
  std::deque<std::uint64_t> posted_ GUARDED_BY(mu_);
  std::unordered_map<std::thread::id, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread> exited_ GUARDED_BY(mu_);  // ended, not yet joined
};

}  // namespace vidane::ipc
