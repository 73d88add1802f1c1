/*
 * Numbers threads from 1 in the order of their first call.
 */
#include "platform/thread_id.h"

#include <atomic>

namespace vidane::platform {

ThreadId CurrentThreadId() {
  static std::atomic<ThreadId> next{1};
  // Relaxed order is enough, as only the uniqueness of the number matters.
  thread_local const ThreadId id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace vidane::platform
