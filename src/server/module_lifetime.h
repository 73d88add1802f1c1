// The server module's lock count and the idle monitor that ends the server once no client has
// held an object for 400 ms.
//
// Every living VidaneCtrl object holds one lock (taken when it is made, dropped when it is
// destroyed), and so does each LockServer(true) on the class object. When the count drops to 0
// the activity flag is set and the shut-down event signalled; the idle monitor then waits until
// 400 ms pass without another drop, suspends the class objects (no new activations) and, if the
// count is still 0, posts the quit message to the main thread. A client that activated between
// the check and the suspension keeps the server: the class objects are resumed, so that later
// clients reach this server instead of starting another. A server that never had an object does
// not count down: the monitor starts counting only after the first drop to 0.
//
// Threads: Lock, Unlock and Count from any thread; Start and Stop from the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/event.h"
#include "platform/thread_id.h"

namespace vidane::server {

class ModuleLifetime {
 public:
  static constexpr std::uint32_t kIdleMs = 400;

  ModuleLifetime() = default;
  ~ModuleLifetime();
  ModuleLifetime(const ModuleLifetime&) = delete;
  ModuleLifetime& operator=(const ModuleLifetime&) = delete;

  // The module's lock count itself lives in the component layer (com/module_lock.h), where the
  // objects and class factories take and drop it; these are shorthands.
  static void Lock();
  static void Unlock();
  static std::int32_t Count();

  // Starts the idle monitor and watches the module lock count (one ModuleLifetime at a time).
  // `suspend_class_objects` stops new activations and `resume_class_objects` lets them in again;
  // `quit_thread` receives the quit message.
  void Start(std::function<void()> suspend_class_objects,
             std::function<void()> resume_class_objects, platform::ThreadId quit_thread);
  // Ends the monitor without posting anything (server shut-down for another reason).
  void Stop();

 private:
  void Run();
  void OnUnlocked();

  std::atomic<bool> activity_{false};
  std::atomic<bool> stopping_{false};
  const std::shared_ptr<platform::Event> shutdown_event_ =
      platform::Event::Create(platform::EventReset::kAuto, false);
  // Written by Start before the monitor thread exists; read-only afterwards.
  std::function<void()> suspend_class_objects_;
  std::function<void()> resume_class_objects_;
  platform::ThreadId quit_thread_ = 0;
  std::thread monitor_;
};

}  // namespace vidane::server
