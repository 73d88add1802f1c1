/*
 * Maps window handles to entries through slots kept in chunks that are allocated on demand. A
 * handle combines a slot index with a generation, so a stale handle fails the comparison made
 * under the slot's lock after the slot is reused. Find, Post and ForEach also unregister entries
 * they find dead. Where alloc_lock_ and a slot's lock are held together, alloc_lock_ comes first.
 */
#include "platform/window_table.h"

#include <cerrno>
#include <utility>

namespace vidane::platform {

WindowTable& WindowTable::Instance() {
  static WindowTable table;
  return table;
}

WindowTable::Slot* WindowTable::SlotAt(std::uint32_t index) const {
  // Read without a lock; the acquire pairs with the release store in TakeIndex, so the slots are
  // seen fully constructed.
  Chunk* chunk = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
  return chunk ? &chunk->slots[index % kChunkSlots] : nullptr;
}

std::uint32_t WindowTable::TakeIndex() {
  // Released indices wait in a first-in, first-out queue, which puts off the moment when an old
  // handle's slot holds another window. Fresh indices are preferred until more than kReuseDelay
  // are waiting; once fresh ones run out, any waiting index is taken, and 0 means none is left.
  if (free_.size() > kReuseDelay) {
    std::uint32_t index = free_.front();
    free_.pop_front();
    return index;
  }
  std::uint32_t end = end_index_.load(std::memory_order_relaxed);
  if (end <= kIndexMask) {
    std::atomic<Chunk*>& chunk = chunks_[end / kChunkSlots];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
      owned_chunks_.push_back(std::make_unique<Chunk>());
      chunk.store(owned_chunks_.back().get(), std::memory_order_release);
    }
    // Published after the chunk, so an index below end_index_ has a chunk behind it.
    end_index_.store(end + 1, std::memory_order_release);
    return end;
  }
  if (free_.empty()) return 0;
  std::uint32_t index = free_.front();
  free_.pop_front();
  return index;
}

Result<WindowHandle> WindowTable::Register(std::shared_ptr<WindowEntry> entry) {
  if (!entry) return Error{EINVAL, "register window: no entry given"};
  LockHolder hold(alloc_lock_);
  std::uint32_t index = TakeIndex();
  if (index == 0) return Error{ENOSPC, "register window: the window table is full"};
  Slot& slot = *SlotAt(index);
  LockHolder hold_slot(slot.lock);
  // Runs from 1 to 0xFFFF and wraps to 1, skipping 0.
  slot.generation = slot.generation == 0xFFFF ? 1 : slot.generation + 1;
  slot.handle = (static_cast<WindowHandle>(slot.generation) << kIndexBits) | index;
  slot.entry = std::move(entry);
  return slot.handle;
}

// Checks the index range only; callers must still compare the slot's handle under its lock.
WindowTable::Slot* WindowTable::SlotOf(WindowHandle handle) const {
  std::uint32_t index = handle & kIndexMask;
  if (index == 0 || index >= end_index_.load(std::memory_order_acquire)) return nullptr;
  return SlotAt(index);
}

std::shared_ptr<WindowEntry> WindowTable::Unregister(WindowHandle handle) {
  Slot* slot = SlotOf(handle);
  if (slot == nullptr) return nullptr;
  std::shared_ptr<WindowEntry> entry;
  {
    LockHolder hold(slot->lock);
    // Of two threads unregistering the same handle one gets past this, so the index is queued for
    // reuse once.
    if (slot->handle != handle) return nullptr;
    entry = std::move(slot->entry);
    slot->handle = kNoWindow;
  }
  // Taken after the slot's lock is released: Register nests the two the other way round, and
  // nesting them here could deadlock.
  LockHolder hold(alloc_lock_);
  free_.push_back(handle & kIndexMask);
  return entry;
}

std::shared_ptr<WindowEntry> WindowTable::Find(WindowHandle handle) {
  Slot* slot = SlotOf(handle);
  if (slot == nullptr) return nullptr;
  std::shared_ptr<WindowEntry> entry;
  {
    LockHolder hold(slot->lock);
    if (slot->handle != handle) return nullptr;
    entry = slot->entry;
  }
  if (!entry->IsAlive()) {
    // Harmless if the slot was reused meanwhile, since the old handle no longer matches.
    Unregister(handle);
    return nullptr;
  }
  return entry;
}

bool WindowTable::Post(WindowHandle handle, const Message& message) {
  Slot* slot = SlotOf(handle);
  if (slot == nullptr) return false;
  bool alive;
  {
    LockHolder hold(slot->lock);
    if (slot->handle != handle) return false;
    alive = slot->entry->IsAlive();
    // Posting under the slot's lock makes a concurrent Unregister of this handle wait until the
    // message is queued or refused.
    if (alive) return slot->entry->Post(message);
  }
  if (!alive) Unregister(handle);
  return false;
}

void WindowTable::ForEach(
    const std::function<bool(WindowHandle, const std::shared_ptr<WindowEntry>&)>& visit) {
  // Read once: windows given fresh indices during the walk are not visited, while those placed in
  // reused slots further on are.
  std::uint32_t end = end_index_.load(std::memory_order_acquire);
  for (std::uint32_t index = 1; index < end; ++index) {
    Slot* slot = SlotAt(index);
    WindowHandle handle;
    std::shared_ptr<WindowEntry> entry;
    {
      LockHolder hold(slot->lock);
      handle = slot->handle;
      entry = slot->entry;
    }
    if (handle == kNoWindow) continue;
    if (entry->IsAlive()) {
      // Called with no table lock held, so the visitor may look up, register or unregister
      // windows.
      if (!visit(handle, entry)) return;
    } else {
      Unregister(handle);
    }
  }
}

}  // namespace vidane::platform
