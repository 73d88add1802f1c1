/*
 * Runs handlers on a self-sizing set of threads that block in epoll_wait on one epoll set. Client
 * sources go in through Arm; two eventfds with reserved keys share the set, one to end the threads
 * and one to announce keys queued by Post. Run takes one event at a time, starts a replacement
 * when it was the last thread waiting, then calls the handler. A thread that ends moves its own
 * std::thread from threads_ to exited_ under mu_, because it cannot join itself; Spawn and
 * Shutdown join those later.
 */
#include "ipc/poller_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/log.h"

namespace vidane::ipc {

namespace {

constexpr std::uint64_t kStopKey = ~std::uint64_t{0};
constexpr std::uint64_t kPostKey = ~std::uint64_t{1};
constexpr std::uint32_t kSourceEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

}  // namespace

PollerPool::PollerPool(Handler handler, std::size_t keep_idle,
                       std::chrono::milliseconds idle_timeout)
    : handler_(std::move(handler)), keep_idle_(keep_idle ? keep_idle : 1),
      idle_timeout_(idle_timeout) {}

PollerPool::~PollerPool() { Shutdown(); }

Status PollerPool::Start() {
  epoll_ = platform::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return Error::FromErrno("epoll_create1");
  stop_ = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_.valid()) return Error::FromErrno("eventfd");
  // Level-triggered and never read: once written, every waiting thread sees it.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopKey;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &ev) != 0)
    return Error::FromErrno("epoll_ctl(ADD) of the stop event");
  posted_fd_ = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!posted_fd_.valid()) return Error::FromErrno("eventfd");
  ev.data.u64 = kPostKey;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, posted_fd_.get(), &ev) != 0)
    return Error::FromErrno("epoll_ctl(ADD) of the post event");
  Spawn();
  if (thread_count() == 0) return Error{EAGAIN, "no thread to wait for clients"};
  return Status::Ok();
}

Status PollerPool::Add(int fd, std::uint64_t key) { return Arm(EPOLL_CTL_ADD, fd, key); }

Status PollerPool::Rearm(int fd, std::uint64_t key) { return Arm(EPOLL_CTL_MOD, fd, key); }

Status PollerPool::Arm(int op, int fd, std::uint64_t key) {
  epoll_event ev{};
  ev.events = kSourceEvents;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_.get(), op, fd, &ev) != 0) {
    return Error::FromErrno(op == EPOLL_CTL_ADD ? "epoll_ctl(ADD)" : "epoll_ctl(MOD)");
  }
  return Status::Ok();
}

void PollerPool::Remove(int fd) {
  epoll_event ev{};
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, &ev);
}

Status PollerPool::Post(std::uint64_t key) {
  // The write and the push share mu_ with TakePosted, so a woken thread cannot look at the queue
  // before the key is in it. A failed write queues nothing.
  platform::LockHolder hold(mu_);
  std::uint64_t one = 1;
  if (::write(posted_fd_.get(), &one, sizeof one) != sizeof one)
    return Error::FromErrno("write to the post event");
  posted_.push_back(key);
  return Status::Ok();
}

std::optional<std::uint64_t> PollerPool::TakePosted() {
  platform::LockHolder hold(mu_);
  if (posted_.empty()) return std::nullopt;
  std::uint64_t key = posted_.front();
  posted_.pop_front();
  // Reading only once the queue is empty keeps the event up for the rest: with two keys queued,
  // the first take leaves it readable and the second resets it.
  if (posted_.empty()) {
    // Level-triggered: the event stays up until it is read.
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(posted_fd_.get(), &count, sizeof count);
  }
  return key;
}

void PollerPool::Run() {
  const int idle_ms = static_cast<int>(idle_timeout_.count());
  for (;;) {
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    epoll_event ev{};
    const int n = ::epoll_wait(epoll_.get(), &ev, 1, idle_ms);
    // fetch_sub returns the count from before this thread left: with two waiting, the first to
    // wake gets 2 and the second gets 1, which makes it start a replacement below.
    const std::size_t were_waiting = waiting_.fetch_sub(1, std::memory_order_acq_rel);
    if (n < 0 && errno != EINTR) {
      VIDANE_LOG_ERROR("ipc", "epoll_wait failed: %s", std::strerror(errno));
      if (MayEnd()) return;
      continue;
    }
    if (n <= 0) {
      if (MayEnd()) return;
      continue;
    }
    if (ev.data.u64 == kStopKey) break;
    std::uint64_t key = ev.data.u64;
    std::uint32_t events = ev.events;
    if (key == kPostKey) {
      // Several threads may wake for one post; those that find none go back to waiting.
      std::optional<std::uint64_t> posted = TakePosted();
      if (!posted) continue;
      key = *posted;
      events = EPOLLIN;
    }
    // Somebody must go on waiting while this thread handles the event.
    if (were_waiting == 1) Spawn();
    handler_(key, events);
  }
  platform::LockHolder hold(mu_);
  auto self = threads_.find(std::this_thread::get_id());
  exited_.push_back(std::move(self->second));
  threads_.erase(self);
  finished_.notify_all();
}

bool PollerPool::MayEnd() {
  platform::LockHolder hold(mu_);
  // The caller no longer counts in waiting_, so 0 means that no other thread waits and this one
  // must stay. Shutdown overrides both limits.
  if (!stopping_ &&
      (threads_.size() <= keep_idle_ || waiting_.load(std::memory_order_acquire) == 0)) {
    return false;
  }
  auto self = threads_.find(std::this_thread::get_id());
  exited_.push_back(std::move(self->second));
  threads_.erase(self);
  finished_.notify_all();
  return true;
}

void PollerPool::Spawn() {
  JoinExited();
  platform::LockHolder hold(mu_);
  // Once Shutdown has begun, threads_ can only shrink, which lets the wait there end.
  if (stopping_) return;
  try {
    // mu_ is held from before the thread starts until it is in threads_, so a thread that ends at
    // once waits for the lock and still finds its entry.
    std::thread t([this] { Run(); });
    std::thread::id id = t.get_id();
    threads_.emplace(id, std::move(t));
  } catch (const std::system_error& e) {
    // The threads there are take the events once they are done.
    VIDANE_LOG_WARNING("ipc", "no thread to wait for clients: %s", e.what());
  }
}

void PollerPool::JoinExited() {
  std::vector<std::thread> exited;
  {
    platform::LockHolder hold(mu_);
    exited.swap(exited_);
  }
  for (auto& t : exited) t.join();
}

void PollerPool::Shutdown() {
  {
    platform::LockHolder hold(mu_);
    // A second call returns here, so the destructor does nothing after an explicit Shutdown.
    if (stopping_) return;
    stopping_ = true;
  }
  if (stop_.valid()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
  }
  {
    platform::LockHolder hold(mu_);
    // threads_ can be empty before the last thread has fully returned; the join below waits for
    // that.
    platform::Wait(finished_, mu_, [this]() REQUIRES(mu_) { return threads_.empty(); });
  }
  JoinExited();
}

std::size_t PollerPool::thread_count() {
  platform::LockHolder hold(mu_);
  return threads_.size();
}

}  // namespace vidane::ipc
