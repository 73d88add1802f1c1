// The process-wide table of window handles. A handle names a WindowEntry: a window created by a
// thread of this process, or a window that lives elsewhere (a connected client's window) and was
// registered here so that the same calls reach it. Handles are 32-bit, never 0, and a freed
// handle value comes back only after many other handles were given out.
//
// Lookups take only the lock of the entry's own slot, so posts from many threads to different
// windows do not contend. Any thread may call every operation.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/lock.h"
#include "platform/message.h"
#include "platform/result.h"
#include "platform/thread_annotations.h"
#include "platform/thread_id.h"
#include "platform/window_surface.h"

namespace vidane::platform {

// One window as the table sees it. Implementations must be safe to call from any thread. Post and
// IsAlive may run under a lock of the table: they must not block and must not call into it.
// User data and visibility are kept here by default; an implementation may keep them elsewhere.
class WindowEntry {
 public:
  WindowEntry() = default;
  WindowEntry(const WindowEntry&) = delete;
  WindowEntry& operator=(const WindowEntry&) = delete;
  virtual ~WindowEntry() = default;

  // Queues `message` for the window without waiting for it to be handled; false when the window
  // can take no more messages.
  virtual bool Post(const Message& message) = 0;

  // False once the window is gone for good (its thread ended, its client disconnected). The
  // table drops entries that are no longer alive.
  virtual bool IsAlive() const = 0;

  // Runs the window's procedure on the calling thread. Windows whose procedure does not run in
  // this process answer 0.
  virtual std::intptr_t Call(const Message& /*message*/) { return 0; }

  // The thread of this process that owns the window, or 0 when none does.
  virtual ThreadId OwnerThread() const { return 0; }

  // The parent window; kNoWindow for a top-level window.
  virtual WindowHandle Parent() const { return kNoWindow; }

  // Top-level windows can be found by class and name and receive broadcasts.
  virtual bool IsTopLevel() const { return Parent() == kNoWindow; }

  virtual std::string_view ClassName() const { return {}; }
  virtual std::string_view WindowName() const { return {}; }

  // A pointer-sized value that belongs to the window's owner (0 until set).
  virtual std::intptr_t UserData() const { return user_data_.load(std::memory_order_acquire); }
  virtual void SetUserData(std::intptr_t value) {
    user_data_.store(value, std::memory_order_release);
  }

  // The window's own shown/hidden state (its parents are not considered here).
  virtual bool IsVisible() const { return visible_.load(std::memory_order_acquire); }
  virtual void SetVisible(bool visible) { visible_.store(visible, std::memory_order_release); }

  // The pixels the window shows, or null when it has none (it is then not on any screen).
  virtual std::shared_ptr<WindowSurface> Surface() const { return nullptr; }

 private:
  std::atomic<std::intptr_t> user_data_{0};
  std::atomic<bool> visible_{false};
};

class WindowTable {
 public:
  // The table of this process.
  static WindowTable& Instance();

  WindowTable() = default;
  WindowTable(const WindowTable&) = delete;
  WindowTable& operator=(const WindowTable&) = delete;
  ~WindowTable() = default;

  // Gives `entry` a new handle. Fails when the table is full.
  Result<WindowHandle> Register(std::shared_ptr<WindowEntry> entry) EXCLUDES(alloc_lock_);

  // Takes the entry out of the table and returns it (null when `handle` names nothing). The
  // handle is invalid from then on, even while others still hold the entry.
  std::shared_ptr<WindowEntry> Unregister(WindowHandle handle) EXCLUDES(alloc_lock_);

  // The living entry named by `handle`, else null.
  std::shared_ptr<WindowEntry> Find(WindowHandle handle) EXCLUDES(alloc_lock_);

  // Posts `message` to the living entry named by `handle`; false when there is none or it
  // refuses. The entry's Post runs under its slot's lock (so it must not use the table for the
  // same handle), which spares the hot path the reference counting of Find.
  bool Post(WindowHandle handle, const Message& message) EXCLUDES(alloc_lock_);

  // Calls `visit` for every living entry, in no particular order, until it returns false. No
  // table lock is held during `visit`, so it may use the table. Entries registered during the
  // walk may or may not be visited.
  void ForEach(const std::function<bool(WindowHandle, const std::shared_ptr<WindowEntry>&)>& visit)
      EXCLUDES(alloc_lock_);

 private:
  // Handle layout: the slot index in the low 16 bits (never 0), a per-slot generation in the
  // high 16 bits (never 0), bumped on every reuse of the slot.
  static constexpr unsigned kIndexBits = 16;
  static constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;
  static constexpr std::uint32_t kChunkSlots = 256;
  static constexpr std::uint32_t kChunks = (1u << kIndexBits) / kChunkSlots;
  // A freed slot waits until this many others were freed before it is used again, unless the
  // table has no fresh slot left.
  static constexpr std::size_t kReuseDelay = 1024;

  struct Slot {
    Lock lock;
    WindowHandle handle GUARDED_BY(lock) = kNoWindow;  // kNoWindow while free
    std::uint16_t generation GUARDED_BY(lock) = 0;
    std::shared_ptr<WindowEntry> entry GUARDED_BY(lock);
  };
  struct Chunk {
    std::array<Slot, kChunkSlots> slots;
  };

  // The slot of `index`, or null when its chunk was never made.
  Slot* SlotAt(std::uint32_t index) const;
  // The slot `handle` would live in, or null when no slot can hold it.
  Slot* SlotOf(WindowHandle handle) const;
  // A free slot index, making a new chunk when needed; 0 when the table is full.
  std::uint32_t TakeIndex() REQUIRES(alloc_lock_);

  // Chunks are made under alloc_lock_ and kept until the table ends; readers find them through
  // chunks_ without a lock.
  std::array<std::atomic<Chunk*>, kChunks> chunks_{};
  std::atomic<std::uint32_t> end_index_{1};  // one past the highest slot index ever used

  // Taken before a slot's lock, never while one is held.
  Lock alloc_lock_;
  std::vector<std::unique_ptr<Chunk>> owned_chunks_ GUARDED_BY(alloc_lock_);
  std::deque<std::uint32_t> free_ GUARDED_BY(alloc_lock_);  // freed indices, oldest first
};

}  // namespace vidane::platform
