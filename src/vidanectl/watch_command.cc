/*
 * Prints the notifications a client window receives, one line each, until a flag is set. RunWatch
 * creates the window first because registration needs its handle, then alternates between a short
 * wait for a message and a look at the flag; FormatNotification builds each line.
 */
#include "vidanectl/watch_command.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>

#include "vidane/controller.h"
#include "vidane/protocol.h"

namespace vidane::vidanectl {

namespace {

// How often the loop looks at the stop flag.
constexpr std::chrono::milliseconds kStopPoll{100};

}  // namespace

// With all 32 low bits set, wparam prints as 4294967295 but lparam as -1.
std::string FormatNotification(const libvidane::WindowMessage& message) {
  // The server's values are 32-bit; show them as the client receives them.
  return std::to_string(message.id) + " " + std::string(protocol::NotificationName(message.id)) +
         " wparam=" + std::to_string(static_cast<std::uint32_t>(message.wparam)) +
         " lparam=" + std::to_string(static_cast<std::int32_t>(message.lparam));
}

Status RunWatch(libvidane::Client& client, std::ostream& out, const std::atomic<bool>& stop) {
  auto window = client.CreateWindow();
  if (!window) return window.error();
  const std::uint32_t handle = window.value()->handle();
  IVidaneCtrl* ctrl = client.ctrl();
  if (!ctrl) return Error{ENOTCONN, "the server object is gone"};
  libvidane::Controller controller(*ctrl);
  if (Status s = controller.RegisterNotifyWindow(handle); !s.ok()) return s;
  char line[64];
  std::snprintf(line, sizeof line, "watching window 0x%08X", handle);
  out << line << std::endl;
  while (!stop.load()) {
    // The wait is bounded so that a set flag is noticed even when no message arrives.
    auto message = window.value()->WaitMessage(std::nullopt, kStopPoll);
    if (message) out << FormatNotification(*message) << std::endl;
  }
  (void)controller.UnregisterNotifyWindow(handle);
  // A stop counts as success whatever the unregistration returned.
  return Status::Ok();
}

}  // namespace vidane::vidanectl
