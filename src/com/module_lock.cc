/*
 * Counts module locks in one atomic and runs a replaceable handler on the thread whose unlock
 * brings the count to 0. The handler is copied under `lock` but called with only `calling` held,
 * which SetModuleUnlockedHandler also takes first.
 */
#include "com/module_lock.h"

#include <atomic>
#include <utility>

#include "platform/lock.h"

namespace vidane::com {

namespace {

std::atomic<ULONG> g_lock_count{0};

struct UnlockedHandler {
  // Held while the handler runs, so that replacing the handler waits for a running call.
  platform::Lock calling ACQUIRED_BEFORE(lock);
  platform::Lock lock;
  std::function<void()> handler GUARDED_BY(lock);
};

UnlockedHandler& Handler() {
  static UnlockedHandler h;
  return h;
}

}  // namespace

ULONG ModuleLock() { return g_lock_count.fetch_add(1, std::memory_order_acq_rel) + 1; }

ULONG ModuleUnlock() {
  ULONG count = g_lock_count.load(std::memory_order_acquire);
  do {
    if (count == 0) return 0;
  } while (!g_lock_count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
  if (count - 1 == 0) {
    platform::LockHolder calling(Handler().calling);
    std::function<void()> handler;
    {
      platform::LockHolder hold(Handler().lock);
      handler = Handler().handler;
    }
    // Another thread may have taken a lock by now, so the count can already be above 0.
    if (handler) handler();
  }
  return count - 1;
}

ULONG ModuleLockCount() { return g_lock_count.load(std::memory_order_acquire); }

void SetModuleUnlockedHandler(std::function<void()> handler) {
  platform::LockHolder calling(Handler().calling);
  platform::LockHolder hold(Handler().lock);
  Handler().handler = std::move(handler);
}

}  // namespace vidane::com
