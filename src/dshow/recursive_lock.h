// Re-entrant lock for filter and pin state. A filter's public methods take its lock and call one
// another (Stop pauses first, SetFormat reconnects through the graph, which disconnects the same
// pin), so the lock the filters share with their pins must allow the owning thread to take it
// again. Annotated like platform::Lock so that -Wthread-safety checks who holds it.
// Any thread may use it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace vidane::dshow {

class CAPABILITY("mutex") RecursiveLock {
 public:
  RecursiveLock() = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

class SCOPED_CAPABILITY RecursiveLockHolder {
 public:
  explicit RecursiveLockHolder(RecursiveLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~RecursiveLockHolder() RELEASE() { lock_.unlock(); }
  RecursiveLockHolder(const RecursiveLockHolder&) = delete;
  RecursiveLockHolder& operator=(const RecursiveLockHolder&) = delete;

 private:
  RecursiveLock& lock_;
};

}  // namespace vidane::dshow
