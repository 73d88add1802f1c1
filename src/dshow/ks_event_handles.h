// Event handles for kernel-streaming event requests.
//
// An event enable request (IOCTL_KS_ENABLE_EVENT) carries a 32-bit event handle in its
// KsEventData block. Events here are platform::Event objects, so the handle is a number from this
// process-wide table: the requester adds its event and passes the number; the driver looks the
// number up and keeps the event to signal it. The table refers to events without owning them: a
// handle dies with its event (or with Remove), and a driver that kept it then signals nothing.
// Handles are never 0 and a freed number is not given out again for a long time.
//
// Threads: any thread may call every operation.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "platform/event.h"
#include "platform/lock.h"

namespace vidane::dshow {

class KsEventHandles {
 public:
  KsEventHandles() = default;
  KsEventHandles(const KsEventHandles&) = delete;
  KsEventHandles& operator=(const KsEventHandles&) = delete;

  // The process-wide table that requests and drivers share.
  static KsEventHandles& Global();

  // A new handle for `event`; 0 when `event` is null.
  std::uint32_t Add(const std::shared_ptr<platform::Event>& event) EXCLUDES(lock_);
  // The event of a live handle, else null.
  std::shared_ptr<platform::Event> Find(std::uint32_t handle) EXCLUDES(lock_);
  void Remove(std::uint32_t handle) EXCLUDES(lock_);

 private:
  platform::Lock lock_;
  std::unordered_map<std::uint32_t, std::weak_ptr<platform::Event>> events_ GUARDED_BY(lock_);
  std::uint32_t next_ GUARDED_BY(lock_) = 0x1000;
};

// Adds `event` to the table for as long as this object lives.
class ScopedKsEventHandle {
 public:
  explicit ScopedKsEventHandle(const std::shared_ptr<platform::Event>& event,
                               KsEventHandles& table = KsEventHandles::Global())
      : table_(table), handle_(table.Add(event)) {}
  ~ScopedKsEventHandle() { table_.Remove(handle_); }
  ScopedKsEventHandle(const ScopedKsEventHandle&) = delete;
  ScopedKsEventHandle& operator=(const ScopedKsEventHandle&) = delete;

  std::uint32_t handle() const { return handle_; }

 private:
  KsEventHandles& table_;
  const std::uint32_t handle_;
};

}  // namespace vidane::dshow
