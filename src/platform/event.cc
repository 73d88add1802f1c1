/*
 * Implements a waitable flag and a process-wide registry of names for it. The registry holds weak
 * pointers, so it never keeps an event alive; lookup, creation and removal all run under its one
 * lock, so two threads creating the same name end up with one event. The flag itself is atomic and
 * is set inside Signal, while TryTake decides whether a wait goes through.
 */
#include "platform/event.h"

#include <cerrno>
#include <map>

namespace vidane::platform {

// The process-wide namespace of named events. An entry whose event is gone counts as absent.
class Event::Namespace {
 public:
  static const std::shared_ptr<Namespace>& Get() {
    static const std::shared_ptr<Namespace> names = std::make_shared<Namespace>();
    return names;
  }

  // The living event of that name, or null.
  std::shared_ptr<Event> Find(std::string_view name) REQUIRES(lock) {
    auto it = events.find(name);
    return it != events.end() ? it->second.lock() : nullptr;
  }

  Lock lock;
  std::map<std::string, std::weak_ptr<Event>, std::less<>> events GUARDED_BY(lock);
};

Event::Event(EventReset reset, bool initially_set) : reset_(reset), set_(initially_set) {}

Event::~Event() {
  if (namespace_ == nullptr) return;
  // The member pointer is released only after this body ends, so the lock outlives its holder.
  Namespace& names = *namespace_;
  LockHolder holder(names.lock);
  // The name may already belong to a new event created after this one's last handle went.
  auto it = names.events.find(name_);
  if (it != names.events.end() && it->second.expired()) names.events.erase(it);
}

std::shared_ptr<Event> Event::Create(EventReset reset, bool initially_set) {
  return std::make_shared<Event>(reset, initially_set);
}

Result<Event::Opened> Event::CreateNamed(std::string_view name, EventReset reset,
                                         bool initially_set) {
  if (name.empty()) return Error{EINVAL, "create named event: empty name"};
  const std::shared_ptr<Namespace>& space = Namespace::Get();
  Namespace& names = *space;
  LockHolder holder(names.lock);
  if (std::shared_ptr<Event> existing = names.Find(name)) return Opened{existing, true};
  auto event = std::make_shared<Event>(reset, initially_set);
  event->name_ = std::string(name);
  event->namespace_ = space;
  // Replaces an expired entry too, which remains when the old event's destructor has not yet
  // reached the lock.
  names.events.insert_or_assign(event->name_, event);
  return Opened{std::move(event), false};
}

Result<std::shared_ptr<Event>> Event::OpenNamed(std::string_view name) {
  Namespace& names = *Namespace::Get();
  LockHolder holder(names.lock);
  if (std::shared_ptr<Event> existing = names.Find(name)) return existing;
  return Error{ENOENT, "open event \"" + std::string(name) + "\": no event has that name"};
}

void Event::Set() {
  Signal([this] { set_.store(true); });
}

void Event::Reset() { set_.store(false); }

Waitable::Take Event::TryTake(ThreadId) {
  if (reset_ == EventReset::kManual) return set_.load() ? Take::kTaken : Take::kNone;
  bool expected = true;
  // The exchange makes testing and clearing one step, so of several threads racing for one Set
  // only one takes it.
  return set_.compare_exchange_strong(expected, false) ? Take::kTaken : Take::kNone;
}

}  // namespace vidane::platform
