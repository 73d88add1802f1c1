/*
 * Carries messages from the server to client windows through the ClientWindows interface, whose
 * process-wide implementation here forwards to the platform's window table. The broadcast walks
 * the shared client list under ServerLock, while the targeted post and the liveness check work on
 * one handle and take no lock in this code.
 */
#include "runtime/notify_clients.h"

#include "platform/window.h"
#include "platform/window_table.h"

namespace vidane::runtime {

namespace {

class SystemWindows final : public ClientWindows {
 public:
  bool IsWindow(WindowHandle window) const override { return platform::IsWindow(window); }
  std::intptr_t UserData(WindowHandle window) const override {
    return platform::GetWindowUserData(window);
  }
  bool IsVisible(WindowHandle window) const override { return platform::IsWindowVisible(window); }
  bool Post(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
            std::intptr_t lparam) override {
    return platform::PostMessage(window, message, wparam, lparam);
  }
  std::shared_ptr<platform::WindowSurface> Surface(WindowHandle window) const override {
    // The shared_ptr keeps the table entry alive while its surface is fetched, even if the window
    // is removed meanwhile.
    std::shared_ptr<platform::WindowEntry> entry = platform::WindowTable::Instance().Find(window);
    return entry ? entry->Surface() : nullptr;
  }
};

}  // namespace

ClientWindows& SystemClientWindows() {
  // Stateless: every call goes to the process's window table.
  static SystemWindows windows;
  return windows;
}

bool IsLiveClientWindow(const ClientWindows& windows, WindowHandle window) {
  // The order matters: the marker is read only from a handle that is non-zero and still names a
  // window.
  return window != 0 && windows.IsWindow(window) && windows.UserData(window) == kLiveWindowMarker;
}

void NotifyClients(ClientWindows& windows, std::uint32_t message, std::uintptr_t wparam,
                   std::intptr_t lparam) {
  ProcessState& process = Process();
  // The list is only ever walked under the lock; posting never blocks, so holding it is cheap.
  ServerLockGuard guard(process.server_lock);
  guard.Acquire();
  if (!guard.owned()) return;
  for (std::int32_t i = 0; i < process.client_window_list.Count(); ++i) {
    const WindowHandle window = process.client_window_list.Get(i);
    if (window != 0 && windows.IsWindow(window)) windows.Post(window, message, wparam, lparam);
  }
}

bool PostToClientWindow(ClientWindows& windows, WindowHandle window, std::uint32_t message,
                        std::uintptr_t wparam, std::intptr_t lparam) {
  // False covers both a handle that is null or dead and a post that could not be queued.
  if (window == 0 || !windows.IsWindow(window)) return false;
  return windows.Post(window, message, wparam, lparam);
}

}  // namespace vidane::runtime
