/*
 * Implements windows as entries of the shared WindowTable, each tied to a registered class and to
 * the message queue of the thread that made it. CreateWindow joins class, queue and table; a
 * posted message goes through the table to the owner's queue, and DispatchMessage later looks the
 * window up again and runs its class's procedure. Destruction runs down the tree of children
 * before a handle is given up. A waiting broadcast marks its messages with a ticket, through which
 * DispatchMessage reports back to the thread that waits.
 */
#include "platform/window.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/lock.h"
#include "platform/message_queue.h"
#include "platform/thread_annotations.h"
#include "platform/window_table.h"

namespace vidane::platform {
namespace {

// Folds A to Z only, without regard to locale: "Main" equals "mAIN", while bytes outside that
// range must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string HandleText(WindowHandle window) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", window);
  return text;
}

// Shared and const: each window keeps its own reference, so the procedure stays callable after the
// class has left the table.
struct WindowClass {
  std::string name;
  WindowProcedure procedure;
};

// The process-wide set of registered classes.
class ClassTable {
 public:
  std::shared_ptr<const WindowClass> Find(std::string_view name) EXCLUDES(lock_) {
    LockHolder hold(lock_);
    for (const auto& c : classes_) {
      if (SameName(c->name, name)) return c;
    }
    return nullptr;
  }
  bool Add(std::shared_ptr<const WindowClass> window_class) EXCLUDES(lock_) {
    LockHolder hold(lock_);
    // The duplicate check and the insertion share one hold of the lock, so of two threads adding
    // "Main" and "MAIN" at once just one succeeds.
    for (const auto& c : classes_) {
      if (SameName(c->name, window_class->name)) return false;
    }
    classes_.push_back(std::move(window_class));
    return true;
  }
  void Remove(const WindowClass* window_class) EXCLUDES(lock_) {
    LockHolder hold(lock_);
    // Matches the object and not the name, so a class registered anew under the same name since
    // the caller's Find is left alone.
    std::erase_if(classes_, [&](const auto& c) { return c.get() == window_class; });
  }

 private:
  Lock lock_;
  std::vector<std::shared_ptr<const WindowClass>> classes_ GUARDED_BY(lock_);
};

ClassTable& Classes() {
  static ClassTable table;
  return table;
}

// A window created by a thread of this process. It lives until destroyed or until its owner
// thread ends (which closes the queue it posts to).
class LocalWindow final : public WindowEntry {
 public:
  LocalWindow(std::shared_ptr<const WindowClass> window_class, std::string_view name,
              WindowHandle parent, std::shared_ptr<MessageQueue> queue)
      : class_(std::move(window_class)), name_(name), parent_(parent), queue_(std::move(queue)) {}

  bool Post(const Message& message) override {
    // The queue belongs to the whole thread and stays open when one window is destroyed, so dead_
    // is what makes a destroyed window refuse messages, even through a pointer obtained earlier.
    return !dead_.load(std::memory_order_acquire) && queue_->Post(message);
  }
  bool IsAlive() const override {
    return !dead_.load(std::memory_order_acquire) && queue_->IsOpen();
  }
  std::intptr_t Call(const Message& message) override { return class_->procedure(message); }
  ThreadId OwnerThread() const override { return queue_->owner(); }
  WindowHandle Parent() const override { return parent_; }
  std::string_view ClassName() const override { return class_->name; }
  std::string_view WindowName() const override { return name_; }

  const WindowClass* window_class() const { return class_.get(); }
  // True for the first caller only, so a destroy that re-enters from kMsgDestroy is a no-op.
  bool BeginDestroy() { return !destroying_.exchange(true, std::memory_order_acq_rel); }
  void MarkDead() { dead_.store(true, std::memory_order_release); }

 private:
  const std::shared_ptr<const WindowClass> class_;
  const std::string name_;
  const WindowHandle parent_;
  const std::shared_ptr<MessageQueue> queue_;
  // Set at the start of destruction, while dead_ is set near its end. In between the window still
  // counts as alive, so its procedure can use the handle while it handles kMsgDestroy.
  std::atomic<bool> destroying_{false};
  std::atomic<bool> dead_{false};
};

WindowTable& Table() { return WindowTable::Instance(); }

// One waiting broadcast: the windows whose owner has not yet dispatched its message.
class DispatchWait {
 public:
  void Add(WindowHandle window) EXCLUDES(lock_) {
    LockHolder hold(lock_);
    pending_.push_back(window);
  }
  void Done(WindowHandle window) EXCLUDES(lock_) {
    {
      LockHolder hold(lock_);
      // Removing a handle that is no longer pending does nothing, so a dispatch and a life check
      // may both report the same window.
      std::erase(pending_, window);
    }
    done_.notify_all();
  }
  // Waits until no window is pending or `deadline` passes; returns how many are still pending.
  // A window that dies with the message still queued never reports, so the pending ones are
  // checked for life now and then.
  int WaitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(lock_) {
    constexpr std::chrono::milliseconds kLifeCheck{50};
    for (;;) {
      std::vector<WindowHandle> pending;
      {
        LockHolder hold(lock_);
        // Sleeps to the nearer of the deadline and the next life check: with 120 ms left it wakes
        // at about 50, 100 and 120 ms unless everything is reported sooner.
        const auto until = std::min(deadline, std::chrono::steady_clock::now() + kLifeCheck);
        if (platform::WaitUntil(done_, lock_, until,
                                [this]() REQUIRES(lock_) { return pending_.empty(); })) {
          return 0;
        }
        if (std::chrono::steady_clock::now() >= deadline) return static_cast<int>(pending_.size());
        // Works on a copy because Done takes lock_ itself and windows may report during the
        // checks.
        pending = pending_;
      }
      // Outside the lock: IsWindow takes the table's locks.
      for (WindowHandle window : pending) {
        if (!IsWindow(window)) Done(window);
      }
    }
  }

 private:
  Lock lock_;
  std::condition_variable done_;
  std::vector<WindowHandle> pending_ GUARDED_BY(lock_);
};

// The waiting broadcasts in progress, by the ticket their messages carry.
class DispatchWaits {
 public:
  std::uint64_t Add(std::shared_ptr<DispatchWait> wait) EXCLUDES(lock_) {
    LockHolder hold(lock_);
    const std::uint64_t ticket = next_ticket_++;
    waits_.emplace(ticket, std::move(wait));
    return ticket;
  }
  void Remove(std::uint64_t ticket) EXCLUDES(lock_) {
    LockHolder hold(lock_);
    waits_.erase(ticket);
  }
  // A message of broadcast `ticket` was dispatched; nothing when that broadcast stopped waiting.
  void Dispatched(std::uint64_t ticket, WindowHandle window) EXCLUDES(lock_) {
    // The copied pointer keeps the wait alive through Done, even if the broadcaster times out and
    // removes its ticket meanwhile. It also lets Done run without this table's lock.
    std::shared_ptr<DispatchWait> wait;
    {
      LockHolder hold(lock_);
      auto it = waits_.find(ticket);
      if (it == waits_.end()) return;
      wait = it->second;
    }
    wait->Done(window);
  }

 private:
  Lock lock_;
  std::uint64_t next_ticket_ GUARDED_BY(lock_) = 1;  // 0 marks messages nobody waits for
  std::unordered_map<std::uint64_t, std::shared_ptr<DispatchWait>> waits_ GUARDED_BY(lock_);
};

DispatchWaits& Waits() {
  static DispatchWaits waits;
  return waits;
}

// Destroys `window` and, recursively, its local descendants. For A with child B and grandchild C,
// all of the caller's thread, kMsgDestroy reaches A, B, C in that order, and the handles are given
// up in the order C, B, A.
void DestroyLocal(WindowHandle handle, const std::shared_ptr<LocalWindow>& window,
                  ThreadId caller) {
  if (!window->BeginDestroy()) return;
  // Procedures of windows owned by other threads are not run here; such children are destroyed
  // without kMsgDestroy.
  if (window->OwnerThread() == caller) window->Call(Message{handle, kMsgDestroy, 0, 0});
  std::vector<std::pair<WindowHandle, std::shared_ptr<LocalWindow>>> children;
  // Gathers the children first, so that their procedures, which may create or destroy windows
  // themselves, run after the walk has ended. It comes after the window's own kMsgDestroy, so
  // children made or destroyed by that handler are accounted for.
  Table().ForEach([&](WindowHandle child, const std::shared_ptr<WindowEntry>& entry) {
    if (entry->Parent() == handle) {
      if (auto local = std::dynamic_pointer_cast<LocalWindow>(entry)) {
        children.emplace_back(child, std::move(local));
      }
    }
    return true;
  });
  for (const auto& [child, local] : children) DestroyLocal(child, local, caller);
  // Marked before the handle goes, so a thread that already holds the entry sees it refuse posts
  // from here on.
  window->MarkDead();
  Table().Unregister(handle);
}

}  // namespace

std::intptr_t DefaultWindowProc(const Message& message) {
  // Fails harmlessly when called off the owner thread or for a window already gone.
  if (message.id == kMsgClose) (void)DestroyWindow(message.window);
  return 0;
}

Status RegisterWindowClass(std::string_view name, WindowProcedure procedure) {
  std::string what = "register window class \"" + std::string(name) + "\": ";
  if (name.empty()) return Error{EINVAL, what + "empty name"};
  if (!procedure) return Error{EINVAL, what + "no window procedure"};
  auto window_class =
      std::make_shared<const WindowClass>(WindowClass{std::string(name), std::move(procedure)});
  if (!Classes().Add(std::move(window_class))) return Error{EEXIST, what + "class exists"};
  return Status::Ok();
}

Status UnregisterWindowClass(std::string_view name) {
  std::string what = "unregister window class \"" + std::string(name) + "\": ";
  std::shared_ptr<const WindowClass> window_class = Classes().Find(name);
  if (!window_class) return Error{ENOENT, what + "no such class"};
  bool in_use = false;
  Table().ForEach([&](WindowHandle, const std::shared_ptr<WindowEntry>& entry) {
    auto local = std::dynamic_pointer_cast<LocalWindow>(entry);
    // Entries of any other kind have no local class and leave this false. The walk stops at the
    // first match, so a later window cannot overwrite a true.
    in_use = local && local->window_class() == window_class.get();
    return !in_use;
  });
  if (in_use) return Error{EBUSY, what + "a window of this class exists"};
  Classes().Remove(window_class.get());
  return Status::Ok();
}

Result<WindowHandle> CreateWindow(std::string_view class_name, std::string_view window_name,
                                  Visibility visibility, WindowHandle parent) {
  std::string what = "create window \"" + std::string(window_name) + "\" of class \"" +
                     std::string(class_name) + "\": ";
  std::shared_ptr<const WindowClass> window_class = Classes().Find(class_name);
  if (!window_class) return Error{ENOENT, what + "no such class"};
  if (parent != kNoWindow && !IsWindow(parent)) {
    return Error{ENOENT, what + "parent " + HandleText(parent) + " is not a window"};
  }
  // The window shares ownership of the creating thread's queue, so the queue object outlasts the
  // thread for as long as a window refers to it; IsAlive then reports the closed queue.
  auto window = std::make_shared<LocalWindow>(std::move(window_class), window_name, parent,
                                              CurrentThreadQueue().shared_from_this());
  // Set before Register, because other threads can find the window as soon as it is in the table.
  window->SetVisible(visibility == Visibility::kVisible);
  Result<WindowHandle> handle = Table().Register(window);
  if (!handle) return Error{handle.error().code, what + handle.error().message};
  return handle;
}

Status DestroyWindow(WindowHandle window) {
  std::string what = "destroy window " + HandleText(window) + ": ";
  // The cast yields null both for an unknown handle and for an entry that is not a LocalWindow, so
  // one check covers the two.
  auto local = std::dynamic_pointer_cast<LocalWindow>(Table().Find(window));
  if (!local) return Error{ENOENT, what + "not a window of this process"};
  ThreadId caller = CurrentThreadId();
  if (local->OwnerThread() != caller) return Error{EPERM, what + "owned by another thread"};
  DestroyLocal(window, local, caller);
  return Status::Ok();
}

bool IsWindow(WindowHandle window) { return Table().Find(window) != nullptr; }

ThreadId GetWindowThread(WindowHandle window) {
  std::shared_ptr<WindowEntry> entry = Table().Find(window);
  return entry ? entry->OwnerThread() : 0;
}

std::intptr_t GetWindowUserData(WindowHandle window) {
  std::shared_ptr<WindowEntry> entry = Table().Find(window);
  return entry ? entry->UserData() : 0;
}

bool SetWindowUserData(WindowHandle window, std::intptr_t value) {
  std::shared_ptr<WindowEntry> entry = Table().Find(window);
  if (!entry) return false;
  entry->SetUserData(value);
  return true;
}

bool IsWindowVisible(WindowHandle window) {
  // Parents were living windows when their children were made, so the chain is short and has no
  // cycle; the bound only guards against a misbehaving external entry.
  constexpr int kMaxDepth = 256;
  // Looks each ancestor up afresh: a hidden or vanished parent makes the window count as not
  // visible, whatever its own flag says. A chain of 256 windows can still yield true; a longer one
  // yields false.
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    std::shared_ptr<WindowEntry> entry = Table().Find(window);
    if (!entry || !entry->IsVisible()) return false;
    window = entry->Parent();
    if (window == kNoWindow) return true;
  }
  return false;
}

bool SetWindowVisible(WindowHandle window, bool visible) {
  std::shared_ptr<WindowEntry> entry = Table().Find(window);
  if (!entry) return false;
  entry->SetVisible(visible);
  return true;
}

bool PostMessage(WindowHandle window, std::uint32_t id, std::uintptr_t wparam,
                 std::intptr_t lparam) {
  return Table().Post(window, Message{window, id, wparam, lparam});
}

std::intptr_t DispatchMessage(const Message& message) {
  if (message.window == kNoWindow) return 0;
  // Holding the entry keeps the window object and its class valid while the procedure runs, even
  // if the procedure destroys that very window.
  std::shared_ptr<WindowEntry> entry = Table().Find(message.window);
  const std::intptr_t result = entry ? entry->Call(message) : 0;
  // Reported after the procedure has returned, and also when the window was not found, so the
  // broadcaster need not wait for its next life check.
  if (message.dispatch_ticket != 0) Waits().Dispatched(message.dispatch_ticket, message.window);
  return result;
}

WindowHandle FindWindow(std::string_view class_name, std::string_view window_name) {
  WindowHandle found = kNoWindow;
  // Visits slots by index, and indices are reused, so the first match is not necessarily the
  // oldest window.
  Table().ForEach([&](WindowHandle handle, const std::shared_ptr<WindowEntry>& entry) {
    if (entry->IsTopLevel() && (class_name.empty() || SameName(entry->ClassName(), class_name)) &&
        (window_name.empty() || SameName(entry->WindowName(), window_name))) {
      found = handle;
    }
    return found == kNoWindow;
  });
  return found;
}

int BroadcastMessage(std::uint32_t id, std::uintptr_t wparam, std::intptr_t lparam) {
  int posted = 0;
  Table().ForEach([&](WindowHandle handle, const std::shared_ptr<WindowEntry>& entry) {
    // Posts to the entry itself, which refuses if the window has died since the walk checked it; a
    // refusal is simply not counted.
    if (entry->IsTopLevel() && entry->Post(Message{handle, id, wparam, lparam})) ++posted;
    return true;
  });
  return posted;
}

BroadcastWaitResult BroadcastMessageAndWait(std::uint32_t id, std::uintptr_t wparam,
                                            std::intptr_t lparam, std::chrono::milliseconds bound) {
  // Fixed before posting, so the time spent posting counts against `bound`.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto wait = std::make_shared<DispatchWait>();
  // Registered before the first post: an owner that dispatches at once must find the ticket, or
  // its report would be lost.
  const std::uint64_t ticket = Waits().Add(wait);
  const ThreadId caller = CurrentThreadId();
  BroadcastWaitResult result;
  Table().ForEach([&](WindowHandle handle, const std::shared_ptr<WindowEntry>& entry) {
    if (!entry->IsTopLevel()) return true;
    // Only a thread of this process dispatches and reports; the caller's own windows would
    // wait for the caller.
    const ThreadId owner = entry->OwnerThread();
    const bool waited = owner != 0 && owner != caller;
    if (waited) wait->Add(handle);  // before the post: the owner may dispatch it at once
    // Ticket 0 keeps DispatchMessage from reporting windows that were not added to the wait. With
    // one window of the caller and two of another thread, all accepting, posted is 3 and two
    // reports are awaited.
    if (entry->Post(Message{handle, id, wparam, lparam, waited ? ticket : 0})) {
      ++result.posted;
    } else if (waited) {
      // The message was refused and will not be dispatched, so the handle added above is
      // withdrawn.
      wait->Done(handle);
    }
    return true;
  });
  result.unfinished = wait->WaitUntil(deadline);
  // Owners that dispatch after this find no ticket, and their reports are ignored.
  Waits().Remove(ticket);
  return result;
}

}  // namespace vidane::platform
