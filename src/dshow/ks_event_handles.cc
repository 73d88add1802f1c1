/*
 * Maps numbers to weakly held events under one lock, so a lookup yields either a strong reference
 * or null.
 */
#include "dshow/ks_event_handles.h"

namespace vidane::dshow {

KsEventHandles& KsEventHandles::Global() {
  static KsEventHandles table;
  return table;
}

std::uint32_t KsEventHandles::Add(const std::shared_ptr<platform::Event>& event) {
  if (!event) return 0;
  platform::LockHolder h(lock_);
  // Drop handles whose events have gone, so the table does not grow with every open.
  std::erase_if(events_, [](const auto& entry) { return entry.second.expired(); });
  std::uint32_t handle;
  // After the counter wraps, this passes over 0 and numbers still in the table. The first handle
  // is 0x1000.
  do {
    handle = next_++;
  } while (handle == 0 || events_.count(handle) != 0);
  events_.emplace(handle, event);
  return handle;
}

std::shared_ptr<platform::Event> KsEventHandles::Find(std::uint32_t handle) {
  platform::LockHolder h(lock_);
  auto it = events_.find(handle);
  return it == events_.end() ? nullptr : it->second.lock();
}

void KsEventHandles::Remove(std::uint32_t handle) {
  platform::LockHolder h(lock_);
  // An unknown handle, including the 0 given for a null event, is ignored.
  events_.erase(handle);
}

}  // namespace vidane::dshow
