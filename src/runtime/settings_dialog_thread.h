// The camera's settings dialog on a thread of its own: its dialogs are modal, so the thread has a
// hidden owner window for them and ends when the dialog closes. One dialog at a time.
//
// Threads: Start runs under ServerLock on command threads; Close on the VideoThread as it ends;
// End under ServerLock (the device's end) or in its destructor. The dialog itself runs on the
// thread Start makes, without ServerLock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/thread.h"
#include "platform/thread_annotations.h"
#include "runtime/core_names.h"

namespace vidane::runtime {

class SettingsDialogThread {
 public:
  SettingsDialogThread() = default;
  ~SettingsDialogThread() { End(); }
  SettingsDialogThread(const SettingsDialogThread&) = delete;
  SettingsDialogThread& operator=(const SettingsDialogThread&) = delete;

  // Runs `show(owner)` on a new thread unless a dialog is up: true when one is up or the thread
  // was started, false when it could not start.
  bool Start(std::function<void(WindowHandle owner)> show) REQUIRES(Process().server_lock);
  // Asks a dialog that is up to close (its owner window gets the close message).
  void Close();
  // Closes a dialog that is up and waits for its thread to end.
  void End() NO_THREAD_SAFETY_ANALYSIS;

 private:
  void Run(const std::function<void(WindowHandle owner)>& show);

  std::unique_ptr<platform::Thread> thread_ GUARDED_BY(Process().server_lock);
  // Not 0 while a dialog thread runs.
  std::atomic<platform::ThreadId> thread_id_{0};
  std::atomic<WindowHandle> owner_window_{0};
};

}  // namespace vidane::runtime
