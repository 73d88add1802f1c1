// Events: a flag that threads wait for (platform/waitable.h).
//
// An auto-reset event lets one wait through per Set: the wait that returns it resets it. A
// manual-reset event stays set, letting every wait through, until Reset.
//
// Named events live in one namespace for the whole process: CreateNamed creates an event or, when
// the name is taken, hands out the existing one; OpenNamed finds an existing one. Every handle
// (std::shared_ptr) to a named event refers to the same event; the name is freed when the last
// handle goes.
//
// Threads: any thread may call anything.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/waitable.h"

namespace vidane::platform {

enum class EventReset { kAuto, kManual };

class Event final : public Waitable {
 public:
  Event(EventReset reset, bool initially_set);
  ~Event();

  static std::shared_ptr<Event> Create(EventReset reset, bool initially_set);

  struct Opened {
    std::shared_ptr<Event> event;
    bool existed = false;  // the name was taken: `event` is the existing one, unchanged
  };
  // Fails on an empty name.
  static Result<Opened> CreateNamed(std::string_view name, EventReset reset, bool initially_set);
  // Fails when no event has that name.
  static Result<std::shared_ptr<Event>> OpenNamed(std::string_view name);

  void Set();
  void Reset();

  bool IsSet() const { return set_.load(); }
  bool IsManualReset() const { return reset_ == EventReset::kManual; }
  const std::string& Name() const { return name_; }  // empty when unnamed

 private:
  class Namespace;

  Take TryTake(ThreadId me) override;

  const EventReset reset_;
  std::atomic<bool> set_;
  // Both written once, before the event is published under its name. A named event keeps the
  // namespace alive, so that it can give its name back even during process exit.
  std::string name_;
  std::shared_ptr<Namespace> namespace_;
};

}  // namespace vidane::platform
