// What VideoDevice tests need of the runtime besides a camera: the VideoThread's window class and
// a PlugWindow stand-in (as runtime start provides them in the server), and client windows that
// the test can hide.
#pragma once

#include <cstdint>
#include <set>

#include "core/plug_messages.h"
#include "platform/lock.h"
#include "platform/window.h"
#include "runtime/core_names.h"
#include "runtime/notify_clients.h"

namespace vidane::runtime::testing {

// For the life of a test: the window class is registered and `plug_window` (which the test opens
// among its client windows) stands for PlugWindow; afterwards the process-wide flags the
// VideoDevice touches are back at their defaults.
class RuntimeStandIn {
 public:
  explicit RuntimeStandIn(WindowHandle plug_window) {
    (void)platform::RegisterWindowClass(core::kVideoWindowClass, platform::DefaultWindowProc);
    Process().plug_window.store(plug_window);
  }
  ~RuntimeStandIn() {
    Process().plug_window.store(0);
    Process().format_pinned.store(false);
    Process().preview_layout_changed.store(false);
    Process().power_delay.store(0);
  }
  RuntimeStandIn(const RuntimeStandIn&) = delete;
  RuntimeStandIn& operator=(const RuntimeStandIn&) = delete;
};

// The windows of another ClientWindows, some of which the test hides.
class HideableWindows final : public ClientWindows {
 public:
  explicit HideableWindows(ClientWindows& windows) : windows_(windows) {}
  void SetVisible(WindowHandle w, bool visible) {
    platform::LockHolder h(mu_);
    if (visible) {
      hidden_.erase(w);
    } else {
      hidden_.insert(w);
    }
  }

  bool IsWindow(WindowHandle w) const override { return windows_.IsWindow(w); }
  std::intptr_t UserData(WindowHandle w) const override { return windows_.UserData(w); }
  bool IsVisible(WindowHandle w) const override {
    platform::LockHolder h(mu_);
    return windows_.IsVisible(w) && hidden_.count(w) == 0;
  }
  bool Post(WindowHandle w, std::uint32_t message, std::uintptr_t wparam,
            std::intptr_t lparam) override {
    return windows_.Post(w, message, wparam, lparam);
  }

 private:
  ClientWindows& windows_;
  mutable platform::Lock mu_;
  std::set<WindowHandle> hidden_ GUARDED_BY(mu_);
};

}  // namespace vidane::runtime::testing
