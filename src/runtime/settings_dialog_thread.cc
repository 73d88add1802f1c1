/*
 * Runs a dialog callback on its own thread. Start launches Run, which makes the owner window,
 * calls the callback and cleans up; Close posts to that window, and End then drops the thread. The
 * two sides share the atomic thread id and owner handle.
 */
#include "runtime/settings_dialog_thread.h"

#include <utility>

#include "com/apartment.h"
#include "core/plug_messages.h"
#include "platform/message.h"
#include "platform/window.h"

namespace vidane::runtime {

bool SettingsDialogThread::Start(std::function<void(WindowHandle owner)> show) {
  if (thread_id_.load() != 0) return true;  // a dialog is up
  thread_.reset();                          // one that has ended
  auto thread =
      platform::Thread::Create([this, show = std::move(show)] { Run(show); }, "PropertyPages");
  if (!thread.ok()) {
    thread_id_.store(0);
    return false;
  }
  thread_ = std::move(thread.value());
  // Stored before Resume, so the 0 that Run writes at its end cannot be overwritten by a late id.
  thread_id_.store(thread_->Id());
  thread_->Resume();
  return true;
}

void SettingsDialogThread::Close() {
  if (const WindowHandle owner = owner_window_.load()) {
    platform::PostMessage(owner, platform::kMsgClose);
  }
}

void SettingsDialogThread::End() {
  Close();
  thread_.reset();
}

void SettingsDialogThread::Run(const std::function<void(WindowHandle owner)>& show) {
  {
    com::ApartmentMembership apartment;
    auto created =
        platform::CreateWindow(core::kVideoWindowClass, "", platform::Visibility::kVisible);
    const WindowHandle owner = created.ok() ? created.value() : 0;
    if (owner) {
      owner_window_.store(owner);
      platform::SetWindowVisible(owner, false);
    }
    show(owner);
    if (owner) (void)platform::DestroyWindow(owner);
    owner_window_.store(0);
  }
  // Cleared after the inner scope has left the apartment, so Start sees a free slot only then.
  thread_id_.store(0);
}

}  // namespace vidane::runtime
