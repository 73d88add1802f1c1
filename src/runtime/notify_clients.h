// Messages to client windows. Every event goes out as a posted message, never a sent one, so no
// client can hold up the server.
//   - NotifyClients posts one message to every window of ClientWindowList (the broadcast
//     notifications clients register for with command 11);
//   - PostToClientWindow posts one targeted message to the one window a client named for it.
// A window whose client has gone (its handle no longer names a window) is skipped; the handle
// stays in ClientWindowList until a client unregisters it.
//
// Threads: any thread, with or without ServerLock held (NotifyClients takes it itself, re-entrant
// for a caller that holds it already).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/window_surface.h"
#include "runtime/core_names.h"
#include "vidane/protocol.h"

namespace vidane::runtime {

// The window services the notifications and the window checks need. The server uses
// SystemClientWindows(); tests give their own. Implementations are safe to call from any thread.
class ClientWindows {
 public:
  virtual ~ClientWindows() = default;
  virtual bool IsWindow(WindowHandle window) const = 0;
  virtual std::intptr_t UserData(WindowHandle window) const = 0;
  virtual bool IsVisible(WindowHandle window) const = 0;
  // Queues the message without waiting; false when it could not be queued.
  virtual bool Post(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                    std::intptr_t lparam) = 0;
  // The window's drawing surface; null when it has none (it is then not visible on any screen).
  virtual std::shared_ptr<platform::WindowSurface> Surface(WindowHandle /*window*/) const {
    return nullptr;
  }
};

// The process's window table: local windows and the windows of connected clients.
ClientWindows& SystemClientWindows();

// Clients mark every window they register, and their notification window, with this value in
// the window's user data. The server only reads it.
inline constexpr std::intptr_t kLiveWindowMarker = protocol::kLiveWindowMarker;

// A registered client window counts as live when it is a window and carries the marker.
bool IsLiveClientWindow(const ClientWindows& windows, WindowHandle window);

// The message numbers: broadcast notifications (posted to every window of ClientWindowList) and
// targeted messages (posted to one window), as the protocol names them.
namespace notify = ::vidane::protocol::notify;
namespace targeted = ::vidane::protocol::targeted;

// Posts the message to each window of ClientWindowList, in list order, reading the count again
// after every post. Null entries and handles that no longer name a window are skipped; windows
// without the marker still receive it. Post failures are ignored. When ServerLock cannot be
// obtained (10.5 s) the list is not walked and nothing is posted.
void NotifyClients(ClientWindows& windows, std::uint32_t message, std::uintptr_t wparam = 0,
                   std::intptr_t lparam = 0);

// Posts one targeted message; nothing is posted (false) when the handle is null or no longer
// names a window.
bool PostToClientWindow(ClientWindows& windows, WindowHandle window, std::uint32_t message,
                        std::uintptr_t wparam = 0, std::intptr_t lparam = 0);

}  // namespace vidane::runtime
