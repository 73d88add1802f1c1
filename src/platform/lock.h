// Annotated plain mutex and its scoped holder: the in-process lock for small internal state.
// libstdc++'s std::mutex carries no thread-safety annotations, so every internal lock uses these.
// Any thread may use them; the mutex is not recursive.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace vidane::platform {

class CAPABILITY("mutex") Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

  // For condition variables: the underlying mutex. Waiting keeps the capability held.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

class SCOPED_CAPABILITY LockHolder {
 public:
  explicit LockHolder(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~LockHolder() RELEASE() { lock_.unlock(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  Lock& lock_;
};

// Waits on `cv` while holding `lock` (which must be held by the caller); returns as
// std::condition_variable::wait_until does. The capability stays held across the wait.
template <class Clock, class Duration, class Pred>
bool WaitUntil(std::condition_variable& cv, Lock& lock,
               const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) REQUIRES(lock) {
  std::unique_lock<std::mutex> ul(lock.native(), std::adopt_lock);
  bool ok = cv.wait_until(ul, deadline, pred);
  ul.release();
  return ok;
}

template <class Pred>
void Wait(std::condition_variable& cv, Lock& lock, Pred pred) REQUIRES(lock) {
  std::unique_lock<std::mutex> ul(lock.native(), std::adopt_lock);
  cv.wait(ul, pred);
  ul.release();
}

}  // namespace vidane::platform
