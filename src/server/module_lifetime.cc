#include "server/module_lifetime.h"

#include "com/module_lock.h"
#include "platform/message_queue.h"
#include "platform/waitable.h"

namespace vidane::server {

ModuleLifetime::~ModuleLifetime() { Stop(); }

void ModuleLifetime::Lock() { com::ModuleLock(); }
void ModuleLifetime::Unlock() { com::ModuleUnlock(); }
std::int32_t ModuleLifetime::Count() { return static_cast<std::int32_t>(com::ModuleLockCount()); }

void ModuleLifetime::OnUnlocked() {
  activity_.store(true, std::memory_order_release);
  shutdown_event_->Set();
}

void ModuleLifetime::Start(std::function<void()> suspend_class_objects,
                           std::function<void()> resume_class_objects,
                           platform::ThreadId quit_thread) {
  suspend_class_objects_ = std::move(suspend_class_objects);
  resume_class_objects_ = std::move(resume_class_objects);
  quit_thread_ = quit_thread;
  com::SetModuleUnlockedHandler([this] { OnUnlocked(); });
  monitor_ = std::thread([this] { Run(); });
}

void ModuleLifetime::Stop() {
  if (monitor_.joinable()) com::SetModuleUnlockedHandler(nullptr);
  stopping_.store(true, std::memory_order_release);
  shutdown_event_->Set();
  if (monitor_.joinable()) monitor_.join();
}

void ModuleLifetime::Run() {
  platform::Event& event = *shutdown_event_;
  for (;;) {
    platform::WaitOne(event, platform::kInfinite);
    if (stopping_.load(std::memory_order_acquire)) return;
    // Wait for a quiet period: every further drop to 0 within it starts it again.
    do {
      activity_.store(false, std::memory_order_release);
    } while (platform::WaitOne(event, kIdleMs).signalled() &&
             !stopping_.load(std::memory_order_acquire));
    if (stopping_.load(std::memory_order_acquire)) return;
    if (activity_.load(std::memory_order_acquire) || Count() != 0) continue;
    suspend_class_objects_();
    if (!activity_.load(std::memory_order_acquire) && Count() == 0) break;
    // A client activated just before the suspension and keeps the server: it serves again, or
    // the next activation would start a second server beside this one.
    resume_class_objects_();
  }
  platform::PostQuit(quit_thread_);
}

}  // namespace vidane::server
